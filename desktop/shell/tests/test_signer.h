// Makes minisign keys and signatures with libsodium, for tests of update verification.
#pragma once

#include <glib.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

namespace orv::shell::testing {

inline std::string b64(const std::string& s) {
  gchar* t = g_base64_encode(reinterpret_cast<const guchar*>(s.data()), s.size());
  std::string out = t;
  g_free(t);
  return out;
}

// Each instance holds a fresh Ed25519 key pair and a random 8-byte key id. pubkey and sign return
// base64 of minisign-format text files.
struct Signer {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string keyid;  // 8 bytes

  Signer() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk, sk);
    keyid.resize(8);
    randombytes_buf(keyid.data(), keyid.size());
  }
  // The configured form: base64 of the whole public key file.
  std::string pubkey() const {
    // The key line is the "Ed" algorithm tag, the key id and the 32-byte public key.
    std::string line = b64("Ed" + keyid + std::string(reinterpret_cast<const char*>(pk), 32));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }
  std::string raw_sign(const std::string& m) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         sk);
    return std::string(reinterpret_cast<char*>(s), sizeof s);
  }
  // base64 of the signature file; prehashed ("ED") or the legacy form ("Ed").
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& comment = "timestamp:1 file:pkg",
                   const std::string* id = nullptr) const {
    std::string message = data;
    // crypto_generichash with BYTES_MAX gives a 64-byte BLAKE2b digest, and that digest is what
    // gets signed in place of the data.
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<char*>(h), sizeof h);
    }
    std::string sig = raw_sign(message);
    // The global signature covers the signature bytes followed by the trusted comment, so a
    // changed comment fails verification.
    std::string global = raw_sign(sig + comment);
    // id lets a test write a key id other than the signer's own.
    std::string line = b64(std::string(prehashed ? "ED" : "Ed") + (id ? *id : keyid) + sig);
    return b64("untrusted comment: signature from minisign secret key\n" + line +
               "\ntrusted comment: " + comment + "\n" + b64(global) + "\n");
  }
};

}  // namespace orv::shell::testing
