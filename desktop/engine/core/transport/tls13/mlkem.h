// ML-KEM-768 (FIPS 203): key generation, encapsulation and decapsulation, with SHA3 and SHAKE
// from libcrypto. Pure functions, safe from any thread. The derandomised forms take the seeds
// the standard names (d, z, m) and exist for known-answer checks; the others draw them from
// RAND_bytes. A decapsulation key is secret: callers keep it in a Secret, which wipes itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "core/transport/tls13/wire.h"

namespace orv::core::tls13::mlkem {

inline constexpr size_t kEncapsulationKeySize = 1184;
inline constexpr size_t kDecapsulationKeySize = 2400;
inline constexpr size_t kCiphertextSize = 1088;
inline constexpr size_t kSharedSecretSize = 32;
inline constexpr size_t kSeedSize = 32;

// Bytes wiped when they go.
struct Secret {
  Bytes bytes;
  Secret() = default;
  explicit Secret(Bytes b) : bytes(std::move(b)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
};

struct KeyPair {
  Bytes encapsulation_key;  // 1184 bytes, public
  Bytes decapsulation_key;  // 2400 bytes, secret
};

struct Encapsulation {
  Bytes ciphertext;  // 1088 bytes
  Bytes shared;      // 32 bytes
};

// d and z: 32 bytes each.
Result<KeyPair> KeyGen(ByteView d, ByteView z);
Result<KeyPair> KeyGen();

// Fails on a key of the wrong size or with a coefficient outside [0, q) (the standard's
// modulus check).
Result<Encapsulation> Encaps(ByteView encapsulation_key, ByteView m);
Result<Encapsulation> Encaps(ByteView encapsulation_key);

// Fails only on wrong sizes or a key whose embedded hash does not match; a ciphertext that
// was tampered with yields the implicit-rejection secret, as the standard asks.
Result<Bytes> Decaps(ByteView decapsulation_key, ByteView ciphertext);

}  // namespace orv::core::tls13::mlkem
