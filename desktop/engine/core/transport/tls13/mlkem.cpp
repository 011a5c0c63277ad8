/*
 * Implements ML-KEM-768 on top of libcrypto's SHA3 and SHAKE. Polynomials of 256 coefficients mod
 * q are plain arrays that are moved into the NTT domain for products and packed to bytes with
 * Encode and Decode. KeyGen expands the matrix from rho, samples the secret and error vectors and
 * stores t̂ and ŝ. Encaps hashes the key and the message into a shared secret and PKE randomness,
 * then encrypts m with PkeEncrypt. Decaps decrypts, re-encrypts and picks the real or the
 * rejection secret without a branch. Intermediate secrets are wiped with OPENSSL_cleanse, and hash
 * failures collect in a Hash object's ok flag.
 */
#include "core/transport/tls13/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace orv::core::tls13::mlkem {

namespace {

// kK is the module rank, and the sizes follow from it: ek = 3·384 + 32 = 1184 bytes, and dk =
// 3·384 + 1184 + 32 + 32 = 2400 bytes.
constexpr int kK = 3;  // ML-KEM-768
// These are the bit widths for compressing u and v in a ciphertext: 3·256·10/8 + 256·4/8 = 960 +
// 128 = 1088 bytes, which is kCiphertextSize.
constexpr int kDu = 10, kDv = 4;
constexpr uint32_t kQ = 3329;
constexpr size_t kPolyBytes = 384;  // 256 coefficients of 12 bits

using Poly = std::array<uint16_t, 256>;
using Vec = std::array<Poly, kK>;

// Square-and-multiply modulo q. With b < q each product stays under 3329², well inside 32 bits. It
// is used only at compile time to build the tables.
constexpr uint32_t PowMod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  for (; e; e >>= 1, b = b * b % kQ)
    if (e & 1) r = r * b % kQ;
  return r;
}
// Reverses the low 7 bits, so 1 becomes 64 and 3 becomes 96. This is the order in which the NTT
// layers visit their twiddle factors.
constexpr uint32_t BitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}
// 17 is the primitive 256th root of unity the standard's NTT is built on.
constexpr std::array<uint16_t, 128> kZetas = [] {
  std::array<uint16_t, 128> z{};
  for (uint32_t i = 0; i < 128; ++i) z[i] = uint16_t(PowMod(17, BitRev7(i)));
  return z;
}();
// Holds 17^(2·BitRev7(i)+1), the constants γ that MulAdd uses to multiply degree-one remainders
// modulo X² − γ.
constexpr std::array<uint16_t, 128> kGammas = [] {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = uint16_t(PowMod(17, 2 * BitRev7(i) + 1));
  return g;
}();

// Division by a constant compiles to multiplications, so this takes the same time for any x.
inline uint16_t Reduce(uint32_t x) { return uint16_t(x % kQ); }

// Overwrites every byte of the object, including nested arrays such as Vec, in a way the compiler
// keeps.
template <typename T>
void Wipe(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

// One hash or XOF computation over concatenated inputs; a failure is remembered in ok.
struct Hash {
  // The flag is sticky: one failure anywhere leaves it false, so callers can run several hashes
  // and check ok once.
  bool ok = true;
  void Run(const EVP_MD* md, std::initializer_list<ByteView> in, uint8_t* out, size_t n) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool good = c && md && EVP_DigestInit_ex(c.get(), md, nullptr) == 1;
    for (ByteView v : in) good = good && EVP_DigestUpdate(c.get(), v.data(), v.size()) == 1;
    // A XOF digest (SHAKE) squeezes exactly n bytes. A fixed-size digest must produce exactly n
    // bytes, or the call counts as failed.
    if (good && (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF))
      good = EVP_DigestFinalXOF(c.get(), out, n) == 1;
    else if (good)
      good = size_t(EVP_MD_get_size(md)) == n && EVP_DigestFinal_ex(c.get(), out, nullptr) == 1;
    // On failure the output is zeroed, so no stale or partial bytes are used before the caller
    // notices ok.
    if (!good) {
      ok = false;
      std::memset(out, 0, n);
    }
  }
  // H, G and J are the standard's SHA3-256, SHA3-512 and SHAKE256-with-32-bytes functions.
  void H(std::initializer_list<ByteView> in, uint8_t out[32]) { Run(EVP_sha3_256(), in, out, 32); }
  void G(std::initializer_list<ByteView> in, uint8_t out[64]) { Run(EVP_sha3_512(), in, out, 64); }
  void J(std::initializer_list<ByteView> in, uint8_t out[32]) { Run(EVP_shake256(), in, out, 32); }
};

// Forward NTT in place over 7 layers (len 128, 64, …, 2), using kZetas[1..127] in order; kZetas[0]
// is never read. Adding kQ before subtracting keeps the unsigned values non-negative, and
// coefficients stay in [0, q).
void Ntt(Poly& f) {
  size_t k = 1;
  for (size_t len = 128; len >= 2; len /= 2)
    for (size_t start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k++];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = Reduce(zeta * f[j + len]);
        f[j + len] = Reduce(f[j] + kQ - t);
        f[j] = Reduce(f[j] + t);
      }
    }
}

// Runs the same layers in reverse, walking kZetas from 127 down to 1, then scales by 128⁻¹.
// zeta·(f[j+len] + q − t) stays below q·2q, about 22 million, so it fits in 32 bits.
void InvNtt(Poly& f) {
  size_t k = 127;
  for (size_t len = 2; len <= 128; len *= 2)
    for (size_t start = 0; start < 256; start += 2 * len) {
      uint32_t zeta = kZetas[k--];
      for (size_t j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = Reduce(t + f[j + len]);
        f[j + len] = Reduce(zeta * (f[j + len] + kQ - t));
      }
    }
  for (uint16_t& x : f) x = Reduce(x * 3303u);  // 3303 = 128^-1 mod q
}

// Products in the NTT domain: 128 products of degree-one polynomials.
void MulAdd(Poly& acc, const Poly& a, const Poly& b) {
  // Each pair (a0,a1),(b0,b1) is a polynomial modulo X² − γ_i, so the product is (a0b0 + a1b1γ_i,
  // a0b1 + a1b0). a1·b1 is reduced first so that multiplying by γ stays below 2^32; c0 then stays
  // under 2q².
  for (size_t i = 0; i < 128; ++i) {
    uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    uint32_t c0 = a0 * b0 + uint32_t(Reduce(a1 * b1)) * kGammas[i];
    uint32_t c1 = a0 * b1 + a1 * b0;
    acc[2 * i] = Reduce(acc[2 * i] + Reduce(c0));
    acc[2 * i + 1] = Reduce(acc[2 * i + 1] + Reduce(c1));
  }
}

void Add(Poly& a, const Poly& b) {
  for (size_t i = 0; i < 256; ++i) a[i] = Reduce(a[i] + b[i]);
}

// Little-endian packing of d bits per coefficient (32 * d bytes).
void Encode(const Poly& f, int d, uint8_t* out) {
  // Precondition: every coefficient is below 2^d, or its high bits spill into the next one. For d
  // = 12, two coefficients fill three bytes.
  uint32_t acc = 0;
  int bits = 0;
  for (uint16_t x : f) {
    acc |= uint32_t(x) << bits;
    bits += d;
    for (; bits >= 8; bits -= 8, acc >>= 8) *out++ = uint8_t(acc);
  }
}

// Reads 32·d bytes. For d = 12 a field can hold up to 4095, so it is reduced mod q; for example,
// 4095 becomes 766. Smaller widths are already below q.
Poly Decode(const uint8_t* in, int d) {
  Poly f;
  uint32_t acc = 0;
  int bits = 0;
  for (uint16_t& x : f) {
    for (; bits < d; bits += 8) acc |= uint32_t(*in++) << bits;
    x = uint16_t(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
    if (d == 12) x = Reduce(x);
  }
  return f;
}

// For d = 1, x = 1665 gives (6660 + 3329) / 6658 = 1, and x = 832 gives 6657 / 6658 = 0. One bit
// therefore tells whether x is nearer q/2 than 0, and the mask wraps q itself back to 0.
inline uint16_t Compress(uint16_t x, int d) {
  // round(2^d * x / q), as floor((2^(d+1) * x + q) / 2q).
  return uint16_t((((uint32_t(x) << (d + 1)) + kQ) / (2 * kQ)) & ((1u << d) - 1));
}
// Computes round(q·y / 2^d). Decompress(1, 1) = (3329 + 1) >> 1 = 1665, the value that a message
// bit of one becomes.
inline uint16_t Decompress(uint16_t y, int d) {
  return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d);
}

// The matrix entry from rho, j and i by rejection sampling on SHAKE128. libcrypto here cannot
// squeeze a XOF in steps, so a longer output is asked for in the rare case the first is short:
// it starts with the same bytes.
bool SampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& out) {
  // The seed is rho || j || i, so the column index comes before the row.
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  Hash h;
  Bytes buf;
  size_t n = 0, pos = 0;
  // 168 bytes is SHAKE128's rate. 840 bytes give 560 candidates, of which about 81 percent
  // (3329/4096) are kept, usually well over 256. Each retry doubles the length, up to 53760 bytes.
  // n and pos carry over, so only the new tail is scanned.
  for (size_t want = 168 * 5; want <= 168 * 5 * 64; want *= 2) {
    buf.resize(want);
    h.Run(EVP_shake128(), {ByteView(seed, 34)}, buf.data(), want);
    if (!h.ok) return false;
    for (; n < 256 && pos + 3 <= want; pos += 3) {
      // Three bytes give two 12-bit candidates. Values ≥ q are rejected, and the second candidate
      // is taken only while fewer than 256 coefficients are filled.
      uint16_t d1 = uint16_t(buf[pos] | (buf[pos + 1] & 15) << 8);
      uint16_t d2 = uint16_t(buf[pos + 1] >> 4 | buf[pos + 2] << 4);
      if (d1 < kQ) out[n++] = d1;
      if (d2 < kQ && n < 256) out[n++] = d2;
    }
    if (n == 256) return true;
  }
  return false;  // not met with any real seed: over 10,000 candidates were rejected
}

// A centred binomial sample with eta = 2 from PRF(s, b) = SHAKE256(s || b, 128 bytes).
Poly SampleCbd(Hash& h, const uint8_t* s, uint8_t b) {
  uint8_t buf[128];
  // A hashing failure is left in h.ok for the caller and yields an all-zero buffer, so the sample
  // becomes the zero polynomial.
  h.Run(EVP_shake256(), {ByteView(s, 32), ByteView(&b, 1)}, buf, sizeof buf);
  Poly f;
  for (size_t k = 0; k < 128; ++k)
    for (int half = 0; half < 2; ++half) {
      // Each nibble gives one coefficient: x is the sum of bits 0 and 1, y the sum of bits 2 and
      // 3, stored as x − y mod q. Nibble 0011 gives 2 and nibble 1100 gives q − 2 = 3327, so
      // values lie in −2..2.
      uint32_t nib = (buf[k] >> (4 * half)) & 15;
      uint32_t x = (nib & 1) + ((nib >> 1) & 1), y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
      f[2 * k + size_t(half)] = Reduce(x + kQ - y);
    }
  Wipe(buf);
  return f;
}

using Matrix = std::array<Vec, kK>;

// Fills a[i][j] from the byte pair (j, i). KeyGen reads the rows and PkeEncrypt reads the
// transpose a[j][i]. It fails only when SampleNtt does.
bool ExpandA(const uint8_t* rho, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j)
      if (!SampleNtt(rho, uint8_t(j), uint8_t(i), a[size_t(i)][size_t(j)])) return false;
  return true;
}

// The public-key encryption scheme underneath.
bool PkeEncrypt(ByteView ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  // ek holds t̂ in the NTT domain (KeyGen never inverts it), followed by rho at byte 1152.
  Vec t;
  for (size_t i = 0; i < kK; ++i) t[i] = Decode(ek.data() + kPolyBytes * i, 12);
  Matrix a;
  if (!ExpandA(ek.data() + kPolyBytes * kK, a)) return false;
  Hash h;
  // PRF counters run 0–2 for y, 3–5 for e1 and 6 for e2, so one r gives seven independent samples.
  uint8_t n = 0;
  Vec y, e1;
  for (Poly& p : y) p = SampleCbd(h, r, n++);
  for (Poly& p : e1) p = SampleCbd(h, r, n++);
  Poly e2 = SampleCbd(h, r, n++);
  for (Poly& p : y) Ntt(p);
  // u = NTT⁻¹(Âᵀŷ) + e1, compressed to 10 bits per coefficient and written at byte 320·i.
  for (size_t i = 0; i < kK; ++i) {
    Poly u{};
    for (size_t j = 0; j < kK; ++j) MulAdd(u, a[j][i], y[j]);
    InvNtt(u);
    Add(u, e1[i]);
    for (uint16_t& x : u) x = Compress(x, kDu);
    Encode(u, kDu, c + 32 * kDu * i);
  }
  Poly v{};
  for (size_t j = 0; j < kK; ++j) MulAdd(v, t[j], y[j]);
  InvNtt(v);
  Add(v, e2);
  // Each message bit becomes 0 or 1665 and is added to v before 4-bit compression. v goes after
  // the three u polynomials, at byte 960.
  for (size_t i = 0; i < 256; ++i)
    v[i] = Reduce(v[i] + Decompress(uint16_t((m[i / 8] >> (i % 8)) & 1), 1));
  for (uint16_t& x : v) x = Compress(x, kDv);
  Encode(v, kDv, c + 32 * kDu * kK);
  Wipe(y);
  Wipe(e1);
  Wipe(e2);
  // Apart from ExpandA, only hashing can fail here. The ciphertext buffer is filled either way, so
  // callers must check the result.
  return h.ok;
}

// dk starts with ŝ, and w = NTT⁻¹(ŝ·NTT(u)). A message bit is 1 where v − w is closer to q/2 than
// to 0. Lengths are not checked here; Decaps checks them before calling.
void PkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Poly w{};
  for (size_t i = 0; i < kK; ++i) {
    Poly u = Decode(c + 32 * kDu * i, kDu);
    for (uint16_t& x : u) x = Decompress(x, kDu);
    Ntt(u);
    Poly s = Decode(dk + kPolyBytes * i, 12);
    MulAdd(w, s, u);
    Wipe(s);
  }
  InvNtt(w);
  Poly v = Decode(c + 32 * kDu * kK, kDv);
  std::memset(m, 0, 32);
  for (size_t i = 0; i < 256; ++i) {
    uint16_t x = Reduce(Decompress(v[i], kDv) + kQ - w[i]);
    m[i / 8] = uint8_t(m[i / 8] | Compress(x, 1) << (i % 8));
  }
  Wipe(w);
}

// Computes (K, r) = G(m || H(ek)). r, the second half of kr, seeds PkeEncrypt, and K, the first
// half, becomes the shared secret. m must point to 32 bytes.
Result<Encapsulation> EncapsWith(ByteView ek, const uint8_t* m) {
  Hash h;
  uint8_t hek[32], kr[64];
  h.H({ek}, hek);
  h.G({ByteView(m, 32), ByteView(hek, 32)}, kr);
  Encapsulation e;
  e.ciphertext.resize(kCiphertextSize);
  if (!h.ok || !PkeEncrypt(ek, m, kr + 32, e.ciphertext.data()))
    return Error("ml-kem: hashing failed");
  e.shared.assign(kr, kr + 32);
  Wipe(kr);
  return e;
}

}  // namespace

// Wipes the bytes before the vector frees them; an empty Secret skips the call.
Secret::~Secret() {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

// G runs over d followed by the byte k = 3. rho (the first 32 bytes) is public and expands the
// matrix; sigma (the last 32) seeds s and e with counters 0–2 and 3–5.
Result<KeyPair> KeyGen(ByteView d, ByteView z) {
  if (d.size() != kSeedSize || z.size() != kSeedSize) return Error("ml-kem: seeds are 32 bytes");
  Hash h;
  uint8_t k = kK, rs[64];
  h.G({d, ByteView(&k, 1)}, rs);
  const uint8_t *rho = rs, *sigma = rs + 32;
  Matrix a;
  if (!h.ok || !ExpandA(rho, a)) return Error("ml-kem: hashing failed");
  uint8_t n = 0;
  Vec s, e;
  for (Poly& p : s) p = SampleCbd(h, sigma, n++);
  for (Poly& p : e) p = SampleCbd(h, sigma, n++);
  for (Poly& p : s) Ntt(p);
  for (Poly& p : e) Ntt(p);
  KeyPair kp;
  kp.encapsulation_key.resize(kEncapsulationKeySize);
  kp.decapsulation_key.resize(kDecapsulationKeySize);
  uint8_t* ek = kp.encapsulation_key.data();
  uint8_t* dk = kp.decapsulation_key.data();
  // t̂ = ê + Â·ŝ, computed entirely in the NTT domain. ek stores t̂ then rho, and dk_pke stores ŝ.
  for (size_t i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (size_t j = 0; j < kK; ++j) MulAdd(t, a[i][j], s[j]);
    Encode(t, 12, ek + kPolyBytes * i);
    Encode(s[i], 12, dk + kPolyBytes * i);
  }
  std::memcpy(ek + kPolyBytes * kK, rho, 32);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPolyBytes * kK, ek, kEncapsulationKeySize);
  // H(ek) goes at offset 1152 + 1184 = 2336, and z follows at 2368, ending at 2400.
  h.H({kp.encapsulation_key}, dk + kPolyBytes * kK + kEncapsulationKeySize);
  std::memcpy(dk + kPolyBytes * kK + kEncapsulationKeySize + 32, z.data(), 32);
  Wipe(rs);
  Wipe(s);
  Wipe(e);
  if (!h.ok) return Error("ml-kem: hashing failed");
  return kp;
}

// The 64 random bytes are split into d (the first 32) and z (the last 32).
Result<KeyPair> KeyGen() {
  uint8_t seeds[64];
  if (RAND_bytes(seeds, sizeof seeds) != 1) return Error("ml-kem: no random bytes");
  auto kp = KeyGen(ByteView(seeds, 32), ByteView(seeds + 32, 32));
  Wipe(seeds);
  return kp;
}

Result<Encapsulation> Encaps(ByteView ek, ByteView m) {
  if (ek.size() != kEncapsulationKeySize)
    return Errorf("ml-kem: an encapsulation key is {} bytes, not {}", kEncapsulationKeySize,
                  ek.size());
  if (m.size() != kSeedSize) return Error("ml-kem: the message seed is 32 bytes");
  // The modulus check: every 12-bit coefficient must already be below q.
  for (size_t i = 0; i < kK; ++i) {
    const uint8_t* p = ek.data() + kPolyBytes * i;
    // Every three bytes hold two 12-bit coefficients; bytes ff 0f give a first coefficient of
    // 4095, which is rejected. The 32-byte rho tail is not part of this check.
    for (size_t b = 0; b < kPolyBytes; b += 3) {
      uint32_t lo = p[b] | (p[b + 1] & 15u) << 8, hi = p[b + 1] >> 4 | uint32_t(p[b + 2]) << 4;
      if (lo >= kQ || hi >= kQ) return Error("ml-kem: the encapsulation key is not reduced");
    }
  }
  return EncapsWith(ek, m.data());
}

// m is drawn fresh on each call, so two calls on one key give different ciphertexts and secrets.
Result<Encapsulation> Encaps(ByteView ek) {
  uint8_t m[32];
  if (RAND_bytes(m, sizeof m) != 1) return Error("ml-kem: no random bytes");
  auto e = Encaps(ek, ByteView(m, 32));
  Wipe(m);
  return e;
}

Result<Bytes> Decaps(ByteView dk, ByteView c) {
  if (dk.size() != kDecapsulationKeySize)
    return Errorf("ml-kem: a decapsulation key is {} bytes, not {}", kDecapsulationKeySize,
                  dk.size());
  if (c.size() != kCiphertextSize)
    return Errorf("ml-kem: a ciphertext is {} bytes, not {}", kCiphertextSize, c.size());
  // ek and its hash are read from inside dk, at offsets 1152 and 2336, with z following at 2368.
  ByteView ek = dk.subspan(kPolyBytes * kK, kEncapsulationKeySize);
  const uint8_t* hek = dk.data() + kPolyBytes * kK + kEncapsulationKeySize;
  const uint8_t* z = hek + 32;
  Hash h;
  uint8_t check[32];
  h.H({ek}, check);
  if (!h.ok) return Error("ml-kem: hashing failed");
  // Compared in constant time. For a correctly sized key, this mismatch and a hashing failure are
  // the only errors.
  if (CRYPTO_memcmp(check, hek, 32) != 0)
    return Error("ml-kem: the decapsulation key does not match its hash");
  uint8_t m[32], kr[64], reject[32];
  PkeDecrypt(dk.data(), c.data(), m);
  h.G({ByteView(m, 32), ByteView(hek, 32)}, kr);
  h.J({ByteView(z, 32), c}, reject);
  // The re-encryption uses the same r that Encaps derived from m, so an untampered ciphertext
  // reproduces c byte for byte.
  Bytes again(kCiphertextSize);
  bool enc = PkeEncrypt(ek, m, kr + 32, again.data());
  if (!h.ok || !enc) return Error("ml-kem: hashing failed");
  // Implicit rejection: a ciphertext that does not re-encrypt to itself yields J(z || c),
  // chosen without a branch.
  uint8_t keep = uint8_t(CRYPTO_memcmp(again.data(), c.data(), kCiphertextSize) == 0);
  // keep = 1 gives mask 0xff, which takes K from kr; keep = 0 gives 0x00, which takes the reject
  // value.
  uint8_t mask = uint8_t(-keep);
  Bytes out(32);
  for (size_t i = 0; i < 32; ++i) out[i] = uint8_t((kr[i] & mask) | (reject[i] & ~mask));
  Wipe(m);
  Wipe(kr);
  Wipe(reject);
  return out;
}

}  // namespace orv::core::tls13::mlkem
