/*
 * Wraps a byte or datagram stream so that traffic through it is added to shared counters: bytes
 * read from the inner stream count as uplink, bytes written count as downlink. Every other call
 * passes straight to the inner stream. Bytes moved by splice are counted when the relay reports
 * them through Spliced.
 */
#include "core/outbound/counters.h"

namespace orv::core {

namespace {

class CountedStream : public Stream {
 public:
  CountedStream(StreamPtr in, std::vector<std::shared_ptr<Counter>> up,
                std::vector<std::shared_ptr<Counter>> down)
      : in_(std::move(in)), up_(std::move(up)), down_(std::move(down)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    size_t n = co_await in_->ReadSome(b, ec);
    // n is added to every uplink counter; a read that returns zero adds nothing.
    for (auto& c : up_) c->Add(int64_t(n));
    co_return n;
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    // Downlink counts the full buffer only after WriteAll succeeds, so a failed write adds
    // nothing, even if part of it went out.
    co_await in_->WriteAll(b, ec);
    if (!ec)
      for (auto& c : down_) c->Add(int64_t(b.size()));
  }
  void ShutdownWrite() override { in_->ShutdownWrite(); }
  void Close() override { in_->Close(); }
  asio::awaitable<void> WaitReadable(error_code& ec) override { co_await in_->WaitReadable(ec); }
  bool MoreReadable() override { return in_->MoreReadable(); }
  asio::awaitable<void> WaitWritable(error_code& ec) override { co_await in_->WaitWritable(ec); }
  // Counting does not stand in the way of splice: the relay reports what it moved.
  int SpliceReadFd() override { return in_->SpliceReadFd(); }
  int SpliceWriteFd() override { return in_->SpliceWriteFd(); }
  void Spliced(size_t read, size_t written) override {
    // Zero counts are skipped. The report is passed on, so an inner stream that counts too sees
    // the same bytes.
    if (read)
      for (auto& c : up_) c->Add(int64_t(read));
    if (written)
      for (auto& c : down_) c->Add(int64_t(written));
    in_->Spliced(read, written);
  }

 private:
  StreamPtr in_;
  std::vector<std::shared_ptr<Counter>> up_, down_;
};

class CountedPacketStream : public PacketStream {
 public:
  CountedPacketStream(PacketStreamPtr in, std::vector<std::shared_ptr<Counter>> up,
                      std::vector<std::shared_ptr<Counter>> down)
      : in_(std::move(in)), up_(std::move(up)), down_(std::move(down)) {}
  asio::awaitable<bool> Read(Packet& p, error_code& ec) override {
    bool ok = co_await in_->Read(p, ec);
    // Only payload bytes count, not the address; a Read that returns false adds nothing.
    if (ok)
      for (auto& c : up_) c->Add(int64_t(p.data.size()));
    co_return ok;
  }
  asio::awaitable<void> Write(const Packet& p, error_code& ec) override {
    co_await in_->Write(p, ec);
    if (!ec)
      for (auto& c : down_) c->Add(int64_t(p.data.size()));
  }
  void Close() override { in_->Close(); }

 private:
  PacketStreamPtr in_;
  std::vector<std::shared_ptr<Counter>> up_, down_;
};

}  // namespace

StreamPtr Counted(StreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                  std::vector<std::shared_ptr<Counter>> down) {
  // With no counters at all, the inner stream is returned unwrapped, so no extra layer is added to
  // each call.
  if (up.empty() && down.empty()) return inner;
  return std::make_shared<CountedStream>(std::move(inner), std::move(up), std::move(down));
}

PacketStreamPtr CountedPackets(PacketStreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                               std::vector<std::shared_ptr<Counter>> down) {
  if (up.empty() && down.empty()) return inner;
  return std::make_shared<CountedPacketStream>(std::move(inner), std::move(up), std::move(down));
}

}  // namespace orv::core
