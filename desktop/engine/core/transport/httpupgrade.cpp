/*
 * Runs the client side of an HTTP/1.1 upgrade handshake. UpgradeRequest builds the request text.
 * Upgrade writes it, feeds the growing reply into ParseResponseHead until a whole head is there,
 * then requires status 101 and the websocket and upgrade tokens, checked through HasToken. Bytes
 * read past the head are put back in front of the stream by a PrefixStream, so data the server
 * sent in the same segment is not lost. HttpUpgradeClient is the httpupgrade transport built on
 * this, and it returns only the stream.
 */
#include "core/transport/httpupgrade.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/transport/user_agent.h"

namespace orv::core {

namespace {

// Case-insensitive match of one comma-separated item, e.g. "keep-alive, Upgrade" holds "upgrade".
// Only the list is lowered, so token must already be lower case. An empty list gives one empty
// item, which matches no non-empty token.
bool HasToken(const std::string& list, std::string_view token) {
  std::string l = AsciiLower(list);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t c = l.find(',', pos);
    if (TrimSpace(std::string_view(l).substr(
            pos, c == std::string::npos ? std::string::npos : c - pos)) == token)
      return true;
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return false;
}

// Bound on the head including its CRLF CRLF. A reply that grows past this without the end marker
// is refused instead of being buffered without end.
constexpr size_t kMaxHead = 16 * 1024;

}  // namespace

HeadParse ParseResponseHead(std::string_view in, HttpHead* head, size_t* used) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos)
    return in.size() > kMaxHead ? HeadParse::kBad : HeadParse::kNeedMore;
  if (end + 4 > kMaxHead) return HeadParse::kBad;
  // text keeps the CRLF of the last header line, so every line, the last included, ends in CRLF
  // for the loop below.
  std::string_view text = in.substr(0, end + 2);
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') return HeadParse::kBad;
  // The status code sits at bytes 9 to 11, right after "HTTP/1.x ".
  std::string_view code = line.substr(9, 3);
  if (code.find_first_not_of("0123456789") != std::string_view::npos) return HeadParse::kBad;
  // A reason phrase, when present, must follow one space: "HTTP/1.1 1012" is refused.
  if (line.size() > 12 && line[12] != ' ') return HeadParse::kBad;
  // For example, "101" gives 1*100 + 0*10 + 1 = 101.
  head->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  head->headers.clear();
  size_t pos = eol + 2;
  while (pos < text.size()) {
    size_t e = text.find("\r\n", pos);
    std::string_view h = text.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadParse::kBad;
    std::string name = AsciiLower(h.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return HeadParse::kBad;
    std::string value(TrimSpace(h.substr(colon + 1)));
    // Repeated names are joined with ", ": two Connection lines "keep-alive" and "Upgrade" become
    // "keep-alive, Upgrade", which HasToken still searches item by item.
    auto [it, fresh] = head->headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  *used = end + 4;
  return HeadParse::kOk;
}

std::string UpgradeRequest(const StreamConfig& c, const std::string& host, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string r = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n", path, host);
  for (const auto& [k, v] : extra) r += fmt::format("{}: {}\r\n", k, v);
  bool has_agent = false;
  for (const auto& [k, v] : c.headers) {
    r += fmt::format("{}: {}\r\n", k, v);
    // Only the first letter's case is ignored here: "user-Agent" counts, "USER-AGENT" does not.
    if (k.size() == 10 && (k[0] == 'u' || k[0] == 'U') && k.substr(1) == "ser-Agent")
      has_agent = true;
  }
  // The default from ShapeUserAgent is added only when the configured headers gave no User-Agent.
  if (!has_agent) r += "User-Agent: " + ShapeUserAgent(c) + "\r\n";
  r += "\r\n";
  return r;
}

asio::awaitable<Result<std::pair<StreamPtr, HttpHead>>> Upgrade(StreamPtr s, std::string request) {
  error_code ec;
  co_await s->WriteAll(asio::buffer(request), ec);
  if (ec) co_return Errorf("upgrade: write: {}", ec.message());
  std::string got;
  std::vector<char> buf(4096);
  // Each round parses the whole buffer again from its start, so a head split across reads is
  // handled once its last piece arrives.
  for (;;) {
    size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
    if (ec) co_return Errorf("upgrade: no answer: {}", ec.message());
    got.append(buf.data(), n);
    HttpHead head;
    size_t used = 0;
    HeadParse p = ParseResponseHead(got, &head, &used);
    if (p == HeadParse::kBad) co_return Error("upgrade: malformed answer");
    if (p == HeadParse::kNeedMore) continue;
    // Any status but 101 is an error, a 200 included.
    if (head.status != 101) co_return Errorf("upgrade: the server answered {}", head.status);
    // operator[] on an absent header inserts an empty value, which holds neither token, so a
    // missing header fails the check.
    if (!HasToken(head.headers["upgrade"], "websocket") ||
        !HasToken(head.headers["connection"], "upgrade"))
      co_return Error("upgrade: the answer does not switch to the asked protocol");
    StreamPtr out = s;
    // If the server sent the head and then two payload bytes in one read, those two bytes become
    // the prefix that the returned stream yields first.
    if (used < got.size())
      out = std::make_shared<PrefixStream>(
          std::vector<uint8_t>(got.begin() + long(used), got.end()), s);
    co_return std::make_pair(out, head);
  }
}

asio::awaitable<Result<StreamPtr>> HttpUpgradeClient(StreamPtr s, const StreamConfig& c,
                                                     const std::string& host) {
  // The path comes from the config and no extra headers are added, so the request carries only the
  // base headers and the User-Agent.
  auto r = co_await Upgrade(s, UpgradeRequest(c, host, c.path, {}));
  if (!r.ok()) co_return Error::Wrap("httpupgrade", r.error());
  co_return r->first;
}

}  // namespace orv::core
