/*
 * Classifies download and core errors and turns them into messages that name no address. Errors
 * form a cause chain. FormatError, HTTPError and NetError attach a kind, and an HTTP status where
 * there is one, which the predicates look for. isFatal, WorthAnotherAddress, allowCacheFallback
 * and IsNetworkError decide whether to retry elsewhere or fall back to a cache. PublicMessage and
 * CoreRefusalMessage pick a short text and pass any quoted detail through ScrubAddresses. The
 * Status overloads treat an ok status as neither fatal nor a network error.
 */
#include "xconf/errors.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>

#include "base/text.h"
#include "base/url.h"

namespace orv::xconf {
namespace {

namespace ne = orv::neterr;

bool Holds(const Error& err, std::string_view kind) { return err.Find(kind) != nullptr; }

bool HoldsAny(const Error& err, std::initializer_list<std::string_view> kinds) {
  // The walk starts at err itself, so the outermost error counts too, then follows cause() to the
  // end of the chain.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    for (auto k : kinds) {
      if (e->kind() == k) return true;
    }
  }
  return false;
}

// Only checks whether a link's kind can carry a timeout flag, not whether the flag is set.
bool HoldsTimeoutCarrier(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (ne::CarriesTimeoutFlag(e->kind())) return true;
  }
  return false;
}

bool HoldsDialOp(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == ne::kOp && ne::OpName(*e) == "dial") return true;
  }
  return false;
}

bool HoldsTLSFailure(const Error& err) {
  return HoldsAny(err,
                  {ne::kTLSVerify, ne::kTLSRecordHeader, ne::kUnknownAuthority, ne::kHostname});
}

// The patterns are compiled once and shared. ipv4_whole and ipv6_whole are anchored, so
// PartialMatch tests the whole string. ipv6_whole accepts any lowercase hex-and-colon text, and
// ipv4_any also takes a trailing port.
struct Patterns {
  re2::RE2 scheme{"^[a-z]+://"};
  re2::RE2 ipv4_whole{R"(^\d{1,3}(\.\d{1,3}){3}$)"};
  re2::RE2 ipv6_whole{"^[0-9a-f:]+$"};
  re2::RE2 url{R"((?i)\b[a-z][a-z0-9+.-]*://\S+)"};
  re2::RE2 ipv4_any{R"(\b\d{1,3}(?:\.\d{1,3}){3}(?::\d+)?\b)"};
  re2::RE2 domain_any{
      R"(((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z0-9-]{0,61}[a-z0-9]))"};
};

const Patterns& P() {
  // The object is allocated once and never deleted, so no destructor runs at exit, and a
  // function-local static is initialised thread-safely.
  static const Patterns* p = new Patterns();
  return *p;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether text[s, i) matches the whole-domain pattern, given that it is a prefix of a match
// of the domain pattern starting at s: every label before the last dot is then a valid label,
// so only the last part has to be a valid final label and a dot has to be present.
bool WholeDomainPrefix(std::string_view text, size_t s, size_t i) {
  std::string_view part = text.substr(s, i - s);
  auto dot = part.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view last = part.substr(dot + 1);
  // The final label must be 2 to 63 characters long, start with a letter and end in a letter or
  // digit. For example, the prefix "a.example" passes and "a.e" does not.
  if (last.size() < 2 || last.size() > 63) return false;
  if (!(last.front() >= 'a' && last.front() <= 'z')) return false;
  char end = last.back();
  return (end >= 'a' && end <= 'z') || (end >= '0' && end <= '9');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// IPv6 addresses ("2001:db8::1", "[2001:db8::1]:443") become "***", which the patterns for
// URLs, IPv4 and names would let through. A run counts only when it stands alone and is a
// valid address with at least two colons, so "std::string" and "12:30:45" stay.
std::string ScrubIPv6(const std::string& s) {
  auto in_run = [](char c) { return IsHex(c) || c == ':' || c == '[' || c == ']' || c == '.'; };
  auto word = [](char c) { return IsAlnum(c) || c == '_'; };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // A run starts only at a run character that no word or run character precedes. Hex letters
    // inside identifiers, such as the 'd' of "std", are therefore copied through.
    if (!in_run(s[i]) || (i > 0 && (word(s[i - 1]) || in_run(s[i - 1])))) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && in_run(s[j])) ++j;
    std::string_view run(s.data() + i, j - i);
    std::string_view tail;  // dots that end a sentence are not part of the address
    while (!run.empty() && run.back() == '.') {
      // The tail grows backwards over each trailing dot, so "addr." keeps its full stop after
      // "***".
      tail = std::string_view(run.data() + run.size() - 1, tail.size() + 1);
      run.remove_suffix(1);
    }
    std::string_view core = run;
    bool ok = !run.empty();
    if (ok && run.front() == '[') {
      auto close = run.find(']');
      std::string_view rest = close == std::string_view::npos ? "" : run.substr(close + 1);
      // A bracketed form is "[addr]" or "[addr]:port" with a port of digits only. The text between
      // the brackets is what gets parsed.
      ok = close != std::string_view::npos &&
           (rest.empty() ||
            (rest.size() >= 2 && rest.front() == ':' &&
             rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos));
      if (ok) core = run.substr(1, close - 1);
    }
    in6_addr a;
    // Requiring two colons rules out "12:30", and inet_pton rejects "12:30:45". A run followed by
    // a letter, digit or '_' is part of a longer word and is kept.
    ok = ok && std::count(core.begin(), core.end(), ':') >= 2 &&
         inet_pton(AF_INET6, std::string(core).c_str(), &a) == 1 && (j == s.size() || !word(s[j]));
    // A rejected run is copied whole and i jumps past it, so its inner characters are not tried
    // again.
    out.append(ok ? std::string_view("***") : run);
    out.append(tail);
    i = j;
  }
  return out;
}

}  // namespace

Error FormatError(std::string msg) {
  Error e(std::move(msg));
  e.WithKind(std::string(kFormatKind));
  return e;
}

Error HTTPError(int code) {
  Error e(fmt::format("Подписка вернула HTTP {}", code));
  e.WithKind(std::string(kHTTPKind)).WithStatus(code);
  return e;
}

Error NetError(const Error& err) {
  Error e = Error::WrapMsg(err.message(), err);
  e.WithKind(std::string(kNetKind));
  return e;
}

int HTTPCode(const Error& err) {
  const Error* h = err.Find(kHTTPKind);
  return h ? h->status() : 0;
}

// 408 and 429 are left out, so a timed-out or throttled request does not count as a final refusal.
bool isClientError(int code) { return code >= 400 && code <= 499 && code != 408 && code != 429; }

// Refused by the allowlist (a redirect to a host off the list): no other address, attempt or
// cache may answer for it.
static bool Refused(const Error& err) { return err.code() == "forbidden"; }

// For example, 404 is fatal while 429 and 503 are not. A format error is fatal even when no HTTP
// status is present.
bool isFatal(const Error& err) {
  if (Holds(err, kFormatKind) || Refused(err)) return true;
  const Error* h = err.Find(kHTTPKind);
  return h != nullptr && isClientError(h->status());
}

bool WorthAnotherAddress(const Error& err) { return !isFatal(err); }

// Unlike isFatal, a format error still allows the cached copy. Only a refusal or a final 4xx
// forbids it.
bool allowCacheFallback(const Error& err) {
  if (Refused(err)) return false;
  const Error* h = err.Find(kHTTPKind);
  return !(h != nullptr && isClientError(h->status()));
}

bool IsNetworkError(const Error& err) {
  // An HTTP status decides on its own: 5xx, 408 and 429 count, and any other code does not,
  // whatever else the chain holds.
  if (const Error* h = err.Find(kHTTPKind)) {
    int c = h->status();
    return c >= 500 || c == 408 || c == 429;
  }
  // This check comes before the net-kind and timeout checks. So a format error, a not-exist kind
  // or ENOENT rules out a network error even when those are also present.
  if (Holds(err, kFormatKind) || Holds(err, ne::kNotExist) || ne::HasErrno(err, ENOENT)) {
    return false;
  }
  if (Holds(err, kNetKind) || HoldsTimeoutCarrier(err)) return true;
  if (HoldsTLSFailure(err)) return true;
  if (HoldsAny(err, {ne::kEOF, ne::kUnexpectedEOF, ne::kDeadline})) return true;
  for (int n : {ECONNREFUSED, ECONNRESET, ENETUNREACH, EHOSTUNREACH, ETIMEDOUT}) {
    if (ne::HasErrno(err, n)) return true;
  }
  return false;
}

std::string PublicMessage(const Error& err) {
  // The order sets the priority: HTTP and format messages first, then a DNS failure, then a
  // timeout. After those come refused, unreachable, reset and TLS, matched by errno, by kind or by
  // words in the lowercased top-level message.
  if (const Error* h = err.Find(kHTTPKind)) return ScrubAddresses(h->message());
  if (const Error* f = err.Find(kFormatKind)) return ScrubAddresses(f->message());
  if (const Error* d = err.Find(ne::kDNS)) {
    return d->status() == 1 ? "DNS: connection timed out" : "DNS: unable to resolve host";
  }
  if (ne::FirstTimeoutFlagSet(err) || Holds(err, ne::kDeadline) || ne::HasErrno(err, ETIMEDOUT)) {
    return "Connection timed out";
  }
  const std::string t = AsciiLower(err.message());
  if (ne::HasErrno(err, ECONNREFUSED) || t.find("refused") != std::string::npos) {
    return "Failed to connect: connection refused";
  }
  if (ne::HasErrno(err, ENETUNREACH) || ne::HasErrno(err, EHOSTUNREACH) ||
      t.find("unreachable") != std::string::npos) {
    return "Network is unreachable";
  }
  if (ne::HasErrno(err, ECONNRESET) || t.find("reset") != std::string::npos) {
    return "Network error: connection reset";
  }
  if (HoldsTLSFailure(err) || t.find("tls:") != std::string::npos ||
      t.find("x509:") != std::string::npos) {
    return "Network error: secure connection failed";
  }
  if (HoldsDialOp(err)) return "Failed to connect";
  // A non-network error shows its own message with addresses scrubbed, and an unmatched network
  // error gets the generic text.
  if (!IsNetworkError(err)) return ScrubAddresses(err.message());
  return "Network error";
}

bool isFatal(const Status& st) { return !st.ok() && isFatal(st.error()); }
bool WorthAnotherAddress(const Status& st) { return !isFatal(st); }
bool allowCacheFallback(const Status& st) { return st.ok() || allowCacheFallback(st.error()); }
bool IsNetworkError(const Status& st) { return !st.ok() && IsNetworkError(st.error()); }
std::string PublicMessage(const Status& st) {
  return st.ok() ? "Network error" : PublicMessage(st.error());
}

std::string CoreRefusalMessage(const Error& err) {
  // Only the innermost cause's message is read.
  const Error* inner = &err;
  while (inner->cause() != nullptr) inner = inner->cause();
  const std::string& m = inner->message();
  // The core names the member first ("dns.servers[0]: ..."), which reads as an address once
  // scrubbed.
  std::string path, what = m;
  // Splits at the first ": " into a member path and a text. For example, `dns.servers[0]:
  // unsupported DNS server "x"` yields the name x, which is scrubbed, and the path is dropped.
  if (size_t c = m.find(": "); c != std::string::npos) {
    path = m.substr(0, c);
    what = m.substr(c + 2);
  }
  static const std::string kDNS = "unsupported DNS server ";
  if (what.rfind(kDNS, 0) == 0) {
    std::string name = what.substr(kDNS.size());
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    return "Ядро не поддерживает DNS-сервер \"" + ScrubAddresses(name) + "\" из конфига сервера";
  }
  // A path with no '.' or '[' names a top-level section, which is shown unscrubbed, as in "foo: is
  // not supported by this core".
  if (what == "is not supported by this core" && !path.empty() &&
      path.find_first_of(".[") == std::string::npos) {
    return "Ядро не поддерживает раздел \"" + path + "\" конфига сервера";
  }
  return "Ядро не принимает конфиг сервера: " + ScrubAddresses(what);
}

std::string ScrubAddresses(std::string_view text) {
  if (text.empty()) return std::string(text);
  const Patterns& p = P();
  std::string s(text);
  // URLs are replaced first, so a host inside one goes with the rest of the URL. IPv4 with an
  // optional port comes next, then IPv6, then names.
  re2::RE2::GlobalReplace(&s, p.url, "***");
  re2::RE2::GlobalReplace(&s, p.ipv4_any, "***");
  s = ScrubIPv6(s);

  std::string out;
  out.reserve(s.size());
  const std::string_view all(s);
  size_t cut = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos < all.size() &&
         p.domain_any.Match(all, pos, all.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - all.data());
    size_t end = start + m.size();
    pos = end > start ? end : start + 1;
    // A match that starts inside a longer token, right after a letter, digit, '_', '.' or '-', is
    // left alone.
    if (start > 0) {
      char b = all[start - 1];
      if (IsAlnum(b) || b == '_' || b == '.' || b == '-') continue;
    }
    size_t stop = 0;
    // Shrinks from the match end to the longest prefix that ends on a boundary and is a whole
    // name. Since '(' is not a boundary, a name directly followed by a call's parenthesis is
    // shortened or kept.
    for (size_t i = end; i > start; --i) {
      bool boundary =
          i == all.size() || !(IsAlnum(all[i]) || all[i] == '_' || all[i] == '(' || all[i] == '-');
      if (boundary && WholeDomainPrefix(all, start, i)) {
        stop = i;
        break;
      }
    }
    if (stop == 0) continue;
    out.append(all.substr(cut, start - cut));
    std::string_view name = all.substr(start, stop - start);
    std::string_view ext = name.substr(name.rfind('.') + 1);
    // File names whose last part is a kept extension, such as "config.json", stay readable.
    if (IsKeptExtension(ext)) {
      out.append(name);
    } else {
      out.append("***");
    }
    cut = stop;
    if (pos < stop) pos = stop;
  }
  out.append(all.substr(cut));
  return out;
}

std::string URLHost(std::string_view url) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!url.empty() && blank(url.front())) url.remove_prefix(1);
  while (!url.empty() && blank(url.back())) url.remove_suffix(1);
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority()) return "?";
  if (!WholeAuthority(*parsed)) {
    // Name what a downloader would contact: the whole text up to the path.
    std::string_view rest = url.substr(url.find("//") + 2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Drops any user information up to the last '@', so credentials are not named.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return rest.empty() ? "?" : std::string(rest);
  }
  std::string host = parsed->host_address();
  return host.empty() ? "?" : host;
}

bool HasSchemePrefix(std::string_view s) { return re2::RE2::PartialMatch(s, P().scheme); }
// The anchored patterns make PartialMatch a whole-string test, and IsIPv6Like expects lowercase
// input.
bool IsIPv4Literal(std::string_view s) { return re2::RE2::PartialMatch(s, P().ipv4_whole); }
bool IsIPv6Like(std::string_view s) { return re2::RE2::PartialMatch(s, P().ipv6_whole); }

bool IsKeptExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 11> kKept = {
      "dat", "yml", "yaml", "json", "log", "so", "txt", "conf", "dll", "exe", "go"};
  for (auto k : kKept) {
    if (ext == k) return true;
  }
  return false;
}

}  // namespace orv::xconf
