#include "core/crypto.h"

#include <gtest/gtest.h>

namespace orv::core::pcrypto {
namespace {

Bytes KeyFor(AeadKind k) {
  Bytes key(KeySize(k));
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(7 * i + 1);
  return key;
}

// Known answers (computed apart from this code), with and without associated data, then
// opening what was sealed, a damaged tag, text or associated data, and a wrong nonce.
TEST(Aead, KnownAnswersAndDamage) {
  struct Case {
    AeadKind kind;
    const char* with_ad;  // "a chunk of the stream" with "header"
    const char* empty;    // nothing, no associated data
  } cases[] = {
      {AeadKind::kAes128Gcm,
       "6a7efda5b8650d87b16a22a5b629544151f78d40c76b81315047e96ec0ee9b4b21cca6cd92",
       "7b8886286bb11073c37b01d174c588ec"},
      {AeadKind::kAes256Gcm,
       "dffdce1bdc36bfce3df3b875463192809eeb4d07cd5ff518cda7afa63430a835e32e2ebbe3",
       "c231261bd25fd1f0055ecb26e9ceb1ca"},
      {AeadKind::kChacha20Poly1305,
       "e320511111c6dcdc4f2907247f2479205d2bc0788b4d63146a6f04d773d3828de9ff4c48ff",
       "ea0a8848ab24dfd05a41ab7eefec518c"},
  };
  uint8_t nonce[kNonceSize];
  for (size_t i = 0; i < kNonceSize; ++i) nonce[i] = uint8_t(i);
  const std::string plain = "a chunk of the stream", ad = "header";
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    Aead a(c.kind, KeyFor(c.kind));
    ASSERT_TRUE(a.ok());
    Bytes out(plain.size() + kTagSize);
    // Twice: a kept context seals the same nonce the same way again.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(a.Seal(nonce, View(plain), View(ad), out.data()));
      EXPECT_EQ(Hex(out), c.with_ad);
    }
    Bytes tag(kTagSize);
    ASSERT_TRUE(a.Seal(nonce, {}, {}, tag.data()));
    EXPECT_EQ(Hex(tag), c.empty);

    Aead b(c.kind, KeyFor(c.kind));
    Bytes back(plain.size());
    ASSERT_TRUE(b.Open(nonce, out, View(ad), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
    EXPECT_TRUE(b.Open(nonce, tag, {}, nullptr));
    EXPECT_FALSE(b.Open(nonce, ByteView(tag.data(), kTagSize - 1), {}, nullptr));
    for (size_t at : {size_t(0), plain.size(), out.size() - 1}) {
      Bytes bad = out;
      bad[at] ^= 1;
      EXPECT_FALSE(b.Open(nonce, bad, View(ad), back.data())) << at;
    }
    EXPECT_FALSE(b.Open(nonce, out, View("headeR"), back.data()));
    uint8_t other[kNonceSize] = {1};
    EXPECT_FALSE(b.Open(other, out, View(ad), back.data()));
    // A failed open leaves the context usable.
    ASSERT_TRUE(b.Open(nonce, out, View(ad), back.data()));
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  }
}

TEST(Aead, WrongKeySizeIsNotOk) {
  EXPECT_FALSE(Aead(AeadKind::kAes128Gcm, Bytes(32)).ok());
  EXPECT_FALSE(Aead(AeadKind::kChacha20Poly1305, Bytes(16)).ok());
  Aead a(AeadKind::kAes256Gcm, Bytes(16));
  uint8_t nonce[kNonceSize] = {}, out[kTagSize];
  EXPECT_FALSE(a.Seal(nonce, {}, {}, out));
}

// A connection's way seals or opens many chunks with one kept context, and a way that only
// seals never makes a context for opening.
TEST(Aead, OneContextPerWayUsed) {
  for (AeadKind k : {AeadKind::kAes128Gcm, AeadKind::kAes256Gcm, AeadKind::kChacha20Poly1305}) {
    Aead a(k, KeyFor(k));
    uint64_t before = AeadContextsMade();
    uint8_t nonce[kNonceSize] = {};
    Bytes plain(1000, 0x5a), out(plain.size() + kTagSize);
    for (int i = 0; i < 100; ++i) {
      nonce[0] = uint8_t(i);
      ASSERT_TRUE(a.Seal(nonce, plain, {}, out.data()));
    }
    EXPECT_EQ(AeadContextsMade() - before, 1u);
    Bytes back(plain.size());
    ASSERT_TRUE(a.Open(nonce, out, {}, back.data()));
    ASSERT_TRUE(a.Open(nonce, out, {}, back.data()));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(AeadContextsMade() - before, 2u);
  }
}

}  // namespace
}  // namespace orv::core::pcrypto
