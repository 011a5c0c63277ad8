/*
 * Builds TLS 1.3 ClientHello messages in the shape of particular clients, and reads such hellos
 * back into summaries. Resolve turns a fingerprint name into a Shape. A Shape holds fixed lists of
 * suites, extensions, groups and algorithms, in which the slot value G marks where a GREASE value
 * goes. Resolve also draws per-connection values: GREASE values, an ECH size and bytes, and the
 * extension order. NewKeyShares then makes the key pairs the shape asks for, and BuildClientHello
 * writes the message from the shape, the caller's HelloParams and those shares, filling each G
 * slot from the shape's grease array. SummariseHello parses a hello and folds every GREASE value
 * back to the slot value, so hellos with different random draws summarise alike.
 */
#include "core/transport/tls13/hello.h"

#include <openssl/ec.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <random>

namespace orv::core::tls13 {

namespace {

// Placeholder used in every list below; PutList16, PutExtension and the versions writer replace it
// with one of the values in Shape::grease when writing.
constexpr uint16_t G = kGreaseSlot;

// Four bytes from OpenSSL's generator, read as a native-endian integer; used to seed the per-call
// generators and to pick the process browser.
uint32_t RandomU32() {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// The Chrome and Firefox shapes follow hellos recorded from Debian's chromium 156 and
// firefox-esr 153 (testdata/). Left out is what this client cannot finish: the ML-DSA
// signature schemes (no verifier here). The other shapes are
// written from what those stacks are known to send.
Shape Chrome() {
  Shape s;
  s.name = "chrome";
  s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
               0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSct,
                  kExtKeyShare,
                  kExtPskModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  kExtAlpsNew,
                  kExtTrustAnchors,
                  kExtEch,
                  G,
                  kExtPadding};
  // Only marks the shape for permutation; Resolve does the shuffle per connection, keeping the
  // leading GREASE entry, the trailing GREASE entry and padding in place.
  s.shuffle = true;
  s.groups = {G, kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384};
  s.key_shares = {G, kGroupX25519MLKEM768, kGroupX25519};
  s.sig_algs = {G, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.versions = {G, 0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {2};  // brotli
  // Makes BuildClientHello run a second pass that adds the padding extension when the hello would
  // fall between 256 and 511 bytes.
  s.boring_padding = true;
  // Resolve picks one of these payload lengths per resolved shape for the GREASE
  // encrypted_client_hello.
  s.ech_payloads = {144, 176, 208, 240};
  // Identifiers of the roots Chrome trusts (relative OIDs): a hint for servers with several
  // chains; the chain is still verified against our own roots.
  static const uint8_t anchors[] = {
      0x00, 0xb8, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x01, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x06, 0x05,
      0x82, 0xdf, 0x13, 0x02, 0x0d, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x0e, 0x05, 0x82, 0xdf, 0x13,
      0x02, 0x0f, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x12, 0x05, 0x82, 0xdf, 0x13, 0x02, 0x13, 0x05,
      0x82, 0xdf, 0x13, 0x02, 0x14, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x07, 0x08,
      0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x08, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
      0x01, 0x09, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0a, 0x08, 0x83, 0x9a, 0x64,
      0x8c, 0x9b, 0x2d, 0x01, 0x0b, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0c, 0x08,
      0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x0d, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d,
      0x01, 0x12, 0x08, 0x83, 0x9a, 0x64, 0x8c, 0x9b, 0x2d, 0x01, 0x13, 0x04, 0xd6, 0x79, 0x09,
      0x01, 0x04, 0xd6, 0x79, 0x09, 0x04, 0x04, 0xd6, 0x79, 0x09, 0x05, 0x04, 0xd6, 0x79, 0x09,
      0x06, 0x04, 0xd6, 0x79, 0x09, 0x07, 0x04, 0xd6, 0x79, 0x09, 0x08, 0x04, 0xd6, 0x79, 0x09,
      0x0a, 0x04, 0xd6, 0x79, 0x09, 0x0b, 0x04, 0xd6, 0x79, 0x09, 0x0c, 0x04, 0xd6, 0x79, 0x09,
      0x0d, 0x04, 0xd6, 0x79, 0x09, 0x0f};
  // Written as-is as the trust-anchors extension body by PutExtension; an empty vector drops the
  // extension.
  s.trust_anchors.assign(std::begin(anchors), std::end(anchors));
  return s;
}

// Firefox keeps its order, sends one X25519 key in both its hybrid and plain shares, and pads
// nothing (its hello is over 512 bytes).
Shape Firefox() {
  Shape s;
  s.name = "firefox";
  s.ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
               0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtDelegatedCredential,
                  kExtSct,
                  kExtKeyShare,
                  kExtSupportedVersions,
                  kExtSignatureAlgorithms,
                  kExtPskModes,
                  kExtRecordSizeLimit,
                  kExtCompressCertificate,
                  kExtEch};
  s.groups = {kGroupX25519MLKEM768, kGroupX25519, kGroupP256, kGroupP384,
              kGroupP521,           0x0100,       0x0101};
  s.key_shares = {kGroupX25519MLKEM768, kGroupX25519, kGroupP256};
  // NewKeyShares hands the plain X25519 share to the hybrid one, so both shares carry the same
  // X25519 public key.
  s.reuse_x25519 = true;
  s.sig_algs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  // A non-empty list makes PutExtension emit delegated_credential with these algorithms; the other
  // shapes leave it empty, and the extension is skipped.
  s.dc_sig_algs = {0x0403, 0x0503, 0x0603, 0x0203};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1, 2, 3};  // zlib, brotli, zstd
  // Written as the two-byte body of record_size_limit.
  s.record_size_limit = 0x4001;
  s.ech_payloads = {239};
  return s;
}

Shape Safari() {
  Shape s;
  s.name = "safari";
  s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
               0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
               0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  s.extensions = {G,
                  kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtSct,
                  kExtKeyShare,
                  kExtPskModes,
                  kExtSupportedVersions,
                  kExtCompressCertificate,
                  G,
                  kExtPadding};
  s.groups = {G, kGroupX25519, kGroupP256, kGroupP384, kGroupP521};
  // A GREASE entry here only makes PutExtension write a one-byte placeholder share; NewKeyShares
  // makes no key for it.
  s.key_shares = {G, kGroupX25519};
  // Safari lists rsa_pss_rsae_sha384 twice; the repeat is part of its shape.
  s.sig_algs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {G, 0x0304, 0x0303, 0x0302, 0x0301};
  s.alpn = {"h2", "http/1.1"};
  s.cert_compression = {1};  // zlib
  s.boring_padding = true;
  return s;
}

// OkHttp on Android's own TLS stack: BoringSSL without GREASE or permutation.
Shape Android() {
  Shape s;
  s.name = "android";
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtSessionTicket,
                  kExtAlpn,
                  kExtStatusRequest,
                  kExtSignatureAlgorithms,
                  kExtKeyShare,
                  kExtPskModes,
                  kExtSupportedVersions,
                  kExtPadding};
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  s.key_shares = {kGroupX25519};
  s.sig_algs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  s.versions = {0x0304, 0x0303};
  s.alpn = {"h2", "http/1.1"};
  s.boring_padding = true;
  return s;
}

// A hello of no browser: the TLS 1.3 suites in random order and a random tail of the TLS 1.2
// ones, permuted extensions, GREASE or not, one or two shares.
Shape Randomized() {
  // A fresh generator per call, seeded from OpenSSL, so each randomized shape is drawn anew.
  std::mt19937 rng(RandomU32());
  auto coin = [&] { return (rng() & 1) != 0; };
  // Starts from Chrome, so any field not replaced below (ALPN, the padding flag, ECH sizes) keeps
  // Chrome's value.
  Shape s = Chrome();
  s.name = "randomized";
  bool grease = coin();
  std::vector<uint16_t> v13 = {0x1301, 0x1302, 0x1303};
  std::shuffle(v13.begin(), v13.end(), rng);
  std::vector<uint16_t> v12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9,
                               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  std::shuffle(v12.begin(), v12.end(), rng);
  // Keeps between one and ten of the shuffled TLS 1.2 suites: rng() % 10 gives 0 to 9, plus one.
  v12.resize(1 + rng() % v12.size());
  s.ciphers.clear();
  if (grease) s.ciphers.push_back(G);
  s.ciphers.insert(s.ciphers.end(), v13.begin(), v13.end());
  s.ciphers.insert(s.ciphers.end(), v12.begin(), v12.end());
  s.extensions = {kExtServerName,
                  kExtExtendedMasterSecret,
                  kExtRenegotiationInfo,
                  kExtSupportedGroups,
                  kExtEcPointFormats,
                  kExtAlpn,
                  kExtSignatureAlgorithms,
                  kExtKeyShare,
                  kExtPskModes,
                  kExtSupportedVersions};
  // Each optional extension is added on its own coin flip, so zero to four of them join.
  for (uint16_t opt : {kExtSessionTicket, kExtStatusRequest, kExtSct, kExtEch})
    if (coin()) s.extensions.push_back(opt);
  // Shuffled before GREASE and padding are placed, so those keep Chrome's positions; s.shuffle is
  // cleared below so Resolve does not permute a second time.
  std::shuffle(s.extensions.begin(), s.extensions.end(), rng);
  if (grease) {
    s.extensions.insert(s.extensions.begin(), G);
    s.extensions.push_back(G);
  }
  s.extensions.push_back(kExtPadding);
  s.shuffle = false;
  s.groups = {kGroupX25519, kGroupP256, kGroupP384};
  if (coin()) std::swap(s.groups[0], s.groups[1]);
  // X25519 always carries a share (REALITY needs one), P-256 sometimes beside it.
  s.key_shares = {kGroupX25519};
  if (coin()) s.key_shares.push_back(kGroupP256);
  // Keeps the share order the same as the group order: if the swap above put P-256 first in
  // groups, the P-256 share goes first too.
  if (s.key_shares.size() == 2 && s.groups[0] == kGroupP256)
    std::swap(s.key_shares[0], s.key_shares[1]);
  s.versions = {0x0304, 0x0303};
  s.sig_algs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  s.trust_anchors.clear();
  // One coin decides GREASE for every list, so ciphers, extensions, groups, shares, versions and
  // algorithms either all carry it or none do.
  if (grease) {
    s.sig_algs.insert(s.sig_algs.begin(), G);
    s.groups.insert(s.groups.begin(), G);
    s.key_shares.insert(s.key_shares.begin(), G);
    s.versions.insert(s.versions.begin(), G);
  }
  s.cert_compression.clear();
  return s;
}

// Maps a fingerprint name to its base shape. Unknown names and the empty string fall back to
// Chrome, and Resolve replaces "random" before calling.
Shape ByName(const std::string& name) {
  if (name == "firefox") return Firefox();
  if (name == "safari") return Safari();
  if (name == "ios") {
    // Safari's stack is the system's on iOS; apps and the browser send the same hello.
    Shape s = Safari();
    s.name = "ios";
    return s;
  }
  if (name == "android") return Android();
  if (name == "edge") {
    // Edge is Chromium: its hello is Chrome's.
    Shape s = Chrome();
    s.name = "edge";
    return s;
  }
  if (name == "randomized") return Randomized();
  return Chrome();
}

// "random" picks one browser for the whole process, as a real client would be one browser.
const std::string& RandomBrowser() {
  // A function-local static, initialised once on first call, so every later Resolve("random") gets
  // the same browser.
  static const std::string pick = [] {
    static const char* names[] = {"chrome", "firefox", "safari", "edge", "ios", "android"};
    // 6 is the length of names; changing the list means changing this modulus too.
    return std::string(names[RandomU32() % 6]);
  }();
  return pick;
}

// Builds a GREASE value from the low four bits of r: both bytes are the same nibble followed by
// 0xa. For example, r = 37 gives n = 5 and 0x5a5a.
uint16_t Grease(uint32_t r) {
  uint16_t n = uint16_t(r % 16);
  return uint16_t((n << 12) | 0x0a00 | (n << 4) | 0x0a);
}

// Writes a two-byte length followed by each entry, replacing every G with the given GREASE value,
// so all G entries in one list get the same value.
void PutList16(Writer& w, const std::vector<uint16_t>& v, const Shape& s, uint16_t grease) {
  size_t m = w.Open(2);
  for (uint16_t x : v) w.U16(x == G ? grease : x);
  w.Close(m);
  (void)s;
}

void PutEch(Writer& w, const std::string& name, const Shape& s) {
  // A GREASE encrypted_client_hello: an outer hello for a configuration the server does not
  // have, with random encapsulated key and payload of a plausible size.
  size_t len = s.ech_payload ? s.ech_payload : 144 + 32 * ((name.size() + 32) / 32);
  // Layout of rnd: a config id byte, a 32-byte encapsulated key, then the payload. Resolve's bytes
  // are reused when their size fits, so every hello built from one resolved shape, both padding
  // passes included, carries the same ECH bytes; otherwise fresh bytes are drawn.
  Bytes rnd = s.ech_random;
  if (rnd.size() != 1 + 32 + len) {
    rnd.resize(1 + 32 + len);
    RAND_bytes(rnd.data(), int(rnd.size()));
  }
  w.U8(0);   // outer
  w.U16(1);  // HKDF-SHA256
  w.U16(1);  // AES-128-GCM
  w.U8(rnd[0]);
  w.U16(32);
  w.Put(ByteView(rnd).subspan(1, 32));
  w.U16(uint16_t(len));
  w.Put(ByteView(rnd).subspan(33));
}

// Appends one extension in wire form, or nothing. The checks before the switch drop extensions
// whose content would be empty, and the switch writes each body inside a two-byte length opened at
// m.
void PutExtension(Writer& w, uint16_t type, const Shape& s, const HelloParams& p,
                  const std::vector<std::string>& alpn, bool first_grease, size_t unpadded) {
  if (type == G) {
    // The first GREASE extension has an empty body and the second one zero byte, each with its own
    // value; Resolve keeps grease[2] and grease[3] apart.
    uint16_t g = first_grease ? s.grease[2] : s.grease[3];
    w.U16(g);
    if (first_grease) {
      w.U16(0);
    } else {
      w.U16(1);
      w.U8(0);
    }
    return;
  }
  if (type == kExtServerName && p.server_name.empty()) return;
  if (type == kExtAlpn && alpn.empty()) return;
  // ALPS is sent only when the ALPN list leads with h2, and then it carries h2 alone.
  if (type == kExtAlpsNew && (alpn.empty() || alpn[0] != "h2")) return;
  if (type == kExtCompressCertificate && s.cert_compression.empty()) return;
  if (type == kExtTrustAnchors && s.trust_anchors.empty()) return;
  if (type == kExtDelegatedCredential && s.dc_sig_algs.empty()) return;
  if (type == kExtPadding) {
    // Only when the hello would land between 256 and 511 bytes (a middlebox quirk).
    if (!s.boring_padding || unpadded <= 0xff || unpadded >= 0x200) return;
    // unpadded already includes the 4-byte handshake header. Example: unpadded 300 gives pad 212,
    // then 208 body bytes plus the 4-byte extension header, so the total is 512. If fewer than 5
    // bytes remain, a one-byte body is written and the hello ends a little past 512.
    size_t pad = 0x200 - unpadded;
    pad = pad >= 5 ? pad - 4 : 1;
    w.U16(kExtPadding);
    w.U16(uint16_t(pad));
    w.Put(Bytes(pad, 0));
    return;
  }
  w.U16(type);
  size_t m = w.Open(2);
  switch (type) {
    case kExtServerName: {
      size_t l = w.Open(2);
      // A single entry of name type 0 (host_name).
      w.U8(0);
      w.U16(uint16_t(p.server_name.size()));
      w.Put(p.server_name);
      w.Close(l);
      break;
    }
    case kExtRenegotiationInfo:
      w.U8(0);
      break;
    case kExtSupportedGroups:
      PutList16(w, s.groups, s, s.grease[1]);
      break;
    case kExtEcPointFormats:
      // One point format listed: 0, uncompressed.
      w.U8(1);
      w.U8(0);
      break;
    case kExtAlpn:
    case kExtAlpsNew: {
      size_t l = w.Open(2);
      for (const std::string& a : type == kExtAlpn ? alpn : std::vector<std::string>{"h2"}) {
        w.U8(uint8_t(a.size()));
        w.Put(a);
      }
      w.Close(l);
      break;
    }
    case kExtStatusRequest:
      // OCSP status type with an empty responder list and empty request extensions.
      w.U8(1);
      w.U16(0);
      w.U16(0);
      break;
    case kExtSignatureAlgorithms:
      PutList16(w, s.sig_algs, s, s.grease[5]);
      break;
    case kExtDelegatedCredential:
      PutList16(w, s.dc_sig_algs, s, s.grease[5]);
      break;
    case kExtKeyShare: {
      size_t l = w.Open(2);
      // The second hello after a retry request carries the one share the server asked for.
      if (!p.retry &&
          std::find(s.key_shares.begin(), s.key_shares.end(), G) != s.key_shares.end()) {
        // The placeholder share uses grease[1], the same value as the GREASE group in
        // supported_groups, with a one-byte zero key.
        w.U16(s.grease[1]);
        w.U16(1);
        w.U8(0);
      }
      // Shares come from the caller in p.shares, not from the shape, so their order is the one the
      // caller supplies.
      for (const KeyShare& k : p.shares) {
        w.U16(k.group);
        w.U16(uint16_t(k.public_bytes.size()));
        w.Put(k.public_bytes);
      }
      w.Close(l);
      break;
    }
    case kExtPskModes:
      w.U8(1);
      w.U8(1);  // psk_dhe_ke
      break;
    case kExtSupportedVersions: {
      // supported_versions takes a one-byte list length, unlike the two-byte lists elsewhere.
      size_t l = w.Open(1);
      for (uint16_t v : s.versions) w.U16(v == G ? s.grease[4] : v);
      w.Close(l);
      break;
    }
    case kExtCompressCertificate: {
      size_t l = w.Open(1);
      for (uint16_t a : s.cert_compression) w.U16(a);
      w.Close(l);
      break;
    }
    case kExtRecordSizeLimit:
      w.U16(s.record_size_limit);
      break;
    case kExtEch:
      PutEch(w, p.server_name, s);
      break;
    case kExtTrustAnchors:
      w.Put(s.trust_anchors);
      break;
    default:  // empty bodies: extended_master_secret, session_ticket, sct
      break;
  }
  // Fills in the body length opened before the switch.
  w.Close(m);
}

}  // namespace

// Accepts the names Resolve handles: "" reaches Chrome through ByName's fallback, and "random"
// becomes the process-wide pick.
bool KnownFingerprint(const std::string& n) {
  for (const char* k :
       {"", "chrome", "firefox", "safari", "edge", "ios", "android", "random", "randomized"})
    if (n == k) return true;
  return false;
}

Shape Resolve(const std::string& fingerprint) {
  Shape s = ByName(fingerprint == "random" ? RandomBrowser() : fingerprint);
  std::mt19937 rng(RandomU32());
  // Fresh GREASE values per resolved shape. By index: 0 ciphers, 1 groups and the placeholder
  // share, 2 and 3 the two GREASE extensions, 4 versions, 5 signature and delegated-credential
  // algorithms.
  for (uint16_t& g : s.grease) g = Grease(rng());
  // XOR with 0x1010 turns n into n ^ 1 in both nibbles, so the value stays GREASE but differs:
  // 0x3a3a becomes 0x2a2a.
  if (s.grease[3] == s.grease[2]) s.grease[3] ^= 0x1010;
  if (!s.ech_payloads.empty()) {
    // Drawn once here, so the ECH size and bytes stay fixed for every hello built from this shape.
    s.ech_payload = s.ech_payloads[rng() % s.ech_payloads.size()];
    s.ech_random.resize(1 + 32 + s.ech_payload);
    RAND_bytes(s.ech_random.data(), int(s.ech_random.size()));
  }
  if (s.shuffle) {
    // GREASE stays first and last, padding at the very end; the rest is permuted.
    auto begin = s.extensions.begin(), end = s.extensions.end();
    while (begin != end && *begin == G) ++begin;
    while (end != begin && (*(end - 1) == G || *(end - 1) == kExtPadding)) --end;
    // For Chrome, the leading G, the trailing G and padding stay put, and the 17 extensions
    // between them are permuted.
    std::shuffle(begin, end, rng);
  }
  return s;
}

// For the hybrid group, the public bytes are the ML-KEM encapsulation key followed by the X25519
// public key; key holds the X25519 private key and kem the decapsulation key. A passed-in share is
// reused only if it is X25519 and holds a key; otherwise a fresh X25519 key is made.
Result<KeyShare> NewKeyShare(uint16_t group, const KeyShare* x25519) {
  if (group == kGroupX25519MLKEM768) {
    auto kp = mlkem::KeyGen();
    if (!kp.ok()) return kp.error();
    Result<KeyShare> ecdh = x25519 && x25519->group == kGroupX25519 && x25519->key
                                ? Result<KeyShare>(*x25519)
                                : NewKeyShare(kGroupX25519);
    if (!ecdh.ok()) return ecdh.error();
    KeyShare k;
    k.group = group;
    k.key = ecdh->key;
    k.kem = std::make_shared<const mlkem::Secret>(std::move(kp->decapsulation_key));
    k.public_bytes = std::move(kp->encapsulation_key);
    k.public_bytes.insert(k.public_bytes.end(), ecdh->public_bytes.begin(),
                          ecdh->public_bytes.end());
    return k;
  }
  KeyShare k;
  k.group = group;
  EVP_PKEY* key = nullptr;
  if (group == kGroupX25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (!key) return Error("tls: cannot make an X25519 key");
    size_t n = 32;
    k.public_bytes.resize(32);
    EVP_PKEY_get_raw_public_key(key, k.public_bytes.data(), &n);
  } else if (group == kGroupP256 || group == kGroupP384 || group == kGroupP521) {
    const char* curve = group == kGroupP256 ? "P-256" : group == kGroupP384 ? "P-384" : "P-521";
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
    if (!key) return Errorf("tls: cannot make a {} key", curve);
    size_t n = 0;
    // The first call, with a null buffer, asks for the encoded length; the second fills the sized
    // buffer.
    EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", nullptr, 0, &n);
    k.public_bytes.resize(n);
    if (EVP_PKEY_get_octet_string_param(key, "encoded-pub-key", k.public_bytes.data(), n, &n) !=
        1) {
      EVP_PKEY_free(key);
      return Error("tls: cannot encode an EC key share");
    }
  } else {
    // Any other group fails, the GREASE slot included; NewKeyShares filters that one out
    // beforehand.
    return Errorf("tls: the key-share group {} is not supported", group);
  }
  // The shared pointer takes ownership and frees the key with EVP_PKEY_free.
  k.key.reset(key, EVP_PKEY_free);
  return k;
}

// Makes keys for the non-GREASE entries of s.key_shares and returns them in the shape's order.
Result<std::vector<KeyShare>> NewKeyShares(const Shape& s) {
  std::vector<KeyShare> out;
  // The plain X25519 share is made first so that a hybrid share can take its key over.
  std::vector<uint16_t> order;
  for (uint16_t g : s.key_shares)
    if (g == kGroupX25519) order.push_back(g);
  for (uint16_t g : s.key_shares)
    if (g != kGroupX25519 && g != G) order.push_back(g);
  std::vector<KeyShare> made;
  for (uint16_t g : order) {
    // made[0] is the X25519 share whenever the shape lists X25519, since that share is queued
    // first; otherwise NewKeyShare sees a different group and makes its own key.
    const KeyShare* reuse = s.reuse_x25519 && !made.empty() ? &made[0] : nullptr;
    auto k = NewKeyShare(g, reuse);
    if (!k.ok()) return k.error();
    made.push_back(std::move(*k));
  }
  // Puts the shares back in the shape's order; G entries match nothing in made and are skipped.
  for (uint16_t g : s.key_shares)
    for (KeyShare& k : made)
      if (k.group == g) out.push_back(k);
  return out;
}

ClientHello BuildClientHello(const Shape& s, const HelloParams& p) {
  // The caller's ALPN list overrides the shape's when it is non-empty.
  const std::vector<std::string>& alpn = p.alpn.empty() ? s.alpn : p.alpn;
  // Takes the unpadded length so it can run twice. The first run, with 0, writes no padding (0 is
  // below 256) and measures; the second pads according to that measure.
  auto body = [&](size_t unpadded) {
    Writer w;
    w.U16(0x0303);
    w.Put(ByteView(p.random.data(), 32));
    w.U8(32);
    // Offset of the session id within the body; it becomes session_id_at once the handshake header
    // is counted.
    size_t sid = w.bytes().size();
    w.Put(ByteView(p.session_id.data(), 32));
    PutList16(w, s.ciphers, s, s.grease[0]);
    w.U8(1);
    w.U8(0);  // null compression
    size_t m = w.Open(2);
    bool first = true;
    for (uint16_t e : s.extensions) {
      // A retry cookie goes right before padding, so padding stays last; shapes without padding
      // get the cookie after all extensions, below.
      if (e == kExtPadding && !p.cookie.empty()) {
        w.U16(kExtCookie);
        w.U16(uint16_t(p.cookie.size() + 2));
        w.U16(uint16_t(p.cookie.size()));
        w.Put(p.cookie);
      }
      PutExtension(w, e, s, p, alpn, first && e == G, unpadded);
      // Cleared after the first GREASE extension, so the second one gets the other value and body.
      if (e == G) first = false;
    }
    if (std::find(s.extensions.begin(), s.extensions.end(), kExtPadding) == s.extensions.end() &&
        !p.cookie.empty()) {
      w.U16(kExtCookie);
      w.U16(uint16_t(p.cookie.size() + 2));
      w.U16(uint16_t(p.cookie.size()));
      w.Put(p.cookie);
    }
    w.Close(m);
    return std::make_pair(std::move(w.bytes()), sid);
  };
  auto [b, sid] = body(0);
  // The measured body plus four header bytes is the length the padding rule compares against 256
  // and 512.
  if (s.boring_padding) std::tie(b, sid) = body(b.size() + 4);
  ClientHello h;
  Writer w;
  w.U8(kClientHello);
  w.U24(uint32_t(b.size()));
  w.Put(b);
  h.msg = std::move(w.bytes());
  // Counts from the start of the handshake message: one type byte and three length bytes, then
  // sid.
  h.session_id_at = 4 + sid;
  return h;
}

// Returns nullopt when the message is not a ClientHello or any read along the way fails.
std::optional<HelloSummary> SummariseHello(ByteView msg) {
  Reader r(msg);
  if (r.U8() != kClientHello) return std::nullopt;
  Reader b = r.Block(3);
  HelloSummary s;
  // Maps any GREASE value to kGreaseSlot, so summaries of hellos with different GREASE draws
  // compare equal.
  auto fold = [](uint16_t v) { return IsGrease(v) ? kGreaseSlot : v; };
  // Skips the legacy version, the random and the session id; compression methods are skipped at
  // 570.
  b.U16();
  b.Take(32);
  b.Block(1);
  Reader cs = b.Block(2);
  while (cs.ok() && !cs.empty()) s.ciphers.push_back(fold(cs.U16()));
  b.Block(1);
  Reader ex = b.Block(2);
  while (ex.ok() && !ex.empty()) {
    uint16_t t = ex.U16();
    Reader d = ex.Block(2);
    s.extensions.push_back(fold(t));
    if (t == kExtSupportedGroups) {
      Reader l = d.Block(2);
      while (l.ok() && !l.empty()) s.groups.push_back(fold(l.U16()));
    } else if (t == kExtSignatureAlgorithms) {
      Reader l = d.Block(2);
      while (l.ok() && !l.empty()) s.sig_algs.push_back(fold(l.U16()));
    } else if (t == kExtSupportedVersions) {
      Reader l = d.Block(1);
      while (l.ok() && !l.empty()) s.versions.push_back(fold(l.U16()));
    } else if (t == kExtKeyShare) {
      Reader l = d.Block(2);
      while (l.ok() && !l.empty()) {
        s.key_shares.push_back(fold(l.U16()));
        // Skips each key's bytes; only the group is recorded.
        l.Block(2);
      }
    } else if (t == kExtAlpn) {
      Reader l = d.Block(2);
      while (l.ok() && !l.empty()) {
        ByteView a = l.Block(1).Rest();
        s.alpn.emplace_back(a.begin(), a.end());
      }
    } else if (t == kExtServerName) {
      Reader l = d.Block(2);
      // Skips the name type byte; only the first name entry is read.
      l.U8();
      ByteView n = l.Block(2).Rest();
      s.server_name.assign(n.begin(), n.end());
    }
    if (!d.ok()) return std::nullopt;
  }
  if (!b.ok() || !r.ok()) return std::nullopt;
  return s;
}

}  // namespace orv::core::tls13
