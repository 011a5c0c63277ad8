// Byte-level helpers for the TLS 1.3 client: a writer with length-prefixed blocks and a
// bounds-checked reader. Pure and thread-agnostic; a Reader only borrows its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orv::core::tls13 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Writer {
 public:
  Bytes& bytes() { return b_; }
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void U24(uint32_t v) {
    b_.push_back(uint8_t(v >> 16));
    b_.push_back(uint8_t(v >> 8));
    b_.push_back(uint8_t(v));
  }
  void Put(ByteView v) { b_.insert(b_.end(), v.begin(), v.end()); }
  void Put(std::string_view s) { b_.insert(b_.end(), s.begin(), s.end()); }
  // Opens a block whose length (of `width` bytes) is filled in by Close.
  size_t Open(int width) {
    size_t at = b_.size();
    b_.insert(b_.end(), size_t(width), 0);
    return at | size_t(width) << 56;
  }
  void Close(size_t mark) {
    size_t width = mark >> 56, at = mark & ((size_t(1) << 56) - 1);
    size_t n = b_.size() - at - width;
    for (size_t i = 0; i < width; ++i) b_[at + i] = uint8_t(n >> (8 * (width - 1 - i)));
  }

 private:
  Bytes b_;
};

// Reads big-endian fields; any read past the end marks the reader failed and yields zeros.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool ok() const { return ok_; }
  bool empty() const { return in_.empty(); }
  size_t left() const { return in_.size(); }
  uint32_t Num(size_t width) {
    if (!ok_ || in_.size() < width) return Fail32();
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | in_[i];
    in_ = in_.subspan(width);
    return v;
  }
  uint8_t U8() { return uint8_t(Num(1)); }
  uint16_t U16() { return uint16_t(Num(2)); }
  uint32_t U24() { return Num(3); }
  ByteView Take(size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      in_ = {};
      return {};
    }
    ByteView v = in_.first(n);
    in_ = in_.subspan(n);
    return v;
  }
  // A block with a length prefix of `width` bytes.
  Reader Block(size_t width) {
    size_t n = Num(width);
    Reader r(Take(n));
    r.ok_ = ok_;
    return r;
  }
  ByteView Rest() { return Take(in_.size()); }

 private:
  uint32_t Fail32() {
    ok_ = false;
    in_ = {};
    return 0;
  }
  ByteView in_;
  bool ok_ = true;
};

// Content types, handshake types and alerts that the client speaks.
enum : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};
enum : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kMessageHash = 254,
};
enum : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtPadding = 21,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredential = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskModes = 45,
  kExtKeyShare = 51,
  kExtAlps = 17513,
  kExtAlpsNew = 17613,
  kExtTrustAnchors = 0xca34,
  kExtEch = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};
enum : uint16_t {
  kGroupP256 = 23,
  kGroupP384 = 24,
  kGroupP521 = 25,
  kGroupX25519 = 29,
  kGroupX25519MLKEM768 = 0x11ec,  // ML-KEM-768 and X25519 together
};
inline constexpr size_t kMaxPlaintext = 16384;
inline constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

inline bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

}  // namespace orv::core::tls13
