/*
 * Parses a server's delegated credential, checks it against the leaf certificate and verifies TLS
 * signatures under a named scheme with libcrypto. ParseDelegatedCredential splits the wire form
 * and keeps the exact bytes the leaf key signed. CheckDelegatedCredential then checks the leaf's
 * permission, the offered schemes and the validity window before passing the signature to
 * VerifyScheme. VerifyScheme maps a scheme code to a digest, key type, padding and curve size and
 * runs one EVP verify. Content builds the padded message that both signatures cover.
 */
#include "core/transport/tls13/delegated.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace orv::core::tls13 {

namespace {

// Seven days in seconds (604800), the longest a credential may still be valid when it is checked.
constexpr uint32_t kMaxValidity = 7 * 24 * 3600;

// Layout the signature covers: 64 bytes of 0x20, the context string with its terminating zero byte
// as separator, then the tails joined together.
Bytes Content(const char* context, ByteView tail1, ByteView tail2 = {}) {
  Bytes c(64, 0x20);
  c.insert(c.end(), context, context + std::strlen(context) + 1);
  c.insert(c.end(), tail1.begin(), tail1.end());
  c.insert(c.end(), tail2.begin(), tail2.end());
  return c;
}

}  // namespace

Result<DelegatedCredential> ParseDelegatedCredential(ByteView body) {
  Reader r(body);
  DelegatedCredential dc;
  // valid_time is read as two 16-bit halves; for example, 0x0000 and 0x0E10 give 3600 seconds.
  uint32_t hi = r.U16(), lo = r.U16();
  dc.valid_time = hi << 16 | lo;
  dc.scheme = r.U16();
  ByteView spki = r.Block(3).Rest();
  // The bytes read so far are exactly the signed credential: 4 (valid_time) + 2 (scheme) + 3
  // (length) + the key. A 91-byte key gives 100.
  size_t cred_len = body.size() - r.left();
  dc.algorithm = r.U16();
  ByteView sig = r.Block(2).Rest();
  // Trailing bytes, a short read, or an empty key or signature all reject the whole credential.
  if (!r.ok() || !r.empty() || spki.empty() || sig.empty())
    return Error("tls: bad delegated credential");
  dc.credential.assign(body.begin(), body.begin() + long(cred_len));
  dc.signature.assign(sig.begin(), sig.end());
  const uint8_t* p = spki.data();
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, long(spki.size()));
  // The DER key must fill its block exactly; leftover bytes count as a parse failure, and
  // OpenSSL's error queue is cleared so later calls do not see it.
  if (!key || p != spki.data() + spki.size()) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Error("tls: the delegated credential's key does not parse");
  }
  dc.key.reset(key, EVP_PKEY_free);
  return dc;
}

Status CheckDelegatedCredential(const DelegatedCredential& dc, const Bytes& leaf_der,
                                const std::vector<uint16_t>& sig_algs,
                                const std::vector<uint16_t>& dc_algs, std::time_t now) {
  const uint8_t* p = leaf_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, long(leaf_der.size())),
                                                   X509_free);
  if (!leaf) return Error("tls: the server's certificate does not parse");
  std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> usage(
      OBJ_txt2obj("1.3.6.1.4.1.44363.44", 1), ASN1_OBJECT_free);
  // The leaf must carry the delegation extension (found by OID) and have digitalSignature in its
  // key usage.
  if (!usage || X509_get_ext_by_OBJ(leaf.get(), usage.get(), -1) < 0 ||
      !(X509_get_key_usage(leaf.get()) & KU_DIGITAL_SIGNATURE))
    return Error("tls: the server sent a delegated credential its certificate does not allow");
  if (std::find(dc_algs.begin(), dc_algs.end(), dc.scheme) == dc_algs.end())
    return Errorf("tls: the delegated credential is for scheme {:#06x}, which was not offered",
                  dc.scheme);
  if (std::find(sig_algs.begin(), sig_algs.end(), dc.algorithm) == sig_algs.end())
    return Errorf("tls: the delegated credential is signed with scheme {:#06x}, not offered",
                  dc.algorithm);
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notBefore(leaf.get()), &tm) != 1)
    return Error("tls: the server's certificate has no start date");
  // The expiry is the leaf's notBefore plus valid_time, taken as UTC. With notBefore at 1000 and
  // valid_time 3600, a check at 2000 leaves 2600 seconds, which is accepted.
  int64_t expires = int64_t(timegm(&tm)) + dc.valid_time;
  if (expires <= now) return Error("tls: the delegated credential has expired");
  if (expires - now > kMaxValidity)
    return Error("tls: the delegated credential is valid for more than seven days");
  // The algorithm is appended big-endian after the leaf DER and the credential, and this whole
  // string is what the leaf key signed.
  uint8_t alg[2] = {uint8_t(dc.algorithm >> 8), uint8_t(dc.algorithm)};
  Bytes signed_part = leaf_der;
  signed_part.insert(signed_part.end(), dc.credential.begin(), dc.credential.end());
  signed_part.insert(signed_part.end(), alg, alg + 2);
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  if (!leaf_key) return Error("tls: the server's certificate has no usable key");
  // VerifyScheme always runs with TLS 1.3 rules here, so RSA PKCS #1 and SHA-1 schemes are
  // refused.
  Status st = VerifyScheme(leaf_key, dc.algorithm, dc.signature,
                           Content("TLS, server delegated credentials", signed_part),
                           "the certificate's key", "the delegated credential's signature");
  // Any fault of the credential's signature reads as one.
  if (!st.ok()) return Error("tls: the delegated credential's signature is wrong");
  return OkStatus();
}

Status VerifyScheme(EVP_PKEY* key, uint16_t scheme, ByteView sig, ByteView content,
                    std::string_view key_name, std::string_view what, bool tls12) {
  const EVP_MD* md = nullptr;
  int want = 0, pad = 0, bits = 0;
  switch (scheme) {
    case 0x0403:
    case 0x0503:
    case 0x0603:
      md = scheme == 0x0403 ? EVP_sha256() : scheme == 0x0503 ? EVP_sha384() : EVP_sha512();
      // For ECDSA, TLS 1.3 ties each hash to one curve size (256, 384 or 521 bits); with tls12,
      // bits stays 0 and any curve is accepted.
      want = EVP_PKEY_EC, bits = tls12 ? 0 : scheme == 0x0403 ? 256 : scheme == 0x0503 ? 384 : 521;
      break;
    case 0x0201:
    case 0x0401:
    case 0x0501:
    case 0x0601:
      if (!tls12)
        return Errorf("tls: the server signed with scheme {:#06x}, not allowed in TLS 1.3", scheme);
      md = scheme == 0x0201   ? EVP_sha1()
           : scheme == 0x0401 ? EVP_sha256()
           : scheme == 0x0501 ? EVP_sha384()
                              : EVP_sha512();
      want = EVP_PKEY_RSA, pad = RSA_PKCS1_PADDING;
      break;
    case 0x0203:
      if (!tls12)
        return Errorf("tls: the server signed with scheme {:#06x}, not allowed in TLS 1.3", scheme);
      md = EVP_sha1(), want = EVP_PKEY_EC;
      break;
    case 0x0804:
    case 0x0805:
    case 0x0806:
    case 0x0809:
    case 0x080a:
    case 0x080b:
      md = scheme == 0x0804 || scheme == 0x0809   ? EVP_sha256()
           : scheme == 0x0805 || scheme == 0x080a ? EVP_sha384()
                                                  : EVP_sha512();
      // Both PSS groups use the same hashes: codes up to 0x0806 need a plain RSA key, and the rest
      // need an RSA-PSS key.
      want = scheme <= 0x0806 ? EVP_PKEY_RSA : EVP_PKEY_RSA_PSS, pad = RSA_PKCS1_PSS_PADDING;
      break;
    // EdDSA schemes leave md null because the one-shot EVP_DigestVerify below hashes internally.
    case 0x0807:
      want = EVP_PKEY_ED25519;
      break;
    case 0x0808:
      want = EVP_PKEY_ED448;
      break;
    default:
      return Errorf("tls: the server signed with scheme {:#06x}, not allowed in TLS 1.3", scheme);
  }
  if (EVP_PKEY_get_base_id(key) != want)
    return Errorf("tls: signature scheme {:#06x} does not fit {}", scheme, key_name);
  // A zero bits value skips the curve check.
  if (bits && EVP_PKEY_get_bits(key) != bits)
    return Errorf("tls: signature scheme {:#06x} on a {}-bit curve", scheme,
                  EVP_PKEY_get_bits(key));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> mctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  // For PSS, the salt length is set to the digest length; a failure in any setup step gives one
  // generic error.
  if (!mctx || EVP_DigestVerifyInit(mctx.get(), &pctx, md, nullptr, key) != 1 ||
      (pad && EVP_PKEY_CTX_set_rsa_padding(pctx, pad) != 1) ||
      (pad == RSA_PKCS1_PSS_PADDING &&
       EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    ERR_clear_error();
    return Error("tls: cannot check the server's signature");
  }
  int ok = EVP_DigestVerify(mctx.get(), sig.data(), sig.size(), content.data(), content.size());
  // The queue is cleared whatever the result, so a failed verify leaves no OpenSSL errors for
  // later calls.
  ERR_clear_error();
  if (ok != 1) return Errorf("tls: {} is wrong", what);
  return OkStatus();
}

Bytes CertificateVerifyContent(ByteView transcript_hash) {
  return Content("TLS 1.3, server CertificateVerify", transcript_hash);
}

}  // namespace orv::core::tls13
