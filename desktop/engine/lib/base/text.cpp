/*
 * Decodes single UTF-8 sequences and uses them to trim Unicode white space from both ends of a
 * string view; lowercasing is ASCII-only and byte-wise.
 */
#include "base/text.h"

namespace orv {

// Length of the UTF-8 sequence at s[i] when it is valid, else 0; sets *cp.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp) {
  // The caller must keep i below s.size(), since s[i] is read unchecked.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // 0xc0 and 0xc1 could only start overlong two-byte forms, so they get 0 like 0xf8 and above;
  // 0xe2, for example, gives 3.
  size_t len = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: for len 3 the mask is 0x7f >> 3 = 0x0f.
  uint32_t v = c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; e0 80 80 decodes to 0, below
  // 0x800, so it fails.
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xa0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202f:
    case 0x205f:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, b, &cp);
    // An invalid byte stops trimming here, so bytes that are not valid UTF-8 are never removed.
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xc0) == 0x80 && e - st < 4) --st;
    uint32_t cp = 0;
    size_t n = DecodeRune(s, st, &cp);
    // The sequence must end exactly at e; a stray continuation byte leaves n short and ends the
    // trim.
    if (n != e - st || !IsUnicodeSpace(cp)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace orv
