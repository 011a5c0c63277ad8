// ML-KEM-768 against vectors from an independent implementation (testdata/mlkem-vectors makes
// them), implicit rejection of tampered ciphertexts, and the input checks.
#include "core/transport/tls13/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <sstream>

namespace orv::core::tls13::mlkem {
namespace {

// Reads two hex digits at a time. A trailing odd digit is dropped, and a non-hex pair makes
// std::stoi throw.
Bytes Hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Keys and ciphertexts are compared through their SHA3-256 digests, so each vector line stays
// short.
Bytes Sha3(ByteView v) {
  Bytes out(32);
  unsigned n = 32;
  EVP_Digest(v.data(), v.size(), out.data(), &n, EVP_sha3_256(), nullptr);
  return out;
}

// Holds one line of the vectors file: seeds d, z and m, the hashes of ek, dk and the ciphertext,
// the shared secret, the byte to flip and the expected rejection secret.
struct Vector {
  Bytes d, z, m, ek_hash, dk_hash, ct_hash, shared;
  size_t tamper_at = 0;
  Bytes rejected;
};

std::vector<Vector> Vectors() {
  std::ifstream f(std::string(ORV_SOURCE_DIR) +
                  "/desktop/engine/core/transport/tls13/testdata/mlkem768_vectors.txt");
  std::vector<Vector> out;
  std::string line;
  // Fields are whitespace-separated in that order, and empty lines and lines starting with '#' are
  // skipped. A file that cannot be opened yields no vectors.
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string d, z, m, ek, dk, ct, ss, rej;
    Vector v;
    in >> d >> z >> m >> ek >> dk >> ct >> ss >> v.tamper_at >> rej;
    v.d = Hex(d), v.z = Hex(z), v.m = Hex(m), v.ek_hash = Hex(ek), v.dk_hash = Hex(dk);
    v.ct_hash = Hex(ct), v.shared = Hex(ss), v.rejected = Hex(rej);
    out.push_back(std::move(v));
  }
  return out;
}

TEST(MlKem, KnownAnswers) {
  auto vectors = Vectors();
  // The count catches a missing or truncated vectors file, which would otherwise pass with zero
  // iterations.
  ASSERT_EQ(vectors.size(), 24u);
  for (size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE(i);
    const Vector& v = vectors[i];
    auto kp = KeyGen(v.d, v.z);
    ASSERT_TRUE(kp.ok()) << kp.error().message();
    ASSERT_EQ(kp->encapsulation_key.size(), kEncapsulationKeySize);
    ASSERT_EQ(kp->decapsulation_key.size(), kDecapsulationKeySize);
    EXPECT_EQ(Sha3(kp->encapsulation_key), v.ek_hash);
    EXPECT_EQ(Sha3(kp->decapsulation_key), v.dk_hash);
    auto enc = Encaps(kp->encapsulation_key, v.m);
    ASSERT_TRUE(enc.ok()) << enc.error().message();
    ASSERT_EQ(enc->ciphertext.size(), kCiphertextSize);
    EXPECT_EQ(Sha3(enc->ciphertext), v.ct_hash);
    EXPECT_EQ(enc->shared, v.shared);
    auto dec = Decaps(kp->decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, v.shared);
    // A ciphertext with one bit flipped decapsulates to J(z || c), not to an error.
    Bytes bad = enc->ciphertext;
    // Flipping the low bit of the byte chosen per vector must give the recorded J(z || c), which
    // differs from the real secret.
    bad[v.tamper_at] ^= 1;
    auto rej = Decaps(kp->decapsulation_key, bad);
    ASSERT_TRUE(rej.ok());
    EXPECT_EQ(*rej, v.rejected);
    EXPECT_NE(*rej, v.shared);
  }
}

TEST(MlKem, RandomRoundTrips) {
  // Uses random keys and messages; each Decaps must recover the secret that Encaps returned.
  for (int i = 0; i < 16; ++i) {
    auto kp = KeyGen();
    ASSERT_TRUE(kp.ok());
    auto enc = Encaps(kp->encapsulation_key);
    ASSERT_TRUE(enc.ok());
    auto dec = Decaps(kp->decapsulation_key, enc->ciphertext);
    ASSERT_TRUE(dec.ok());
    EXPECT_EQ(*dec, enc->shared);
  }
}

TEST(MlKem, BadInputs) {
  auto kp = KeyGen();
  ASSERT_TRUE(kp.ok());
  auto enc = Encaps(kp->encapsulation_key);
  ASSERT_TRUE(enc.ok());
  Bytes ek = kp->encapsulation_key, dk = kp->decapsulation_key, ct = enc->ciphertext;
  struct Case {
    const char* what;
    bool encaps;
    Bytes key, ct;
  } cases[] = {
      {"short encapsulation key", true, Bytes(ek.begin(), ek.end() - 1), {}},
      {"empty encapsulation key", true, {}, {}},
      {"short decapsulation key", false, Bytes(dk.begin(), dk.end() - 1), ct},
      {"long ciphertext", false, dk,
       [&] {
         Bytes c = ct;
         c.push_back(0);
         return c;
       }()},
      {"short ciphertext", false, dk, Bytes(ct.begin(), ct.begin() + 1000)},
  };
  // Each case must fail a size check before any arithmetic runs.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.encaps)
      EXPECT_FALSE(Encaps(k.key).ok());
    else
      EXPECT_FALSE(Decaps(k.key, k.ct).ok());
  }
  // A coefficient of 4095 (>= q) fails the modulus check.
  Bytes unreduced = ek;
  // Byte 0 and the low nibble of byte 1 form the first 12-bit coefficient, so setting all those
  // bits gives 4095.
  unreduced[0] = 0xff;
  unreduced[1] |= 0x0f;
  auto e = Encaps(unreduced);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message().find("not reduced"), std::string::npos);
  // A decapsulation key whose embedded encapsulation key was changed fails its hash check.
  Bytes tampered = dk;
  // The embedded ek starts at dk offset 1152, so byte 1157 lies inside it and the stored H(ek) no
  // longer matches.
  tampered[1152 + 5] ^= 1;
  auto d = Decaps(tampered, ct);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().message().find("hash"), std::string::npos);
}

}  // namespace
}  // namespace orv::core::tls13::mlkem
