// Addresses, destinations and the byte and packet streams that every part of the core moves
// data through. A stream is not necessarily a socket: the bridge hands in-memory links from
// one instance's dispatcher to another's.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orv::core {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

enum class Network { kTcp, kUdp };
std::string_view NetworkName(Network n);

// An IP address or a domain name.
struct Address {
  std::optional<asio::ip::address> ip;
  std::string domain;
  static Address Parse(std::string_view text);  // an IP literal or else a domain
  bool is_ip() const { return ip.has_value(); }
  bool is_domain() const { return !ip && !domain.empty(); }
  bool empty() const { return !ip && domain.empty(); }
  std::string String() const;
};

struct Destination {
  Network network = Network::kTcp;
  Address address;
  uint16_t port = 0;
  bool valid() const { return !address.empty(); }
  // "tcp:host:port" for logs.
  std::string String() const;
  // "host:port" with brackets around IPv6.
  std::string HostPort() const;
};

// A duplex byte stream. Reads return at least one byte or set ec (eof at the end). Close
// aborts both directions and wakes pending operations; every method may be called from any
// thread.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) = 0;
  virtual asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) = 0;
  virtual void ShutdownWrite() = 0;
  virtual void Close() = 0;
  // The socket a relay may splice(2) from, or to, in place of ReadSome or WriteAll: the bytes
  // through it are this stream's plain bytes in that direction (plain TCP, or TLS that the
  // kernel does) and the stream holds none of its own. -1 when not. The answer holds until the
  // next call on the stream; ask again after every ReadSome or WriteAll. Called on the stream's
  // executor.
  virtual int SpliceReadFd() { return -1; }
  virtual int SpliceWriteFd() { return -1; }
  // What a relay moved through those sockets in place of ReadSome (read) and WriteAll
  // (written), so that a stream which counts its bytes still sees them.
  virtual void Spliced(size_t read, size_t written) {}
  // Completes once a read would not block (bytes, the end or an error are waiting), so that a
  // relay takes its buffer only then and an idle connection holds none. A stream that cannot
  // tell completes at once.
  virtual asio::awaitable<void> WaitReadable(error_code& ec) {
    ec = {};
    co_return;
  }
  // True when a read now would very likely find bytes without waiting: the stream holds some,
  // or its last read from the stream under it filled the room it gave. A relay then reads on
  // before it waits, and takes a larger buffer.
  virtual bool MoreReadable() { return false; }
  // Completes once a write would not block; for moving bytes with splice(2).
  virtual asio::awaitable<void> WaitWritable(error_code& ec) {
    ec = {};
    co_return;
  }
};
using StreamPtr = std::shared_ptr<Stream>;

// A UDP datagram with its far-end address (the target on the way out, the source on the way
// back).
struct Packet {
  Destination addr;
  std::vector<uint8_t> data;
};

// A flow of datagrams between a client and one or more targets.
class PacketStream {
 public:
  virtual ~PacketStream() = default;
  // Next datagram from the client; false with ec set at the end.
  virtual asio::awaitable<bool> Read(Packet& p, error_code& ec) = 0;
  // Sends a datagram back to the client.
  virtual asio::awaitable<void> Write(const Packet& p, error_code& ec) = 0;
  virtual void Close() = 0;
};
using PacketStreamPtr = std::shared_ptr<PacketStream>;

// A stream on a TCP socket.
class TcpStream : public Stream {
 public:
  explicit TcpStream(tcp::socket s) : s_(std::move(s)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override;
  void ShutdownWrite() override;
  void Close() override;
  int SpliceReadFd() override { return s_.is_open() ? s_.native_handle() : -1; }
  int SpliceWriteFd() override { return s_.is_open() ? s_.native_handle() : -1; }
  asio::awaitable<void> WaitReadable(error_code& ec) override;
  asio::awaitable<void> WaitWritable(error_code& ec) override;
  tcp::socket& socket() { return s_; }

 private:
  tcp::socket s_;
};

// Replays bytes already read (by a sniffer or a handshake) before reading on.
class PrefixStream : public Stream {
 public:
  PrefixStream(std::vector<uint8_t> prefix, StreamPtr inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await inner_->WriteAll(b, ec);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  int SpliceReadFd() override { return off_ < prefix_.size() ? -1 : inner_->SpliceReadFd(); }
  int SpliceWriteFd() override { return inner_->SpliceWriteFd(); }
  void Spliced(size_t read, size_t written) override { inner_->Spliced(read, written); }
  bool MoreReadable() override { return off_ < prefix_.size() || inner_->MoreReadable(); }
  asio::awaitable<void> WaitReadable(error_code& ec) override {
    if (off_ < prefix_.size()) {
      ec = {};
      co_return;
    }
    co_await inner_->WaitReadable(ec);
  }
  asio::awaitable<void> WaitWritable(error_code& ec) override { co_await inner_->WaitWritable(ec); }

 private:
  std::vector<uint8_t> prefix_;
  size_t off_ = 0;
  StreamPtr inner_;
};

// Two connected in-memory streams (a socketless link).
std::pair<StreamPtr, StreamPtr> MakePipe(asio::any_io_executor ex);

// A datagram pipe: what one end writes, the other reads.
std::pair<PacketStreamPtr, PacketStreamPtr> MakePacketPipe(asio::any_io_executor ex);

// Reads exactly b.size() bytes.
asio::awaitable<void> ReadFull(Stream& s, asio::mutable_buffer b, error_code& ec);

}  // namespace orv::core
