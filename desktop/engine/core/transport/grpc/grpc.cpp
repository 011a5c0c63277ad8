/*
 * Carries a byte stream inside one gRPC call on an HTTP/2 request stream. Outgoing bytes are cut
 * into chunks, each wrapped as a protobuf message whose field 1 holds the bytes and framed with
 * gRPC's five-byte prefix. Incoming frames are reassembled by Decoder, which keeps partial frames
 * between reads, and GrpcStream hands out their field-1 bytes. MethodPath turns the service name
 * into the request path, Open sends the POST, and when the body ends the call's grpc-status
 * decides between a clean end and a reset.
 */
#include "core/transport/grpc/grpc.h"

#include <cstring>

#include "core/core.h"

namespace orv::core::grpc {

namespace {

// Feed refuses a larger length prefix before waiting for its body, so one bad prefix cannot make
// it buffer up to four gigabytes.
constexpr size_t kMaxMessage = 16 << 20;
constexpr size_t kChunk = 32 * 1024;  // bytes per message on the way out

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Keeps unreserved characters, sub-delimiters, ':' and '@', and percent-encodes everything else in
// uppercase hex; '/' is escaped too, so "a/b" becomes "a%2Fb".
std::string PathEscape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (Unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
        c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@')
      o += char(c);
    else
      o += fmt::format("%{:02X}", c);
  }
  return o;
}

// Base-128, low seven bits first, high bit set on every byte but the last: 300 gives 0xAC 0x02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v | 0x80));
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Advances p past the varint; false if the input ends first or no terminating byte comes within
// ten bytes.
bool GetVarint(std::span<const uint8_t> in, size_t& p, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < in.size(); shift += 7) {
    uint8_t b = in[p++];
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// The bytes fields numbered 1 of one message, appended in order; other fields are skipped.
bool ParseHunk(std::span<const uint8_t> m, std::vector<uint8_t>& out) {
  size_t p = 0;
  while (p < m.size()) {
    uint64_t key, len;
    if (!GetVarint(m, p, key)) return false;
    // The low three bits are the wire type; group types and unknown ones fail the whole message.
    switch (key & 7) {
      case 0:
        if (!GetVarint(m, p, len)) return false;
        break;
      case 1:
        // Compared as a remainder, so p can never be moved past the end.
        if (m.size() - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (m.size() - p < 4) return false;
        p += 4;
        break;
      case 2:
        if (!GetVarint(m, p, len) || len > m.size() - p) return false;
        if ((key >> 3) == 1) out.insert(out.end(), m.begin() + long(p), m.begin() + long(p + len));
        p += len;
        break;
      default:
        return false;
    }
  }
  return true;
}

class GrpcStream : public Stream {
 public:
  explicit GrpcStream(std::shared_ptr<h2::RequestStream> rs) : rs_(std::move(rs)) {}
  ~GrpcStream() override { rs_->Close(); }

  // pending_ is refilled only once fully handed out; a read that completes no hunk (a partial
  // frame, or a message without field 1) loops to read again.
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    while (off_ == pending_.size()) {
      pending_.clear();
      off_ = 0;
      uint8_t buf[16384];
      size_t n = co_await rs_->ReadSome(asio::buffer(buf), ec);
      if (ec == asio::error::eof) {
        co_return Finish(ec);
      }
      if (ec) {
        // A tunnel lost with its connection is not its peer's doing.
        Logf(rs_->LostWithConnection() ? Severity::kWarning : Severity::kInfo, "grpc: {}",
             rs_->Error().empty() ? ec.message() : rs_->Error());
        co_return 0;
      }
      std::string err;
      // A framing error leaves the stream unusable, so it is closed and reported as a reset.
      if (!dec_.Feed(std::span<const uint8_t>(buf, n), pending_, &err)) {
        Logf(Severity::kInfo, "grpc: {}", err);
        rs_->Close();
        ec = asio::error::connection_reset;
        co_return 0;
      }
    }
    size_t n = std::min(b.size(), pending_.size() - off_);
    std::memcpy(b.data(), pending_.data() + off_, n);
    off_ += n;
    ec = {};
    co_return n;
  }

  // Each chunk becomes its own message: 70000 bytes go out as 32768, 32768 and 4464. The loop
  // stops at the first write error and leaves it in ec.
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    const uint8_t* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    ec = {};
    while (left > 0 && !ec) {
      size_t n = std::min(left, kChunk);
      out_.clear();
      AppendMessage(out_, std::span<const uint8_t>(p, n));
      co_await rs_->WriteAll(asio::buffer(out_), ec);
      p += n;
      left -= n;
    }
  }

  void ShutdownWrite() override { rs_->ShutdownWrite(); }
  void Close() override { rs_->Close(); }

 private:
  // The body ended: the call's status decides between a clean end and a failure.
  size_t Finish(error_code& ec) {
    h2::Response r = rs_->Final();
    std::string status = r.Trailer("grpc-status");
    // A trailers-only response carries the status in its headers.
    if (status.empty()) status = r.Header("grpc-status");
    // A frame cut off by the end of the body is a failure even when the status is 0.
    if (!dec_.Idle()) {
      Log(Severity::kInfo, "grpc: the call ended inside a message");
      ec = asio::error::connection_reset;
    } else if (!status.empty() && status != "0") {
      std::string msg = r.Trailer("grpc-message");
      if (msg.empty()) msg = r.Header("grpc-message");
      Logf(Severity::kInfo, "grpc: the server ended the call with status {}{}", status,
           msg.empty() ? "" : ": " + msg);
      ec = asio::error::connection_reset;
    } else {
      ec = asio::error::eof;
    }
    return 0;
  }

  std::shared_ptr<h2::RequestStream> rs_;
  Decoder dec_;
  std::vector<uint8_t> pending_, out_;
  size_t off_ = 0;
};

}  // namespace

// Without a leading '/', the escaped name gets "/Tun" or "/TunMulti": "svc" gives "/svc/Tun". With
// one, the last segment names the method, split at '|' into single and multi: "/pkg.S/One|Many" in
// multi mode gives "/pkg.S/Many". Without a '|', both modes use the whole segment, and the prefix
// is not escaped.
Result<std::string> MethodPath(const std::string& service_name, bool multi) {
  // These characters would break the request path.
  if (service_name.find_first_of("\r\n ") != std::string::npos)
    return Errorf("bad service name {}", Quote(service_name));
  if (service_name.empty() || service_name[0] != '/')
    return "/" + PathEscape(service_name) + (multi ? "/TunMulti" : "/Tun");
  size_t slash = service_name.rfind('/');
  std::string prefix = service_name.substr(0, slash);
  std::string last = service_name.substr(slash + 1);
  size_t bar = last.find('|');
  std::string one = last.substr(0, bar);
  std::string many = bar == std::string::npos ? one : last.substr(bar + 1);
  std::string name = multi ? many : one;
  if (name.empty()) return Errorf("service name {} names no method", Quote(service_name));
  return prefix + "/" + name;
}

// 0x0a is field 1 with wire type 2. The prefix is a zero compression flag and the body's
// big-endian length: three data bytes give 00 00 00 00 05 0a 03 followed by the data.
void AppendMessage(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  std::vector<uint8_t> body;
  body.push_back(0x0a);  // field 1, length-delimited
  PutVarint(body, data.size());
  body.insert(body.end(), data.begin(), data.end());
  uint32_t n = uint32_t(body.size());
  out.push_back(0);  // not compressed
  out.push_back(uint8_t(n >> 24));
  out.push_back(uint8_t(n >> 16));
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.insert(out.end(), body.begin(), body.end());
}

bool Decoder::Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string* err) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  size_t p = 0;
  while (buf_.size() - p >= 5) {
    if (buf_[p] != 0) {
      *err = "a compressed message was not asked for";
      return false;
    }
    size_t n = size_t(buf_[p + 1]) << 24 | size_t(buf_[p + 2]) << 16 | size_t(buf_[p + 3]) << 8 |
               buf_[p + 4];
    if (n > kMaxMessage) {
      *err = fmt::format("a message of {} bytes is too large", n);
      return false;
    }
    // The frame is incomplete; it stays in buf_ until the next call.
    if (buf_.size() - p - 5 < n) break;
    if (!ParseHunk(std::span<const uint8_t>(buf_).subspan(p + 5, n), out)) {
      *err = "a malformed message";
      return false;
    }
    p += 5 + n;
  }
  // Only whole frames are erased, in one step after the loop.
  buf_.erase(buf_.begin(), buf_.begin() + long(p));
  return true;
}

Result<StreamPtr> Open(const h2::ConnectionPtr& c, const Settings& s, const std::string& authority,
                       bool tls) {
  auto path = MethodPath(s.service_name, s.multi_mode);
  if (!path.ok()) return path.error();
  h2::Request req;
  req.method = "POST";
  req.scheme = tls ? "https" : "http";
  // A configured authority overrides the dialled one, and a user-agent header is sent only when
  // the settings name one.
  req.authority = s.authority.empty() ? authority : s.authority;
  req.path = *path;
  req.headers = {{"content-type", "application/grpc"}, {"te", "trailers"}};
  if (!s.user_agent.empty()) req.headers.emplace_back("user-agent", s.user_agent);
  auto rs = c->Open(req);
  if (!rs.ok()) return Error::Wrap("grpc", rs.error());
  return StreamPtr(std::make_shared<GrpcStream>(*rs));
}

}  // namespace orv::core::grpc
