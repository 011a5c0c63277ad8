#include "xconf/subscription.h"

#include <array>

#include "xconf/errors.h"
#include "xconf/links.h"

namespace orv::xconf {
namespace {

// Length of the Unicode white-space character encoded at s[i] in UTF-8, 0 when there is none.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    return d == 0x85 || d == 0xA0 ? 2 : 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[i + 1]);
    unsigned char e = static_cast<unsigned char>(s[i + 2]);
    if (c == 0xE1) return d == 0x9A && e == 0x80 ? 3 : 0;  // U+1680
    if (c == 0xE3) return d == 0x80 && e == 0x80 ? 3 : 0;  // U+3000
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) {
      return 3;  // U+2000..200A, U+2028, U+2029, U+202F
    }
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  return 0;
}

constexpr std::array<int8_t, 256> Alphabet(bool url_safe) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* std_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(std_chars[i])] = static_cast<int8_t>(i);
  t[static_cast<unsigned char>(url_safe ? '-' : '+')] = 62;
  t[static_cast<unsigned char>(url_safe ? '_' : '/')] = 63;
  return t;
}

constexpr auto kStd = Alphabet(false);
constexpr auto kURL = Alphabet(true);

// Strict decoding with padding required; unused bits of the last group are not checked.
std::optional<std::string> Decode(std::string_view in, const std::array<int8_t, 256>& t) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t g = 0; g < in.size(); g += 4) {
    const bool last = g + 4 == in.size();
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[g + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads > 0) return std::nullopt;  // data after padding
      v[k] = t[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace

// A byte that neither alphabet, padding nor white space can hold: no decoding can succeed.
static bool CannotBeBase64(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (kStd[c] >= 0 || kURL[c] >= 0 || c == '=' || c >= 0x80 || c == ' ' ||
        (c >= '\t' && c <= '\r')) {
      continue;  // bytes from 0x80 may belong to a Unicode white space, which is removed
    }
    return true;
  }
  return false;
}

std::optional<std::string> tryBase64(std::string_view text) {
  if (CannotBeBase64(text)) return std::nullopt;
  std::string compact;
  compact.reserve(text.size() + 3);
  for (size_t i = 0; i < text.size();) {
    size_t n = SpaceAt(text, i);
    if (n > 0) {
      i += n;
      continue;
    }
    compact.push_back(text[i++]);
  }
  while (compact.size() % 4 != 0) compact.push_back('=');
  for (const auto* table : {&kStd, &kURL}) {
    auto decoded = Decode(compact, *table);
    if (decoded && decoded->find("://") != std::string::npos) return decoded;
  }
  return std::nullopt;
}

std::vector<std::string> extractShareLinks(std::string_view body) {
  std::string_view text = TrimSpace(body);
  std::optional<std::string> decoded = tryBase64(text);
  if (decoded) text = *decoded;
  std::vector<std::string> links;
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    // CR LF pairs count as LF; the trim below drops a lone trailing CR just the same.
    line = TrimSpace(line);
    if (isShareLink(line)) links.emplace_back(line);
    start = lf + 1;
  }
  return links;
}

jsonx::Array configsFromLinks(const std::vector<std::string>& links) {
  auto out = jsonx::MakeArr();
  out->reserve(links.size());  // one large block: growing it would churn the allocator
  for (const auto& link : links) {
    auto cfg = BuildLinkConfig(link);
    if (!cfg.ok()) continue;
    (**cfg)["remarks"] = ServerName(link);
    out->push_back(*cfg);
  }
  return out;
}

jsonx::Array keepConfigs(const jsonx::Array& items) {
  auto out = jsonx::MakeArr();
  if (!items) return out;
  for (const auto& v : *items) {
    if (v.is_object() && jsonx::GetArr(jsonx::Obj(v), "outbounds")) out->push_back(v);
  }
  return out;
}

Result<jsonx::Array> ParseSubscription(std::string_view body) {
  // A byte-order mark would hide the first link, or the form itself.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  if (!body.empty() && body.front() == '[') {
    auto arr = jsonx::ParseArray(body);
    if (!arr.ok()) return FormatError("Подписка вернула битый JSON");
    auto configs = keepConfigs(*arr);
    if (!configs->empty()) return configs;
    std::vector<std::string> links;
    for (const auto& v : **arr) {
      std::string text = jsonx::scalarText(v);
      if (isShareLink(text)) links.push_back(std::move(text));
    }
    auto converted = configsFromLinks(links);
    if (!converted->empty()) return converted;
    return FormatError("Подписка вернула JSON-массив неизвестного вида");
  }
  auto links = extractShareLinks(body);
  if (links.empty()) {
    return FormatError("Неизвестный формат подписки (не JSON-массив и не share-ссылки)");
  }
  auto converted = configsFromLinks(links);
  if (converted->empty()) return FormatError("Ни одна share-ссылка не разобралась");
  return converted;
}

}  // namespace orv::xconf
