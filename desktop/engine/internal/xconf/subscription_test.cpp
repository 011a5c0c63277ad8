/*
 * Table-driven tests for subscription parsing. B64 builds base64 bodies with its own encoder, so
 * it does not share code with the decoder under test. Names reduces every result, success or
 * failure, to one comparable vector of strings. The two case tables feed each accepted body form
 * and each failure path through ParseSubscription. The single tests pin error classification,
 * exact JSON output, link remarks, large inputs, tryBase64, extractShareLinks and TrimSpace.
 */
#include "xconf/subscription.h"

#include <gtest/gtest.h>

#include "xconf/errors.h"

namespace orv::xconf {
namespace {

// Encodes in with the standard or URL-safe alphabet, with '=' padding only when pad is set; for
// example "a" is 0x610000, giving indices 24 and 16, so "YQ" and, padded, "YQ==".
std::string B64(std::string_view in, bool url_safe, bool pad) {
  const char* a = url_safe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full three-byte group packs into 24 bits and yields four characters, most significant six
  // bits first (k = 3 down to 0).
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(a[(n >> (6 * k)) & 63]);
  }
  // One byte left over carries 8 bits, which fill two characters; "==" brings the group to four.
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {a[n >> 18], a[(n >> 12) & 63]};
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63]};
    if (pad) out += "=";
  }
  return out;
}

// An error becomes the single entry "error: " plus its message, and a success becomes the
// "remarks" of each config in order, so one EXPECT_EQ checks both outcomes and the order.
std::vector<std::string> Names(const Result<jsonx::Array>& r) {
  std::vector<std::string> out;
  if (!r.ok()) return {"error: " + r.error().message()};
  for (const auto& v : **r) out.push_back(jsonx::Str(jsonx::Obj(v), "remarks"));
  return out;
}

// The tables expect these two links to come out named "A" and "B".
constexpr const char* kA = "vless://a@a.example:443#A";
constexpr const char* kB = "trojan://b@b.example:443#B";

TEST(ParseSubscription, BodyForms) {
  // Two links whose base64 text has a length that is not a multiple of 4 and holds "?"/">".
  const std::string lines = std::string(kA) + "\r\n  " + kB + "  \n";
  const std::string urlsafe = "vless://u@u.example:1?p=%3F%3E~#~~~>>>?";
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"configs", R"([{"remarks":"x","outbounds":[]},"vless://a@a.example:1",{"a":1},5])", {"x"}},
      {"links in JSON",
       std::string(R"([1,null,{"a":1}," vless://s@s:1","VLESS://u@h:1",")") + kA + R"(",")" + kB +
           R"("])",
       {"A", "B"}},
      {"text lines", lines, {"A", "B"}},
      {"text with comments",
       std::string("# list\n\nss://x@y:1\n") + kB + "\nVLESS://a@h:1\n",
       {"B"}},
      {"base64", B64(lines, false, true), {"A", "B"}},
      {"base64 unpadded with line breaks",
       [&] {
         // The unpadded text gets "\r\n" at offset 10 and " \t" at offset 30; tryBase64 must skip
         // both and append the missing '='.
         std::string b = B64(lines, false, false);
         b.insert(10, "\r\n");
         b.insert(30, " \t");
         return b;
       }(),
       {"A", "B"}},
      {"url-safe base64", B64(urlsafe, true, false), {"~~~>>>?"}},
      {"bad links skipped",
       std::string("vless://nohost:1\nvless://u@h.example\n") +
           "vless://u@h.example:0\nvless://h.example:443\n" + kA,
       {"A"}},
      {"empty", "", {"error: Неизвестный формат подписки (не JSON-массив и не share-ссылки)"}},
      {"html",
       "<html><body>Not found</body></html>",
       {"error: Неизвестный формат подписки (не JSON-массив и не share-ссылки)"}},
      {"base64 without scheme",
       B64("just some text", false, true),
       {"error: Неизвестный формат подписки (не JSON-массив и не share-ссылки)"}},
      {"no link converts",
       "vless://x\ntrojan://y@z",
       {"error: Ни одна share-ссылка не разобралась"}},
      {"broken JSON", "[{\"outbounds\":[]}", {"error: Подписка вернула битый JSON"}},
      {"trailing data", "[] x", {"error: Подписка вернула битый JSON"}},
      {"unknown array",
       R"([{"remarks":"no outbounds"}])",
       {"error: Подписка вернула JSON-массив неизвестного вида"}},
      {"outbounds not an array",
       R"([{"outbounds":{}}])",
       {"error: Подписка вернула JSON-массив неизвестного вида"}},
      {"empty array", "[]", {"error: Подписка вернула JSON-массив неизвестного вида"}},
      {"leading blank before JSON",
       " [{\"outbounds\":[]}]",
       {"error: Неизвестный формат подписки (не JSON-массив и не share-ссылки)"}},
      {"deep nesting", std::string(100000, '['), {"error: Подписка вернула битый JSON"}},
      {"nul bytes",
       std::string("vless://a@a.example:1#\0x\n", 25) + kB,
       {std::string("\0x", 2), "B"}},
      {"invalid utf-8",
       std::string("\xff\xfe[") + kA,
       {"error: Неизвестный формат подписки "
        "(не JSON-массив и не share-ссылки)"}},
  };
  // The case name is streamed into the failure message, so a broken row identifies itself.
  for (const auto& c : cases) EXPECT_EQ(Names(ParseSubscription(c.body)), c.want) << c.name;
}

// A body that began with a UTF-8 byte-order mark lost its first link, and a base64 or JSON
// body with one failed as an unknown format. Valid JSON that the reader once refused (a
// number beyond double range, deep nesting, a lone surrogate) passes too.
TEST(ParseSubscription, ByteOrderMarkAndLiteralsOnceRefused) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string lines = std::string(kA) + "\n" + kB + "\n";
  // A thousand balanced levels, as opposed to the unbalanced 100000 '[' of the first table, which
  // is expected to fail.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  };
  // With two marks, only the first is stripped, so the second stays in front of kA, that line is
  // no link and only "B" remains. The lone surrogate is expected to come back as U+FFFD, encoded
  // as EF BF BD.
  const Case cases[] = {
      {"text", bom + lines, {"A", "B"}},
      {"base64", bom + B64(lines, false, true), {"A", "B"}},
      {"JSON configs", bom + R"([{"remarks":"x","outbounds":[]}])", {"x"}},
      {"JSON links", bom + "[\"" + kA + "\"]", {"A"}},
      {"only one mark is taken", bom + bom + lines, {"B"}},
      {"number beyond double range", R"([{"remarks":"x","outbounds":[],"n":1e309}])", {"x"}},
      {"309-digit integer",
       R"([{"remarks":"x","outbounds":[],"n":)" + ("1" + std::string(308, '0')) + "}]",
       {"x"}},
      {"deep nesting", R"([{"remarks":"x","outbounds":[],"d":)" + deep + "}]", {"x"}},
      {"lone surrogate", R"([{"remarks":"\ud800x","outbounds":[]}])", {"\xEF\xBF\xBDx"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(ParseSubscription(c.body)), c.want) << c.name;
}

// A body that parses to nothing is expected to be fatal and to allow falling back to a cached
// list, but not to count as a network error.
TEST(ParseSubscription, FailuresAreFormatErrors) {
  auto r = ParseSubscription("nothing here");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isFatal(r.error()));
  EXPECT_TRUE(allowCacheFallback(r.error()));
  EXPECT_FALSE(IsNetworkError(r.error()));
}

TEST(ParseSubscription, JsonConfigsKeptExactly) {
  const std::string body =
      R"([{"big":123456789012345678901234567890,"outbounds":[{"x":1.50}],"remarks":"r"}])";
  auto r = ParseSubscription(body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(jsonx::Marshal(*r), body);
}

// Without a "#" fragment, the remarks come from the host; the converted link is expected to have
// three outbounds.
TEST(ParseSubscription, LinkConfigsHaveRemarks) {
  auto r = ParseSubscription("vless://id@h.example:443?security=tls");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ((*r)->size(), 1u);
  auto cfg = jsonx::Obj((**r)[0]);
  EXPECT_EQ(jsonx::Str(cfg, "remarks"), "h.example");
  EXPECT_EQ(jsonx::GetArr(cfg, "outbounds")->size(), 3u);
}

// 2000 distinct links must all convert, which relies on configsFromLinks skipping nothing valid.
TEST(ParseSubscription, LargeBodies) {
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "vless://u@h" + std::to_string(i) + ".example:443\n";
  auto r = ParseSubscription(many);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->size(), 2000u);

  // Every 'A' maps to 0, so decoding succeeds but lacks "://"; the text path then finds one line
  // that is not a link.
  std::string junk(10 << 20, 'A');  // 10 MiB of valid base64 that decodes to no "://"
  EXPECT_FALSE(ParseSubscription(junk).ok());
  // A single link with a 1 MiB query must still convert.
  std::string longLink = "vless://u@h.example:443?x=" + std::string(1 << 20, 'y');
  EXPECT_TRUE(ParseSubscription(longLink).ok());
}

TEST(TryBase64, Table) {
  EXPECT_EQ(tryBase64(B64("a://b", false, true)).value_or("-"), "a://b");
  EXPECT_EQ(tryBase64(B64("a://bc", false, false)).value_or("-"), "a://bc");
  EXPECT_EQ(tryBase64(B64("a://b?>", true, false)).value_or("-"), "a://b?>");
  EXPECT_FALSE(tryBase64(B64("no scheme", false, true)));
  EXPECT_FALSE(tryBase64("vless://u@h:1"));     // ':' is outside both alphabets
  EXPECT_FALSE(tryBase64("YTovL2I=YTovL2I="));  // padding in the middle
  EXPECT_FALSE(tryBase64("A"));                 // one character cannot be padded
  EXPECT_FALSE(tryBase64(""));
  // Unused bits of the last group are not checked: "YTovL2J=" decodes like "YTovL2I=".
  EXPECT_EQ(tryBase64("YTovL2J").value_or("-"), "a://b");
}

TEST(ExtractShareLinks, Lines) {
  // Covers a leading empty line, CR LF endings, tab and space trimming, and a non-link line
  // ("foo") that is dropped.
  auto links = extractShareLinks("\n  vless://a  \r\nfoo\r\ntrojan://b\r\n\tvless://c\t\n");
  EXPECT_EQ(links, (std::vector<std::string>{"vless://a", "trojan://b", "vless://c"}));
  EXPECT_TRUE(extractShareLinks("").empty());
  // U+00A0 in front and U+3000 behind are trimmed as white space, not kept as part of the link.
  EXPECT_EQ(extractShareLinks("\xc2\xa0vless://a\xe3\x80\x80"),
            (std::vector<std::string>{"vless://a"}));
}

// The truncated sequences "\xc2" and "\xe2\x80" are not white space and must survive the trim
// unchanged.
TEST(TrimSpace, Unicode) {
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  EXPECT_EQ(TrimSpace("\xe2\x80\x83x y\xc2\x85"), "x y");
  EXPECT_EQ(TrimSpace("\xc2"), "\xc2");
  EXPECT_EQ(TrimSpace("\xe2\x80"), "\xe2\x80");
}

}  // namespace
}  // namespace orv::xconf
