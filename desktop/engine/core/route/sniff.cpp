/*
 * Reads a connection's first bytes to find TLS or HTTP/1.x and the server name requested. Each
 * sniffer answers kNotThis when the bytes cannot be its protocol and kNeedMore when more bytes
 * could change the answer. On kFound it fills the protocol and the lower-cased domain, which stays
 * empty when no usable name is present. Sniff tries TLS first and falls back to HTTP only on
 * kNotThis, so empty input asks for more.
 */
#include "core/route/sniff.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/text.h"

namespace orv::core {
namespace {

// Accepts up to 253 characters of letters, digits, dot, hyphen, underscore, and the colon and
// brackets of address literals; a space or any other byte rejects the name.
bool ValidHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

SniffStatus SniffTls(std::span<const uint8_t> d, Sniffed* out) {
  if (d.empty()) return SniffStatus::kNeedMore;
  if (d[0] != 0x16) return SniffStatus::kNotThis;
  // The record header is five bytes: type, major version 3, minor version and a two-byte length.
  if (d.size() < 5) return SniffStatus::kNeedMore;
  if (d[1] != 3) return SniffStatus::kNotThis;
  size_t rec = size_t(d[3]) << 8 | d[4];
  if (d.size() < 6) return SniffStatus::kNeedMore;
  if (d[5] != 1) return SniffStatus::kNotThis;  // ClientHello
  // Waits for the whole first record, so input shorter than its declared length yields kNeedMore,
  // as with the first 40 bytes of a real hello.
  if (d.size() < 5 + rec) return SniffStatus::kNeedMore;
  std::span<const uint8_t> h = d.subspan(5, rec);
  // h begins with the handshake type byte and a three-byte body length; bytes 01 00 01 fc, for
  // example, give a 508-byte body.
  if (h.size() < 4) return SniffStatus::kNotThis;
  size_t hlen = size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
  // A ClientHello larger than one record: read the first record's part only.
  std::span<const uint8_t> b = h.subspan(4, std::min(hlen, h.size() - 4));
  // Each length is checked before it is read past. A body cut short is kNotThis rather than
  // kNeedMore, since the whole record has already arrived.
  size_t p = 2 + 32;  // version, random
  if (b.size() < p + 1) return SniffStatus::kNotThis;
  p += 1 + b[p];  // session id
  if (b.size() < p + 2) return SniffStatus::kNotThis;
  p += 2 + (size_t(b[p]) << 8 | b[p + 1]);  // cipher suites
  if (b.size() < p + 1) return SniffStatus::kNotThis;
  p += 1 + b[p];  // compression
  out->protocol = "tls";
  out->domain.clear();
  // A hello with no extension block is still TLS: found, with no domain.
  if (b.size() < p + 2) return SniffStatus::kFound;
  // The extension walk is clamped to the body, so a length reaching beyond it ends the loop
  // instead of reading past.
  size_t ext_end = std::min(b.size(), p + 2 + (size_t(b[p]) << 8 | b[p + 1]));
  p += 2;
  while (p + 4 <= ext_end) {
    uint16_t type = uint16_t(b[p] << 8 | b[p + 1]);
    size_t len = size_t(b[p + 2]) << 8 | b[p + 3];
    p += 4;
    if (p + len > ext_end) break;
    // Type 0 is the server name extension. Its data holds a two-byte list length, then entries of
    // a type byte, a two-byte length and the name, so any entry needs at least five bytes.
    if (type == 0 && len >= 5) {
      std::span<const uint8_t> e = b.subspan(p, len);
      size_t q = 2;
      while (q + 3 <= e.size()) {
        uint8_t nt = e[q];
        size_t nl = size_t(e[q + 1]) << 8 | e[q + 2];
        q += 3;
        if (q + nl > e.size()) break;
        // Only the first host-name entry is used; an invalid one still returns kFound, with the
        // domain left empty.
        if (nt == 0) {
          std::string_view name(reinterpret_cast<const char*>(e.data() + q), nl);
          if (ValidHost(name)) out->domain = AsciiLower(name);
          return SniffStatus::kFound;
        }
        q += nl;
      }
    }
    p += len;
  }
  return SniffStatus::kFound;
}

SniffStatus SniffHttp(std::span<const uint8_t> d, Sniffed* out) {
  std::string_view s(reinterpret_cast<const char*>(d.data()), d.size());
  static const std::string_view kMethods[] = {"GET ",     "POST ",  "HEAD ",  "PUT ",    "DELETE ",
                                              "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};
  bool prefix = false, full = false;
  for (auto m : kMethods) {
    size_t n = std::min(m.size(), s.size());
    // Compares only as many bytes as have arrived, so "GE" counts as a possible GET and yields
    // kNeedMore.
    if (s.substr(0, n) == m.substr(0, n)) {
      prefix = true;
      full = full || s.size() >= m.size();
    }
  }
  if (!prefix) return SniffStatus::kNotThis;
  if (!full) return SniffStatus::kNeedMore;
  // Headers end at the blank line; without it the whole buffer is scanned.
  size_t end = s.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? s : s.substr(0, end);
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    // The last line before any header end may still be arriving, as with "Host: sit", so it is not
    // read.
    if (next == std::string_view::npos && end == std::string_view::npos) break;  // maybe partial
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && AsciiLower(line.substr(0, colon)) == "host") {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // A bracketed literal keeps what lies inside the brackets, so [2001:db8::1]:80 gives
      // 2001:db8::1; otherwise everything from the last colon onward, the port, is cut.
      if (!v.empty() && v.front() == '[') {
        size_t rb = v.find(']');
        v = rb == std::string_view::npos ? v : v.substr(1, rb - 1);
      } else if (size_t c = v.rfind(':'); c != std::string_view::npos) {
        v = v.substr(0, c);
      }
      if (!ValidHost(v)) return SniffStatus::kNotThis;
      out->protocol = "http";
      out->domain = AsciiLower(v);
      return SniffStatus::kFound;
    }
    pos = next;
  }
  // Without a Host header, either a finished header block or more than 8192 bytes ends the wait:
  // HTTP with no domain.
  if (end != std::string_view::npos || s.size() > 8192) {
    out->protocol = "http";
    out->domain.clear();
    return SniffStatus::kFound;
  }
  return SniffStatus::kNeedMore;
}

SniffStatus Sniff(std::span<const uint8_t> d, Sniffed* out) {
  SniffStatus t = SniffTls(d, out);
  if (t != SniffStatus::kNotThis) return t;
  return SniffHttp(d, out);
}

}  // namespace orv::core
