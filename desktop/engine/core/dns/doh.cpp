/*
 * Splits a DNS-over-HTTPS URL into host, authority, port and path, and runs one query as an HTTP/2
 * POST on a shared connection. The exchange sends the query as the request body and ends the write
 * side. It then reads the body until end of stream, closing the stream if the time limit runs out
 * first.
 */
#include "core/dns/doh.h"

#include "core/core.h"
#include "core/util.h"

namespace orv::core {

Result<DohUrl> ParseDohUrl(std::string_view url) {
  // Only "://" is looked for. The scheme before it is neither checked nor kept.
  size_t at = url.find("://");
  if (at == std::string_view::npos) return Errorf("not a URL: {}", Quote(url));
  std::string_view rest = url.substr(at + 3);
  size_t slash = rest.find('/');
  DohUrl u;
  u.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos && slash + 1 < rest.size())
    u.path = std::string(rest.substr(slash));
  std::string hp = u.authority;
  if (!hp.empty() && hp[0] == '[') {
    size_t rb = hp.find(']');
    if (rb == std::string::npos) return Errorf("bad host in {}", Quote(url));
    u.host = hp.substr(1, rb - 1);
    hp = hp.substr(rb + 1);
    if (!hp.empty() && hp[0] != ':') return Errorf("bad host in {}", Quote(url));
  } else {
    size_t colon = hp.rfind(':');
    u.host = hp.substr(0, colon);
    hp = colon == std::string::npos ? "" : hp.substr(colon);
  }
  if (!hp.empty()) {
    std::string p = hp.substr(1);
    // The length check runs before stoi, so stoi never sees more than five digits. Port 0 and
    // ports above 65535 are rejected.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) == 0 || std::stoi(p) > 65535)
      return Errorf("bad port in {}", Quote(url));
    u.port = uint16_t(std::stoi(p));
  }
  if (u.host.empty()) return Errorf("no host in {}", Quote(url));
  if (u.path.find_first_of("\r\n ") != std::string::npos)
    return Errorf("bad path in {}", Quote(url));
  return u;
}

asio::awaitable<Result<std::vector<uint8_t>>> DohExchange(
    const h2::ConnectionPtr& c, const DohUrl& u, const std::vector<uint8_t>& query,
    std::chrono::steady_clock::duration limit) {
  h2::Request r;
  r.method = "POST";
  r.scheme = "https";
  r.authority = u.authority;
  r.path = u.path;
  r.headers = {{"content-type", "application/dns-message"},
               {"accept", "application/dns-message"},
               {"content-length", std::to_string(query.size())}};
  auto rs = c->Open(r);
  if (!rs.ok()) co_return rs.error();
  auto s = *rs;
  auto ex = co_await asio::this_coro::executor;
  // When the limit runs out, only this stream is closed. That ends the pending read with an error.
  Deadline dl(ex, limit, [s] { s->Close(); });
  error_code ec;
  co_await s->WriteAll(asio::buffer(query), ec);
  s->ShutdownWrite();
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  // The loop stops once more than 65535 bytes have been read. Without end of stream, that ends in
  // the error branch below.
  while (!ec && out.size() <= 65535) {
    size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
    out.insert(out.end(), buf, buf + n);
  }
  // End of stream is the only successful ending. The stream's own error text is preferred over the
  // socket code.
  if (ec != asio::error::eof) {
    std::string why = s->Error();
    s->Close();
    co_return Error(why.empty() ? ec.message() : why);
  }
  // 12 bytes is the size of a DNS header.
  if (out.size() < 12) co_return Error("no answer in the response");
  co_return out;
}

}  // namespace orv::core
