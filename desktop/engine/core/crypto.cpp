/*
 * Wraps libcrypto for the proxy code: AEAD sealing and opening, fixed digests, HMAC-SHA256, HKDF
 * with SHA-1, a password-to-key rule, random bytes, a SHAKE128 byte stream and hex text. For AEAD,
 * Impl loads each cipher's provider function table once per process through Load. Each Aead object
 * copies its key, builds one encrypt and one decrypt provider context on first use in Context, and
 * keeps them, so each Seal or Open only re-initialises the nonce. A process-wide atomic counts the
 * contexts made so tests can check that reuse. Shake128 re-derives its output into a doubled
 * buffer whenever its read offset runs past the end.
 */
#include "core/crypto.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace orv::core::pcrypto {

namespace {

// Maps each AeadKind to the algorithm name that Load passes to EVP_CIPHER_fetch.
const char* CipherName(AeadKind k) {
  switch (k) {
    case AeadKind::kAes128Gcm:
      return "AES-128-GCM";
    case AeadKind::kAes256Gcm:
      return "AES-256-GCM";
    case AeadKind::kChacha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "";
}

// Sizes the buffer to the digest length (16 bytes for MD5, 32 for SHA-256), then trims it to the
// byte count EVP_Digest reports.
Bytes Digest(const EVP_MD* md, ByteView in) {
  Bytes out(size_t(EVP_MD_get_size(md)));
  unsigned n = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

}  // namespace

// The cipher's own functions from the provider libcrypto chose for it, fetched once per
// process. Going through them directly skips what the generic cipher calls do on every nonce
// (asking the provider for the IV length, building and matching parameters by name), which
// costs more than sealing a chunk's two length bytes.
struct AeadImpl {
  EVP_CIPHER* cipher = nullptr;  // kept for the process: it holds the provider
  // The provider's own context, which is passed to newctx; Load rejects the table when it is null.
  void* provctx = nullptr;
  // Key length libcrypto reports for the cipher; Aead's constructor requires the key to match both
  // this and KeySize.
  size_t key_len = 0;
  // Entry points copied out of the provider's dispatch table; complete() requires all seven of
  // them.
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  // True only when every entry point that Context, Seal, Open and the destructor call was found.
  bool complete() const {
    return newctx && freectx && einit && dinit && update && final && get_params;
  }
};

namespace {

// Counts the contexts that Aead::Context creates across all objects and threads; relaxed ordering
// is enough because the counter is only ever read as a total.
std::atomic<uint64_t> g_aead_contexts{0};

// Compares want with each colon-separated alias in turn, ignoring case. For example, with names
// "x:Y" and want "y", "x" fails, and then "Y" matches.
bool HasName(const char* names, std::string_view want) {
  std::string_view all(names);
  while (!all.empty()) {
    size_t e = all.find(':');
    std::string_view one = all.substr(0, e);
    if (one.size() == want.size() &&
        std::equal(one.begin(), one.end(), want.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return true;
    // The last alias has been checked. Without this break, remove_prefix(npos + 1) would wrap to
    // remove_prefix(0) and the loop would never end.
    if (e == std::string_view::npos) break;
    all.remove_prefix(e + 1);
  }
  return false;
}

// Fetches the cipher, then asks the provider that supplied it for its cipher algorithms and copies
// the function pointers from the first entry whose aliases include the fetched name. The query
// result is released with unquery. If any piece is missing, the cipher is freed and an empty
// AeadImpl with a null cipher is returned, which Impl reports as unavailable.
AeadImpl Load(AeadKind kind) {
  AeadImpl im;
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, CipherName(kind), nullptr);
  if (!c) return im;
  const OSSL_PROVIDER* prov = EVP_CIPHER_get0_provider(c);
  int no_cache = 0;
  const OSSL_ALGORITHM* alg =
      prov ? OSSL_PROVIDER_query_operation(prov, OSSL_OP_CIPHER, &no_cache) : nullptr;
  // The algorithm array ends at an entry with a null name list.
  for (const OSSL_ALGORITHM* a = alg; a && a->algorithm_names; ++a) {
    if (!HasName(a->algorithm_names, EVP_CIPHER_get0_name(c))) continue;
    // Each dispatch table ends at function id 0; ids not listed below are ignored.
    for (const OSSL_DISPATCH* d = a->implementation; d->function_id != 0; ++d) {
      switch (d->function_id) {
        case OSSL_FUNC_CIPHER_NEWCTX:
          im.newctx = OSSL_FUNC_cipher_newctx(d);
          break;
        case OSSL_FUNC_CIPHER_FREECTX:
          im.freectx = OSSL_FUNC_cipher_freectx(d);
          break;
        case OSSL_FUNC_CIPHER_ENCRYPT_INIT:
          im.einit = OSSL_FUNC_cipher_encrypt_init(d);
          break;
        case OSSL_FUNC_CIPHER_DECRYPT_INIT:
          im.dinit = OSSL_FUNC_cipher_decrypt_init(d);
          break;
        case OSSL_FUNC_CIPHER_UPDATE:
          im.update = OSSL_FUNC_cipher_update(d);
          break;
        case OSSL_FUNC_CIPHER_FINAL:
          im.final = OSSL_FUNC_cipher_final(d);
          break;
        case OSSL_FUNC_CIPHER_GET_CTX_PARAMS:
          im.get_params = OSSL_FUNC_cipher_get_ctx_params(d);
          break;
        default:
          break;
      }
    }
    // Only the first matching algorithm is read.
    break;
  }
  if (alg) OSSL_PROVIDER_unquery_operation(prov, OSSL_OP_CIPHER, alg);
  im.provctx = prov ? OSSL_PROVIDER_get0_provider_ctx(prov) : nullptr;
  im.key_len = size_t(EVP_CIPHER_get_key_length(c));
  im.cipher = c;
  if (!im.complete() || !im.provctx) {
    EVP_CIPHER_free(c);
    return AeadImpl{};
  }
  return im;
}

// Loads all three kinds on the first call, inside a function-local static that C++ initialises
// once even under concurrent calls. The index relies on the enum values being 0, 1 and 2 in
// declaration order. Returns null for a kind whose load failed.
const AeadImpl* Impl(AeadKind kind) {
  static const std::array<AeadImpl, 3> all = [] {
    return std::array<AeadImpl, 3>{Load(AeadKind::kAes128Gcm), Load(AeadKind::kAes256Gcm),
                                   Load(AeadKind::kChacha20Poly1305)};
  }();
  const AeadImpl& im = all[size_t(kind)];
  return im.cipher ? &im : nullptr;
}

// Describes a kTagSize-byte tag buffer. Seal uses it to read the tag out after final, and Open
// uses it to hand the expected tag in at init.
OSSL_PARAM TagParam(uint8_t* tag) {
  return OSSL_PARAM{OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, kTagSize,
                    OSSL_PARAM_UNMODIFIED};
}

}  // namespace

// 16 bytes for AES-128-GCM; 32 bytes for both AES-256-GCM and ChaCha20-Poly1305.
size_t KeySize(AeadKind k) { return k == AeadKind::kAes128Gcm ? 16 : 32; }

uint64_t AeadContextsMade() { return g_aead_contexts.load(std::memory_order_relaxed); }

// Leaves impl_ null when the kind did not load or the key length is wrong, for example a 16-byte
// key for AES-256-GCM. Then ok() is false, and every Seal or Open returns false because Context
// returns null. key_ holds 32 bytes, which is enough for every kind.
Aead::Aead(AeadKind kind, ByteView key) {
  const AeadImpl* im = Impl(kind);
  if (!im || key.size() != KeySize(kind) || key.size() != im->key_len) return;
  std::memcpy(key_.data(), key.data(), key.size());
  impl_ = im;
}

// Frees only the contexts that were actually made, then wipes the key copy with OPENSSL_cleanse so
// the wipe is not optimised away.
Aead::~Aead() {
  if (enc_) impl_->freectx(enc_);
  if (dec_) impl_->freectx(dec_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// Returns the kept context for one direction, creating it on first use. The new context is
// initialised with the key and no nonce, so later calls only have to set the nonce. A failed
// creation is not stored, so the next call tries again. Each success is counted in
// g_aead_contexts.
void* Aead::Context(bool encrypt) {
  void*& c = encrypt ? enc_ : dec_;
  if (c || !impl_) return c;
  void* n = impl_->newctx(impl_->provctx);
  if (!n) return nullptr;
  int ok = encrypt ? impl_->einit(n, key_.data(), impl_->key_len, nullptr, 0, nullptr)
                   : impl_->dinit(n, key_.data(), impl_->key_len, nullptr, 0, nullptr);
  if (ok != 1) {
    impl_->freectx(n);
    return nullptr;
  }
  g_aead_contexts.fetch_add(1, std::memory_order_relaxed);
  c = n;
  return c;
}

// Per seal: the nonce, the associated data, the text, the end and the tag, each one call.
bool Aead::Seal(const uint8_t* nonce, ByteView plain, ByteView ad, uint8_t* out) {
  void* c = Context(true);
  if (!c) return false;
  size_t n = 0;
  // Re-initialising with a null key keeps the key and restarts the cipher for this nonce; this is
  // what lets one context seal many chunks.
  if (impl_->einit(c, nullptr, 0, nonce, kNonceSize, nullptr) != 1) return false;
  // Associated data goes through update with a null output buffer, which marks it as AAD. The call
  // is skipped when there is none.
  if (!ad.empty() && impl_->update(c, nullptr, &n, ad.size(), ad.data(), ad.size()) != 1)
    return false;
  // The ciphertext has the same length as plain and is written to the start of out.
  if (!plain.empty() && impl_->update(c, out, &n, plain.size(), plain.data(), plain.size()) != 1)
    return false;
  // Finalising completes the tag, which the parameter call below copies into the kTagSize bytes
  // just after the ciphertext.
  if (impl_->final(c, out + plain.size(), &n, 0) != 1) return false;
  OSSL_PARAM p[2] = {TagParam(out + plain.size()), OSSL_PARAM_END};
  return impl_->get_params(c, p) == 1;
}

bool Aead::Open(const uint8_t* nonce, ByteView sealed, ByteView ad, uint8_t* out) {
  // Anything shorter than the tag cannot be valid. Exactly kTagSize bytes means empty text, as the
  // test's empty seal shows.
  if (sealed.size() < kTagSize) return false;
  void* c = Context(false);
  if (!c) return false;
  // For example, a 21-byte text sealed into 37 bytes gives len 21, and the tag starts at byte 21.
  size_t len = sealed.size() - kTagSize;
  size_t n = 0;
  // The expected tag goes with the nonce.
  OSSL_PARAM p[2] = {TagParam(const_cast<uint8_t*>(sealed.data() + len)), OSSL_PARAM_END};
  // Passing the tag at init lets final verify it. The const_cast is needed because the data field
  // of OSSL_PARAM is not const.
  if (impl_->dinit(c, nullptr, 0, nonce, kNonceSize, p) != 1) return false;
  if (!ad.empty() && impl_->update(c, nullptr, &n, ad.size(), ad.data(), ad.size()) != 1)
    return false;
  // Plaintext is written to out before the tag is checked, so a caller must discard out whenever
  // Open returns false.
  if (len > 0 && impl_->update(c, out, &n, len, sealed.data(), len) != 1) return false;
  // Final fails when the computed tag differs from the expected one. The context remains reusable
  // because the next call re-initialises it, as the test shows after a failed open.
  return impl_->final(c, out + len, &n, 0) == 1;
}

// Each fixed-algorithm digest goes through Digest.
Bytes Md5(ByteView in) { return Digest(EVP_md5(), in); }
Bytes Sha1(ByteView in) { return Digest(EVP_sha1(), in); }
Bytes Sha224(ByteView in) { return Digest(EVP_sha224(), in); }
Bytes Sha256(ByteView in) { return Digest(EVP_sha256(), in); }

// The output is sized to 32 bytes, the SHA-256 digest length.
Bytes HmacSha256(ByteView key, ByteView in) {
  Bytes out(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), in.data(), in.size(), out.data(), &n);
  return out;
}

// Runs HKDF extract-and-expand in a single EVP_PKEY derive with SHA-1 over salt, key and info.
// Callers get either len bytes or an exception, because a failure at any step frees the context
// and throws.
Bytes HkdfSha1(ByteView key, ByteView salt, ByteView info, size_t len) {
  Bytes out(len);
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_CTX_set_hkdf_md(c, EVP_sha1()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(c, salt.data(), int(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(c, key.data(), int(key.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(c, info.data(), int(info.size())) == 1 &&
            EVP_PKEY_derive(c, out.data(), &len) == 1;
  // EVP_PKEY_CTX_free accepts null, so this also covers a failed context creation.
  EVP_PKEY_CTX_free(c);
  if (!ok) throw std::runtime_error("HKDF failed");
  return out;
}

Bytes BytesToKey(std::string_view password, size_t len) {
  Bytes out(len);
  Bytes iv(EVP_MAX_IV_LENGTH);
  // The cipher only fixes the lengths; aes-256-cfb asks for 32 key bytes, and shorter keys
  // are a prefix of the same sequence.
  Bytes full(64);
  // Only the cipher's key length (32 bytes) is written into full. The len > 32 check below
  // therefore keeps the copy inside the bytes that were actually derived.
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr,
                 reinterpret_cast<const uint8_t*>(password.data()), int(password.size()), 1,
                 full.data(), iv.data());
  if (len > 32) throw std::runtime_error("key too long");
  std::memcpy(out.data(), full.data(), len);
  return out;
}

// RAND_bytes takes an int count; a failure throws instead of returning unfilled bytes.
void Random(uint8_t* out, size_t n) {
  if (RAND_bytes(out, int(n)) != 1) throw std::runtime_error("no random bytes");
}

Bytes Random(size_t n) {
  Bytes b(n);
  Random(b.data(), n);
  return b;
}

// The seed is copied so that Refill can re-run the whole hash. buf_ starts empty, so the first
// Next16 triggers a 512-byte squeeze.
Shake128::Shake128(ByteView seed) : seed_(seed.begin(), seed.end()) { ctx_ = EVP_MD_CTX_new(); }

Shake128::~Shake128() { EVP_MD_CTX_free(ctx_); }

// libcrypto's XOF gives one output per context, so the stream is squeezed in growing blocks:
// the first n bytes of a longer output are the same as a shorter output of n bytes.
void Shake128::Refill() {
  // Buffer sizes double each time: 512, 1024, 2048 and so on. off_ is not reset, so reading
  // continues at the same position within the longer output.
  size_t want = buf_.empty() ? 512 : buf_.size() * 2;
  Bytes next(want);
  EVP_DigestInit_ex(ctx_, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx_, seed_.data(), seed_.size());
  EVP_DigestFinalXOF(ctx_, next.data(), next.size());
  buf_ = std::move(next);
}

// Returns the next two stream bytes as a big-endian value; for example, bytes 0x12 0x34 give
// 0x1234. Buffer sizes are always even and off_ moves in steps of 2, so one refill always makes
// room.
uint16_t Shake128::Next16() {
  if (off_ + 2 > buf_.size()) Refill();
  uint16_t v = uint16_t(buf_[off_] << 8 | buf_[off_ + 1]);
  off_ += 2;
  return v;
}

// Writes two lowercase digits per byte, high nibble first; for example, byte 0x5a gives "5a".
std::string Hex(ByteView in) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(in.size() * 2);
  for (uint8_t b : in) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

}  // namespace orv::core::pcrypto
