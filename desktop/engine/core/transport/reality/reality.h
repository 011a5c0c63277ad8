// REALITY security: a TLS 1.3 handshake whose session id carries a sealed proof of the
// X25519 exchange with the server's published key ("publicKey") and the "shortId"; the server
// answers with a temporary certificate that only the key holder can make. When the proof is
// not answered, the connection is a visit to the real site: fetch "spiderX" like a browser,
// then fail. Runs on the caller's executor; the caller bounds it in time.
#pragma once

#include <array>
#include <string>

#include "core/net.h"
#include "core/transport/tls13/client.h"

namespace orv::core::reality {

struct Config {
  std::string server_name;
  std::string fingerprint = "chrome";
  std::array<uint8_t, 32> public_key{};
  std::array<uint8_t, 8> short_id{};
  std::string spider_x = "/";
};

// "publicKey": 32 bytes in base64 (URL-safe or standard, padding optional). "shortId": up to
// 16 hex digits, an even number of them.
Result<std::array<uint8_t, 32>> ParsePublicKey(const std::string& text);
Result<std::array<uint8_t, 8>> ParseShortId(const std::string& text);

// The client's version in the session id.
inline constexpr uint8_t kVersion[3] = {1, 8, 24};

// HKDF-SHA256 of the X25519 secret, salted with the first 20 bytes of the client random.
tls13::Bytes AuthKey(tls13::ByteView shared, tls13::ByteView random);
// Seals the session id in place: version, zero, unix time, short id, under AES-256-GCM with
// the auth key, the last 12 bytes of the random as nonce and the hello (session id zeroed) as
// associated data.
void SealSessionId(tls13::ClientHello& hello, tls13::ByteView random, tls13::ByteView auth_key,
                   const std::array<uint8_t, 8>& short_id, uint32_t unix_time);
// True when the leaf is an Ed25519 certificate whose signature is HMAC-SHA512(auth key, its
// public key).
bool CertificateProves(const tls13::Bytes& leaf_der, tls13::ByteView auth_key);

asio::awaitable<Result<tls13::ConnPtr>> Handshake(StreamPtr raw, const Config& c);

}  // namespace orv::core::reality
