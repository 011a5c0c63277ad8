/*
 * Builds and parses DNS messages with ldns, runs client TLS over memory BIOs on any stream, and
 * provides two resolvers. DnsHostResolver blocks the caller: it sends A and AAAA queries on UDP
 * sockets from a dial callback, adds another socket each second while neither family is answered,
 * retries truncated replies over TCP, and caches addresses per scope and name. DnsClient is the
 * instance's asynchronous client. Exchange and LookupType try the configured servers in order
 * through Ask, which skips servers that failed recently and picks DNS over HTTPS, TCP or UDP. Its
 * queries travel through the instance's dispatcher, except TCP and HTTPS to servers marked local,
 * which are dialed directly.
 */
#include "core/dns/dns.h"

#include <ldns/ldns.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include "core/dns/doh.h"
#include "core/outbound/dial.h"
#include "core/transport/trust.h"
#include "core/util.h"

namespace orv::core {

// ---- messages --------------------------------------------------------------------------

namespace {

// Deleter that releases an ldns packet with ldns_pkt_free when its Pkt goes out of scope.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Rejects wires shorter than the 12-byte DNS header before ldns sees them; on success the returned
// Pkt owns the packet.
Result<Pkt> Decode(const std::vector<uint8_t>& wire) {
  ldns_pkt* p = nullptr;
  if (wire.size() < 12 || ldns_wire2pkt(&p, wire.data(), wire.size()) != LDNS_STATUS_OK || !p)
    return Error("dns: malformed message");
  return Pkt(p);
}

// The buffer ldns allocates is copied into the vector and then released with free.
Result<std::vector<uint8_t>> Encode(const ldns_pkt* p) {
  uint8_t* out = nullptr;
  size_t n = 0;
  if (ldns_pkt2wire(&out, p, &n) != LDNS_STATUS_OK || !out)
    return Error("dns: cannot encode message");
  std::vector<uint8_t> v(out, out + n);
  std::free(out);
  return v;
}

// Renders a name as text without the trailing root dot, so "example.com." becomes "example.com".
// An ldns failure gives an empty string.
std::string NameText(const ldns_rdf* r) {
  char* s = ldns_rdf2str(r);
  if (!s) return "";
  std::string t(s);
  std::free(s);
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

// Rejects empty names and names longer than 253 characters before ldns parses them. The query is
// class IN, asks for recursion (RD), and carries the caller's id so that replies can be matched.
Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::string n(name);
  if (n.empty() || n.size() > 253) return Errorf("dns: bad name {}", Quote(name));
  ldns_rdf* dn = ldns_dname_new_frm_str(n.c_str());
  if (!dn) return Errorf("dns: bad name {}", Quote(name));
  Pkt p(ldns_pkt_query_new(dn, ldns_rr_type(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!p) return Error("dns: cannot build query");
  ldns_pkt_set_id(p.get(), id);
  return Encode(p.get());
}

// Accepts only messages with QR clear and exactly one question.
Result<DnsQuestion> ParseQuery(const std::vector<uint8_t>& wire) {
  auto p = Decode(wire);
  if (!p.ok()) return p.error();
  ldns_rr_list* q = ldns_pkt_question(p->get());
  if (ldns_pkt_qr(p->get()) || !q || ldns_rr_list_rr_count(q) != 1)
    return Error("dns: not a query");
  ldns_rr* rr = ldns_rr_list_rr(q, 0);
  DnsQuestion out;
  out.id = ldns_pkt_id(p->get());
  out.name = NameText(ldns_rr_owner(rr));
  out.qtype = uint16_t(ldns_rr_get_type(rr));
  return out;
}

// Keeps only answer records of the asked type whose first rdata has an address length (4 for A, 16
// for AAAA); other records, such as CNAMEs, are skipped. ttl is the minimum over the kept records,
// so TTLs 300 and 60 give 60. With no kept records it stays 0.
Result<DnsReply> ParseReply(const std::vector<uint8_t>& wire, uint16_t qtype) {
  auto p = Decode(wire);
  if (!p.ok()) return p.error();
  DnsReply r;
  r.id = ldns_pkt_id(p->get());
  r.rcode = ldns_pkt_get_rcode(p->get());
  r.truncated = ldns_pkt_tc(p->get());
  r.ttl = 0;
  bool first = true;
  ldns_rr_list* ans = ldns_pkt_answer(p->get());
  for (size_t i = 0; ans && i < ldns_rr_list_rr_count(ans); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(ans, i);
    if (uint16_t(ldns_rr_get_type(rr)) != qtype || ldns_rr_rd_count(rr) < 1) continue;
    const ldns_rdf* d = ldns_rr_rdf(rr, 0);
    if (qtype == kTypeA && ldns_rdf_size(d) == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 4);
      r.ips.push_back(asio::ip::address_v4(b));
    } else if (qtype == kTypeAAAA && ldns_rdf_size(d) == 16) {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), ldns_rdf_data(d), 16);
      r.ips.push_back(asio::ip::address_v6(b));
    } else {
      continue;
    }
    uint32_t ttl = ldns_rr_ttl(rr);
    r.ttl = first ? ttl : std::min(r.ttl, ttl);
    first = false;
  }
  return r;
}

// Copies the query's id, RD flag and single question, and sets QR and RA. For rcode 0 it adds one
// record per address, owned by the question's name and carrying the given ttl. The record type
// follows each address's family, not the question's type. For a non-zero rcode the address list is
// ignored.
Result<std::vector<uint8_t>> BuildReply(const std::vector<uint8_t>& query,
                                        const std::vector<asio::ip::address>& ips, uint32_t ttl,
                                        int rcode) {
  auto q = Decode(query);
  if (!q.ok()) return q.error();
  ldns_rr_list* qs = ldns_pkt_question(q->get());
  if (!qs || ldns_rr_list_rr_count(qs) != 1) return Error("dns: not a query");
  ldns_rr* question = ldns_rr_list_rr(qs, 0);
  Pkt p(ldns_pkt_new());
  ldns_pkt_set_id(p.get(), ldns_pkt_id(q->get()));
  ldns_pkt_set_qr(p.get(), true);
  ldns_pkt_set_rd(p.get(), ldns_pkt_rd(q->get()));
  ldns_pkt_set_ra(p.get(), true);
  ldns_pkt_set_rcode(p.get(), uint8_t(rcode));
  ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(question));
  if (rcode == 0) {
    for (const auto& ip : ips) {
      ldns_rr* rr = ldns_rr_new();
      ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(question)));
      ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
      ldns_rr_set_ttl(rr, ttl);
      if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        ldns_rr_set_type(rr, LDNS_RR_TYPE_A);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_A, 4, b.data()));
      } else {
        auto b = ip.to_v6().to_bytes();
        ldns_rr_set_type(rr, LDNS_RR_TYPE_AAAA);
        ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_AAAA, 16, b.data()));
      }
      ldns_pkt_push_rr(p.get(), LDNS_SECTION_ANSWER, rr);
    }
  }
  return Encode(p.get());
}

namespace {

// Each thread has its own generator, seeded once, so concurrent resolvers need no lock; the low 16
// bits become the query id.
uint16_t RandomId() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  return uint16_t(rng());
}

}  // namespace

// ---- TLS over a stream ------------------------------------------------------------------

namespace {
// One context per store of roots, made once: the roots are the ones every TLS client of the
// process verifies against, loaded whole before any loop uses them.
SSL_CTX* ClientContext(std::string* err) {
  // Guards made; SharedTrustStore is called before this lock is taken.
  static std::mutex mu;
  // The stores live for the process, so their addresses name them.
  static std::map<X509_STORE*, std::shared_ptr<SSL_CTX>> made;
  std::shared_ptr<X509_STORE> roots = SharedTrustStore(err);
  if (!roots) return nullptr;
  std::lock_guard<std::mutex> l(mu);
  // operator[] inserts an empty pointer the first time a store is seen, and the block below fills
  // it. A failed SSL_CTX_new leaves the entry empty, so the next call retries.
  std::shared_ptr<SSL_CTX>& c = made[roots.get()];
  if (!c) {
    SSL_CTX* n = SSL_CTX_new(TLS_client_method());
    if (!n) {
      *err = "no context";
      return nullptr;
    }
    // set1 takes its own reference on the store. Peers must present a chain to these roots, and
    // protocol versions below TLS 1.2 are refused.
    SSL_CTX_set1_cert_store(n, roots.get());
    SSL_CTX_set_verify(n, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(n, TLS1_2_VERSION);
    // The map's shared_ptr owns the context, and entries are never removed, so the raw pointer
    // returned below stays valid.
    c.reset(n, SSL_CTX_free);
  }
  return c.get();
}
}  // namespace

TlsStream::~TlsStream() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));  // frees both memory buffers
}

// Sends everything the TLS engine has queued in the write BIO to the inner stream, in pieces of up
// to 16 KiB. Returns false at the first write error, with ec set. It is called after every SSL
// call that may produce records.
asio::awaitable<bool> TlsStream::Flush(error_code& ec) {
  BIO* w = static_cast<BIO*>(wbio_);
  char buf[16384];
  int n;
  while ((n = BIO_read(w, buf, sizeof buf)) > 0) {
    co_await inner_->WriteAll(asio::buffer(buf, size_t(n)), ec);
    if (ec) co_return false;
  }
  co_return true;
}

// Empty when no protocol was agreed.
std::string TlsStream::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(ssl_), &p, &n);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : "";
}

// Runs a client handshake through memory BIOs. Each round calls SSL_do_handshake and flushes its
// output; while the engine wants to read, one chunk from inner is fed into the read BIO. Any other
// SSL error ends the handshake, reporting the queued libcrypto error text or "handshake failed".
asio::awaitable<Result<std::shared_ptr<TlsStream>>> TlsStream::Connect(
    StreamPtr inner, std::string host, std::vector<std::string> alpn) {
  std::string err;
  SSL_CTX* ctx = ClientContext(&err);
  if (!ctx) co_return Errorf("tls: no trust roots: {}", err);
  std::shared_ptr<TlsStream> t(new TlsStream);
  t->inner_ = std::move(inner);
  SSL* ssl = SSL_new(ctx);
  t->ssl_ = ssl;
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  t->rbio_ = r;
  t->wbio_ = w;
  // SSL_set_bio hands both BIOs to ssl, which is why the destructor frees only ssl.
  SSL_set_bio(ssl, r, w);
  Address a = Address::Parse(host);
  // SNI is sent only for names. An IP-literal host is instead checked against the certificate's IP
  // entries below.
  if (!a.ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (!alpn.empty()) {
    std::vector<uint8_t> wire;
    for (const auto& p : alpn) {
      // ALPN wire form: each protocol follows its one-byte length, so {"h2", "http/1.1"} becomes 2
      // "h2" 8 "http/1.1".
      wire.push_back(uint8_t(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(ssl, wire.data(), unsigned(wire.size()));
  }
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
  if (a.ip)
    X509_VERIFY_PARAM_set1_ip_asc(vp, host.c_str());
  else
    X509_VERIFY_PARAM_set1_host(vp, host.c_str(), 0);
  SSL_set_connect_state(ssl);
  for (;;) {
    int rc = SSL_do_handshake(ssl);
    error_code ec;
    // The flush comes before the rc check so that the client's last handshake flight is sent even
    // when rc is 1.
    if (!co_await t->Flush(ec)) co_return Errorf("tls: {}", ec.message());
    if (rc == 1) break;
    int e = SSL_get_error(ssl, rc);
    if (e != SSL_ERROR_WANT_READ) {
      unsigned long code = ERR_get_error();
      char msg[256] = "handshake failed";
      if (code) ERR_error_string_n(code, msg, sizeof msg);
      ERR_clear_error();
      co_return Errorf("tls: {}", msg);
    }
    char buf[16384];
    size_t n = co_await t->inner_->ReadSome(asio::buffer(buf), ec);
    if (ec) co_return Errorf("tls: {}", ec.message());
    BIO_write(r, buf, int(n));
  }
  co_return t;
}

// Returns decrypted bytes as soon as SSL_read yields any. A clean TLS close becomes eof, and any
// error other than want-read is reported as connection_reset. On want-read, the read BIO is
// refilled from inner. Each request is capped at 1 GiB so its length fits SSL_read's int.
asio::awaitable<size_t> TlsStream::ReadSome(asio::mutable_buffer b, error_code& ec) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  for (;;) {
    int n = SSL_read(ssl, b.data(), int(std::min<size_t>(b.size(), 1 << 30)));
    if (n > 0) {
      ec = {};
      co_return size_t(n);
    }
    int e = SSL_get_error(ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) {
      ec = asio::error::eof;
      co_return 0;
    }
    if (e != SSL_ERROR_WANT_READ) {
      ec = asio::error::connection_reset;
      co_return 0;
    }
    // SSL_read may have queued records to send, and they go out before waiting for more input.
    if (!co_await Flush(ec)) co_return 0;
    char buf[16384];
    size_t got = co_await inner_->ReadSome(asio::buffer(buf), ec);
    if (ec) co_return 0;
    BIO_write(static_cast<BIO*>(rbio_), buf, int(got));
  }
}

// Encrypts the whole buffer with one SSL_write into the memory BIO, then flushes it. An SSL_write
// failure is reported as broken_pipe.
asio::awaitable<void> TlsStream::WriteAll(asio::const_buffer b, error_code& ec) {
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (b.size() > 0 && SSL_write(ssl, b.data(), int(b.size())) <= 0) {
    ERR_clear_error();
    ec = asio::error::broken_pipe;
    co_return;
  }
  co_await Flush(ec);
}

// ---- blocking resolver for the engine ---------------------------------------------------

namespace {

// Milliseconds left until the deadline: 0 once it has passed, and at most 60000.
int PollMs(std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : int(std::min<int64_t>(left.count(), 60000));
}

// Returns false at the deadline without polling, and also when poll times out or fails. Returns
// true only when the single descriptor is ready.
bool WaitFd(int fd, short ev, std::chrono::steady_clock::time_point until) {
  int ms = PollMs(until);
  if (ms <= 0) return false;
  pollfd p{fd, ev, 0};
  return ::poll(&p, 1, ms) == 1;
}

// One query over a stream socket, each message behind its two-byte length.
Result<std::vector<uint8_t>> TcpAsk(int s, const std::vector<uint8_t>& q,
                                    std::chrono::steady_clock::time_point until) {
  // The length prefix is big-endian; for example, a 300-byte query gets 0x01 0x2C.
  std::vector<uint8_t> msg{uint8_t(q.size() >> 8), uint8_t(q.size())};
  msg.insert(msg.end(), q.begin(), q.end());
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; a short send also counts as a failure.
  if (::send(s, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size()))
    return PosixError("dns: send", errno);
  std::vector<uint8_t> got;
  while (WaitFd(s, POLLIN, until)) {
    uint8_t b[4096];
    ssize_t n = ::recv(s, b, sizeof b, 0);
    if (n <= 0) return Error("dns: the server closed the connection");
    got.insert(got.end(), b, b + n);
    // Finished once the two length bytes and that many further bytes have arrived; any bytes after
    // the message are dropped.
    if (got.size() >= 2 && got.size() >= 2 + size_t(got[0] << 8 | got[1]))
      return std::vector<uint8_t>(got.begin() + 2, got.begin() + 2 + (got[0] << 8 | got[1]));
  }
  return Error("dns: timed out");
}

// cache_ is the only state shared between Lookup calls, and every access to it takes mu_.
class DnsHostResolver : public HostResolver {
 public:
  DnsHostResolver(std::function<Result<int>(std::string_view)> dial,
                  std::function<std::string()> scope)
      : dial_(std::move(dial)), scope_(std::move(scope)) {}

  // IP literals and "localhost" are answered without a query. Other names are lowercased and
  // prefixed with the scope text, so the same name is cached separately under different scopes. A
  // fresh cache entry is returned directly; otherwise Resolve runs within the caller's limit.
  // Answers with ttl 0 are not cached, and others are kept for at most an hour, so ttl 7200 is
  // kept for 3600 seconds.
  Result<std::vector<asio::ip::address>> Lookup(std::string_view host,
                                                std::chrono::milliseconds limit) override {
    Address a = Address::Parse(host);
    if (a.ip) return std::vector<asio::ip::address>{*a.ip};
    if (host == "localhost")
      return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()};
    std::string name(host);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::string key = scope_ ? scope_() + " " + name : name;
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = cache_.find(key);
      if (it != cache_.end() && it->second.expires > now) return it->second.ips;
    }
    uint32_t ttl = 0;
    auto r = Resolve(name, now + limit, &ttl);
    if (!r.ok()) return Errorf("lookup {}: {}", host, r.error().message());
    if (ttl > 0) Keep(key, *r, now + std::min(std::chrono::seconds(ttl), kMaxTtl));
    return r;
  }

 private:
  // A server that has not answered within this long gets company: the query goes to the next
  // server too, and the first good answer from any of them wins.
  static constexpr auto kTry = std::chrono::milliseconds(1000);
  // Resolve dials at most this many sockets.
  static constexpr int kMaxTries = 6;
  static constexpr auto kMaxTtl = std::chrono::seconds(3600);
  // Maximum number of cache entries; Keep evicts one to make room for a new key.
  static constexpr size_t kMaxNames = 256;

  // One question in flight: its type, the random id a reply must echo, the encoded query, and the
  // first reply accepted for it.
  struct Asked {
    uint16_t qtype;
    uint16_t id;
    std::vector<uint8_t> wire;
    std::optional<DnsReply> reply;
  };

  // Builds an A and an AAAA query with separate ids and sends both on every dialed socket. While
  // neither family is answered, a new socket is dialed every kTry, up to kMaxTries. All open
  // sockets are polled together, so a late reply on an earlier socket still counts. The loop ends
  // when both families are answered, the deadline passes, or the tries are used up with no socket
  // open.
  Result<std::vector<asio::ip::address>> Resolve(const std::string& name,
                                                 std::chrono::steady_clock::time_point until,
                                                 uint32_t* ttl) {
    std::vector<Asked> qs;
    for (uint16_t t : {kTypeA, kTypeAAAA}) {
      uint16_t id = RandomId();
      auto q = BuildQuery(id, name, t);
      if (!q.ok()) return q.error();
      qs.push_back(Asked{t, id, std::move(*q), std::nullopt});
    }
    Error last("no answer");
    std::vector<int> fds;
    int tries = 0;
    auto next_try = std::chrono::steady_clock::now();
    auto pending = [&] {
      return std::count_if(qs.begin(), qs.end(), [](const Asked& a) { return !a.reply; });
    };
    while (pending() > 0) {
      auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      // Once one family is answered, the other gets one more round at most.
      if (pending() < long(qs.size())) until = std::min(until, now + kTry);
      // Dials only while no family has been answered. After that, the remaining family waits on
      // the sockets that are already open.
      if (now >= next_try && tries < kMaxTries && pending() == long(qs.size())) {
        ++tries;
        next_try = now + kTry;
        auto fd = dial_("udp");
        if (!fd.ok()) {
          last = fd.error();
          next_try = now;  // nothing to wait for on this one
          continue;
        }
        bool sent = true;
        for (const Asked& q : qs)
          sent = sent &&
                 ::send(*fd, q.wire.data(), q.wire.size(), MSG_NOSIGNAL) == ssize_t(q.wire.size());
        if (!sent) {
          last = PosixError("send", errno);
          ::close(*fd);
          next_try = now;
          continue;
        }
        fds.push_back(*fd);
      }
      // Every dial so far has failed, so the loop retries at once until the tries are used up.
      if (fds.empty()) {
        if (tries >= kMaxTries) break;
        continue;
      }
      // Wakes at the next dial time only if another dial can still happen; otherwise it waits
      // until the deadline.
      bool more = tries < kMaxTries && pending() == long(qs.size());
      auto wake = more ? std::min(next_try, until) : until;
      std::vector<pollfd> ps;
      for (int fd : fds) ps.push_back(pollfd{fd, POLLIN, 0});
      // The timeout is at least 1 ms, so a dial time that is already due does not turn into a loop
      // of zero-timeout polls.
      int n = ::poll(ps.data(), ps.size(), std::max(1, PollMs(wake)));
      if (n <= 0) continue;
      for (size_t i = 0; i < ps.size(); ++i) {
        if (!(ps[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        if (!Receive(ps[i].fd, qs, until, &last)) {
          // Refused or a server failure: that server is done, the next one is asked now.
          ::close(ps[i].fd);
          fds.erase(std::find(fds.begin(), fds.end(), ps[i].fd));
          next_try = std::chrono::steady_clock::now();
          // Leaves the scan so that the next pass can dial a replacement at once; other ready
          // sockets are read on that pass.
          break;
        }
      }
    }
    for (int fd : fds) ::close(fd);
    std::vector<asio::ip::address> out;
    bool answered = false, missing = false;
    // Merges the families, A before AAAA. ttl is the smallest among families that returned
    // addresses, so A at 300 and AAAA at 60 give 60.
    for (const Asked& q : qs) {
      if (!q.reply) continue;
      answered = true;
      if (q.reply->rcode == 3) missing = true;
      if (q.reply->ips.empty()) continue;
      *ttl = out.empty() ? q.reply->ttl : std::min(*ttl, q.reply->ttl);
      out.insert(out.end(), q.reply->ips.begin(), q.reply->ips.end());
    }
    if (!out.empty()) return out;
    *ttl = 0;
    // Without addresses, an NXDOMAIN (rcode 3) in either family means "no such host". If a family
    // was answered but empty, the result gets the kNoAddress kind. With no answer at all, the last
    // dial, send or receive error is returned.
    if (missing) return Error("no such host");
    if (answered) return Error("dns: no address").WithKind(kNoAddress);
    return last;
  }

  // Reads what one server sent. False when that server will not answer (refused, or an answer
  // code other than success or no such name).
  bool Receive(int fd, std::vector<Asked>& qs, std::chrono::steady_clock::time_point until,
               Error* last) {
    // Room for any UDP payload.
    std::vector<uint8_t> buf(65535);
    // MSG_DONTWAIT because poll may report an error or hangup with no data to read.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      // Nothing to read after all; this does not count as a server failure.
      if (errno == EAGAIN || errno == EINTR) return true;
      *last = PosixError("recv", errno);
      return false;
    }
    // Shorter than a header: ignored, and the server still counts as alive.
    if (n < 12) return true;
    buf.resize(size_t(n));
    // The id in the first two bytes selects the question. Replies with an unknown id, or for a
    // question already answered, are ignored.
    uint16_t id = uint16_t(buf[0] << 8 | buf[1]);
    for (Asked& q : qs) {
      if (q.id != id || q.reply) continue;
      auto rep = ParseReply(buf, q.qtype);
      if (!rep.ok()) return true;  // not an answer to this query; keep listening
      // A truncated UDP reply is asked again over a stream from dial_("tcp"), within the same
      // deadline.
      if (rep->truncated) rep = OverTcp(q, until);
      if (!rep.ok()) {
        *last = rep.error();
        return false;
      }
      // NXDOMAIN (3) is accepted as a final answer. Any other non-zero code, such as SERVFAIL (2)
      // or REFUSED (5), marks this server as done.
      if (rep->rcode != 0 && rep->rcode != 3) {
        *last = Errorf("dns: server answered code {}", rep->rcode);
        return false;
      }
      q.reply = *rep;
      return true;
    }
    return true;
  }

  // Sends the same query bytes, and so the same id, on a fresh stream, and rejects a reply that
  // carries a different id.
  Result<DnsReply> OverTcp(const Asked& q, std::chrono::steady_clock::time_point until) {
    auto fd = dial_("tcp");
    if (!fd.ok()) return fd.error();
    auto r = TcpAsk(*fd, q.wire, until);
    ::close(*fd);
    if (!r.ok()) return r.error();
    auto rep = ParseReply(*r, q.qtype);
    if (rep.ok() && rep->id != q.id) return Error("dns: mismatched answer");
    return rep;
  }

  // When the cache is full and key is new, expired entries are dropped first, and then, if still
  // full, the entry that expires soonest. Replacing an existing key never evicts anything.
  void Keep(const std::string& key, const std::vector<asio::ip::address>& ips,
            std::chrono::steady_clock::time_point expires) {
    std::lock_guard<std::mutex> l(mu_);
    if (cache_.size() >= kMaxNames && !cache_.count(key)) {
      auto now = std::chrono::steady_clock::now();
      for (auto it = cache_.begin(); it != cache_.end();)
        it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
      if (cache_.size() >= kMaxNames)
        cache_.erase(std::min_element(
            cache_.begin(), cache_.end(),
            [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
    }
    cache_[key] = Entry{ips, expires};
  }

  // Cached addresses and the steady-clock time at which they stop being served.
  struct Entry {
    std::vector<asio::ip::address> ips;
    std::chrono::steady_clock::time_point expires;
  };
  std::function<Result<int>(std::string_view)> dial_;
  // May be empty, in which case Lookup keys the cache by name alone.
  std::function<std::string()> scope_;
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

}  // namespace

// Unscoped: all lookups share one cache keyed by name.
std::shared_ptr<HostResolver> NewDnsHostResolver(
    std::function<Result<int>(std::string_view network)> dial) {
  return std::make_shared<DnsHostResolver>(std::move(dial), nullptr);
}

// scope is called on every lookup, so its result may change between calls.
std::shared_ptr<HostResolver> NewScopedDnsHostResolver(
    std::function<Result<int>(std::string_view network)> dial, std::function<std::string()> scope) {
  return std::make_shared<DnsHostResolver>(std::move(dial), std::move(scope));
}

// ---- the instance's DNS client ----------------------------------------------------------

DnsClient::DnsClient(Instance* inst, DnsConfig c) : inst_(inst), c_(std::move(c)) {
  // With no servers configured, the client falls back to "localhost" port 53, which Ask, AskServer
  // and LookupType treat as the system resolver.
  if (c_.servers.empty()) c_.servers.push_back(DnsServerConfig{"localhost", 53});
}

// Session for the client's own queries: named "dns", tagged with the configured tag, not
// spliceable, and with one empty outbound slot.
SessionPtr DnsClient::NewSession() {
  auto s = std::make_shared<Session>();
  s->inbound.name = "dns";
  s->inbound.tag = c_.tag;
  s->inbound.can_splice = false;
  s->outbounds.push_back({});
  return s;
}

namespace {

// One query over datagrams: the first answer carrying its id.
asio::awaitable<Result<std::vector<uint8_t>>> UdpExchange(PacketStream& ps, const Destination& d,
                                                          const std::vector<uint8_t>& query) {
  error_code ec;
  Packet p{d, query};
  co_await ps.Write(p, ec);
  while (!ec) {
    if (!co_await ps.Read(p, ec)) break;
    // Matches on the two id bytes only. Datagrams with other ids are skipped, and reading
    // continues until one matches or the stream fails or closes.
    if (p.data.size() >= 2 && p.data[0] == query[0] && p.data[1] == query[1]) co_return p.data;
  }
  co_return Errorf("dns: {} did not answer", d.HostPort());
}

// One query over a stream, each message behind its two-byte length.
asio::awaitable<Result<std::vector<uint8_t>>> TcpExchange(Stream& st,
                                                          const std::vector<uint8_t>& query) {
  // Uses the same two-byte big-endian framing as TcpAsk, and reads exactly the announced number of
  // bytes.
  std::vector<uint8_t> msg{uint8_t(query.size() >> 8), uint8_t(query.size())};
  msg.insert(msg.end(), query.begin(), query.end());
  error_code ec;
  co_await st.WriteAll(asio::buffer(msg), ec);
  uint8_t len[2];
  if (!ec) co_await ReadFull(st, asio::buffer(len), ec);
  std::vector<uint8_t> out(size_t(len[0] << 8 | len[1]));
  if (!ec) co_await ReadFull(st, asio::buffer(out), ec);
  if (ec) co_return Errorf("dns: {}", ec.message());
  co_return out;
}

}  // namespace

// Hands the far end of a pipe to the dispatcher as a new dns session on its own strand. The
// coroutine holds the instance through shared_from_this while it dispatches.
void DnsClient::Route(const Destination& d, std::variant<StreamPtr, PacketStreamPtr> far) {
  Dispatcher* disp = inst_->GetDispatcher();
  SessionPtr sess = NewSession();
  Spawn(NewStrand(),
        [keep = inst_->shared_from_this(), disp, sess, d, far]() -> asio::awaitable<void> {
          if (auto* st = std::get_if<StreamPtr>(&far))
            co_await disp->Dispatch(sess, d, *st);
          else
            co_await disp->DispatchPacket(sess, d, std::get<PacketStreamPtr>(far));
        });
}

// A local server is dialed directly with default socket options, strategy "AsIs" and the client's
// timeout. For any other server, the far end of a pipe is dispatched and the near end is returned
// at once.
asio::awaitable<Result<StreamPtr>> DnsClient::OpenStream(const DnsServerConfig& s,
                                                         const Destination& d) {
  if (s.local) {
    // Around the tunnel: a socket of our own, which the socket-control hooks bind to the
    // physical interface.
    SockoptConfig so;
    std::string strategy = "AsIs";
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kTimeout);
    auto t = co_await DialTcp(inst_, d, so, strategy, limit);
    if (!t.ok()) co_return t.error();
    co_return StreamPtr(*t);
  }
  auto [mine, theirs] = MakePipe(co_await asio::this_coro::executor);
  Route(d, theirs);
  co_return mine;
}

PacketStreamPtr DnsClient::OpenPackets(asio::any_io_executor ex, const Destination& d) {
  auto [mine, theirs] = MakePacketPipe(ex);
  Route(d, theirs);
  return mine;
}

asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::AskUdp(const DnsServerConfig& s,
                                                                const std::vector<uint8_t>& query) {
  auto ex = co_await asio::this_coro::executor;
  // UDP ignores s.local: its packets always go through the dispatcher.
  Destination d{Network::kUdp, Address::Parse(s.address), s.port};
  PacketStreamPtr mine = OpenPackets(ex, d);
  // Closing the stream when kTimeout passes is what bounds the wait inside UdpExchange.
  Deadline dl(ex, kTimeout, [mine] { mine->Close(); });
  auto r = co_await UdpExchange(*mine, d, query);
  mine->Close();
  co_return r;
}

asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::AskTcp(const DnsServerConfig& s,
                                                                const std::vector<uint8_t>& query) {
  auto ex = co_await asio::this_coro::executor;
  Destination d{Network::kTcp, Address::Parse(s.address), s.port};
  auto st = co_await OpenStream(s, d);
  if (!st.ok()) co_return Errorf("dns: {}: {}", d.HostPort(), st.error().message());
  StreamPtr mine = *st;
  Deadline dl(ex, kTimeout, [mine] { mine->Close(); });
  auto r = co_await TcpExchange(*mine, query);
  mine->Close();
  co_return r;
}

namespace {

// The exchange on a server that did not agree to HTTP/2: one request, then the end.
asio::awaitable<Result<std::vector<uint8_t>>> Http1Exchange(Stream& tls, const DohUrl& u,
                                                            const std::vector<uint8_t>& query) {
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/dns-message\r\nAccept: "
      "application/dns-message\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      u.path, u.authority, query.size());
  req.append(query.begin(), query.end());
  error_code ec;
  co_await tls.WriteAll(asio::buffer(req), ec);
  std::string resp;
  char buf[8192];
  size_t want = std::string::npos;
  size_t body_at = std::string::npos;
  // Reads until the announced body is complete, the stream errors or closes, or 70000 bytes have
  // arrived.
  while (!ec && resp.size() < 70000) {
    size_t n = co_await tls.ReadSome(asio::buffer(buf), ec);
    resp.append(buf, n);
    if (body_at == std::string::npos) {
      size_t e = resp.find("\r\n\r\n");
      if (e != std::string::npos) {
        body_at = e + 4;
        std::string head = resp.substr(0, e);
        // The head is lowercased so that the status text and header names match regardless of
        // case.
        for (auto& c : head) c = char(std::tolower(c));
        // Any status other than 200 returns the status line as the error, for example "HTTP/1.1
        // 404 Not Found".
        if (head.rfind("http/1.1 200", 0) != 0 && head.rfind("http/1.0 200", 0) != 0)
          co_return Error(resp.substr(0, resp.find("\r\n")));
        size_t cl = head.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:"; atol skips the spaces after the colon.
        if (cl != std::string::npos) want = size_t(std::atol(head.c_str() + cl + 17));
      }
    }
    if (body_at != std::string::npos && want != std::string::npos && resp.size() >= body_at + want)
      break;
  }
  if (body_at == std::string::npos || resp.size() <= body_at) co_return Error("no answer");
  // Without a Content-Length, the body is whatever arrived before reading stopped.
  std::string body = resp.substr(body_at, want == std::string::npos ? std::string::npos : want);
  co_return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace

// Moves the connections out under the lock and closes them after releasing it, so no Close runs
// while h2_mu_ is held.
DnsClient::~DnsClient() {
  std::map<std::string, h2::ConnectionPtr> conns;
  {
    std::lock_guard<std::mutex> l(h2_mu_);
    conns.swap(h2_);
  }
  for (auto& [k, c] : conns) c->Close();
}

// Reuses a usable HTTP/2 connection for the server, keyed separately for local servers. Otherwise
// it connects with TLS, offering h2 and http/1.1. A server that picks HTTP/1.1 gets one request on
// a connection that is then closed. An h2 connection is started, tracked by the instance so the
// instance can close it, and kept in h2_ for later queries.
asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::AskDoh(const DnsServerConfig& s,
                                                                const std::vector<uint8_t>& query) {
  auto u = ParseDohUrl(s.address);
  if (!u.ok()) co_return Errorf("dns: {}", u.error().message());
  auto ex = co_await asio::this_coro::executor;
  std::string key = (s.local ? "local " : "") + s.address;
  h2::ConnectionPtr conn;
  {
    std::lock_guard<std::mutex> l(h2_mu_);
    auto it = h2_.find(key);
    if (it != h2_.end() && it->second->Usable()) conn = it->second;
  }
  if (!conn) {
    Destination d{Network::kTcp, Address::Parse(u->host), u->port};
    auto st = co_await OpenStream(s, d);
    if (!st.ok()) co_return Errorf("dns: {}: {}", s.address, st.error().message());
    StreamPtr mine = *st;
    Deadline dl(ex, kTimeout, [mine] { mine->Close(); });
    std::vector<std::string> alpn = {"h2", "http/1.1"};
    auto tls = co_await TlsStream::Connect(mine, u->host, alpn);
    if (!tls.ok()) {
      mine->Close();
      co_return Errorf("dns: {}: {}", s.address, tls.error().message());
    }
    if ((*tls)->Alpn() != "h2") {
      auto r = co_await Http1Exchange(**tls, *u, query);
      mine->Close();
      if (!r.ok()) co_return Errorf("dns: {}: {}", s.address, r.error().message());
      co_return r;
    }
    // The deadline covered only dialing and the handshake; the kept connection has to outlive it.
    dl.Cancel();
    std::weak_ptr<Instance> weak = inst_->weak_from_this();
    // The close callback is created before Track returns the tracking id, so the id is shared
    // through an atomic that the callback reads when it runs.
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    conn = h2::Connection::Start(*tls, std::chrono::seconds(30), [weak, id] {
      if (auto i = weak.lock()) i->Untrack(id->load());
    });
    id->store(inst_->Track([conn] { conn->Close(); }));
    std::lock_guard<std::mutex> l(h2_mu_);
    // A concurrent query may already have stored a connection for this key; this one replaces it
    // in the map.
    h2_[key] = conn;
  }
  auto r = co_await DohExchange(conn, *u, query, kTimeout);
  if (!r.ok()) co_return Errorf("dns: {}: {}", s.address, r.error().message());
  co_return r;
}

asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::Ask(const DnsServerConfig& s,
                                                             const std::vector<uint8_t>& query) {
  // Failures are remembered separately for each combination of address, port, tcp flag and local
  // flag.
  std::string key = fmt::format("{} {} {} {}", s.address, s.port, s.tcp, s.local);
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = failed_.find(key);
    // Within kRememberFailure of a failure, the server is skipped without asking it. An expired
    // mark is removed.
    if (it != failed_.end() && it->second > now)
      co_return Errorf("dns: {} failed moments ago", s.address);
    if (it != failed_.end()) failed_.erase(it);
  }
  auto r = co_await AskServer(s, query);
  // The local resolver is never marked as failed.
  if (!r.ok() && s.address != "localhost") {
    // Every query of the next few seconds would wait for the same failure.
    std::lock_guard<std::mutex> l(mu_);
    failed_[key] = std::chrono::steady_clock::now() + kRememberFailure;
  }
  co_return r;
}

asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::AskServer(
    const DnsServerConfig& s, const std::vector<uint8_t>& query) {
  if (s.address.rfind("https://", 0) == 0) co_return co_await AskDoh(s, query);
  if (s.tcp) co_return co_await AskTcp(s, query);
  // The local resolver cannot pass raw messages, so Exchange moves on to the next server.
  if (s.address == "localhost") co_return Error("dns: the local resolver only answers addresses");
  auto r = co_await AskUdp(s, query);
  // Byte 2 holds the QR, opcode, AA, TC and RD bits, and 0x02 is TC. A truncated UDP reply is
  // therefore asked again over TCP.
  if (r.ok() && r->size() >= 3 && ((*r)[2] & 0x02)) r = co_await AskTcp(s, query);  // truncated
  co_return r;
}

// Returns the first successful reply, trying servers in order. With no servers the result is "dns:
// no server"; otherwise it is the last server's error.
asio::awaitable<Result<std::vector<uint8_t>>> DnsClient::Exchange(std::vector<uint8_t> query) {
  Error last("dns: no server");
  for (const auto& s : c_.servers) {
    auto r = co_await Ask(s, query);
    if (r.ok()) co_return r;
    last = r.error();
  }
  co_return last;
}

// Serves from a cache keyed by domain and type unless caching is disabled. Servers are tried in
// order. The local resolver answers both families, and its result is filtered to the asked one.
// Any other server gets a fresh query whose reply must carry the same id and an rcode of 0 or 3.
// The first such answer is cached and returned, even when it holds no addresses.
asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::LookupType(
    const std::string& domain, uint16_t qtype) {
  auto key = std::make_pair(domain, qtype);
  auto now = std::chrono::steady_clock::now();
  if (!c_.disable_cache) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.expires > now) co_return it->second.ips;
  }
  Error last("dns: no server");
  for (const auto& s : c_.servers) {
    if (s.address == "localhost") {
      auto r = co_await LookupAsync(domain, kTimeout);
      if (!r.ok()) {
        last = r.error();
        continue;
      }
      std::vector<asio::ip::address> ips;
      for (const auto& ip : *r)
        if ((qtype == kTypeA) == ip.is_v4()) ips.push_back(ip);
      co_return ips;
    }
    uint16_t id = RandomId();
    auto q = BuildQuery(id, domain, qtype);
    if (!q.ok()) co_return q.error();
    auto r = co_await Ask(s, *q);
    if (!r.ok()) {
      last = r.error();
      continue;
    }
    auto rep = ParseReply(*r, qtype);
    if (!rep.ok() || rep->id != id) {
      last = rep.ok() ? Error("dns: mismatched answer") : rep.error();
      continue;
    }
    if (rep->rcode != 0 && rep->rcode != 3) {
      last = Errorf("dns: server answered code {}", rep->rcode);
      continue;
    }
    if (!c_.disable_cache) {
      std::lock_guard<std::mutex> l(mu_);
      // Empty answers are cached for 60 seconds. Others are cached for their smallest ttl, but at
      // least 1 second, so ttl 0 becomes 1.
      uint32_t ttl = rep->ips.empty() ? 60 : std::max<uint32_t>(rep->ttl, 1);
      cache_[key] = Entry{rep->ips, now + std::chrono::seconds(ttl)};
      // Past 4096 entries, the entry first in key order is removed, not the oldest one.
      if (cache_.size() > 4096) cache_.erase(cache_.begin());
    }
    co_return rep->ips;
  }
  co_return last;
}

// Turns a lookup error into a reply rcode. The "no such host" text gives 3 (NXDOMAIN), the
// kNoAddress kind gives 0 (an empty success), and anything else gives 2 (SERVFAIL).
int FailureRcode(const Error& e) {
  if (e.message().find("no such host") != std::string::npos) return 3;
  return e.Is(kNoAddress) ? 0 : 2;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> DnsClient::Lookup(std::string domain,
                                                                          int family) {
  // Configured host entries take precedence and are filtered by family: 0 for both, 4 or 6 for
  // one.
  if (auto it = c_.hosts.find(domain); it != c_.hosts.end()) {
    std::vector<asio::ip::address> out;
    for (const auto& t : it->second) {
      auto ip = asio::ip::make_address(t);
      if (family == 0 || (family == 4) == ip.is_v4()) out.push_back(ip);
    }
    co_return out;
  }
  // A family is asked when the caller allows it and query_strategy does not limit lookups to the
  // other family; for example, family 0 with UseIPv4 asks only for A.
  bool v4 = family != 6 && c_.query_strategy != "UseIPv6";
  bool v6 = family != 4 && c_.query_strategy != "UseIPv4";
  std::vector<asio::ip::address> out;
  Error last = Error("dns: no address").WithKind(kNoAddress);
  if (v4) {
    auto r = co_await LookupType(domain, kTypeA);
    if (r.ok())
      out.insert(out.end(), r->begin(), r->end());
    else
      last = r.error();
  }
  if (v6) {
    auto r = co_await LookupType(domain, kTypeAAAA);
    if (r.ok())
      out.insert(out.end(), r->begin(), r->end());
    else
      last = r.error();
  }
  // Addresses from one family are enough, and the other family's error is then dropped. With no
  // addresses, the last error is wrapped; this is the kNoAddress error when neither lookup failed.
  if (out.empty()) co_return Error::Wrap(fmt::format("dns: lookup {}", domain), last);
  co_return out;
}

}  // namespace orv::core
