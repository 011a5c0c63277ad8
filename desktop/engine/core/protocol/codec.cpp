// The stream that runs a protocol's encoder and decoder over another stream. Writes are encoded
// into one buffer (a request header leaves with the first data); reads are decoded in place in
// the caller's buffer, and only a unit split across reads waits in a stash of its own, which
// is given back once it is empty.
#include <algorithm>
#include <cstring>

#include "core/protocol/protocols.h"
#include "core/util.h"

namespace orv::core {

ProtoParse Decoder::Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out) {
  std::vector<uint8_t> buf(in.begin(), in.end());
  std::span<uint8_t> rest(buf);
  *used = 0;
  while (!rest.empty() && !ended()) {
    size_t n = 0;
    std::span<const uint8_t> plain;
    ProtoParse p = Next(rest, {}, &n, &plain);
    if (p == ProtoParse::kBad) return p;
    if (p == ProtoParse::kNeedMore) break;
    out.insert(out.end(), plain.begin(), plain.end());
    *used += n;
    rest = rest.subspan(n);
  }
  return *used > 0 ? ProtoParse::kOk : ProtoParse::kNeedMore;
}

void Encoder::Encode(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t at = out.size();
  out.resize(at + Bound(in.size()));
  out.resize(at + EncodeTo(in, out.data() + at));
}

namespace {

// Where a partial unit waits for the rest: allocated once bytes of one are left over, given
// back once it is empty again.
constexpr size_t kStashAlloc = 64 * 1024;
constexpr size_t kStashRead = 16 * 1024;

class CodecStream : public Stream, public std::enable_shared_from_this<CodecStream> {
 public:
  CodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc, std::unique_ptr<Decoder> dec,
              FirstBytes first)
      : inner_(std::move(inner)),
        enc_(std::move(enc)),
        dec_(std::move(dec)),
        first_(std::move(first)),
        first_state_(first_.bytes.empty() ? kSent : kWaiting) {}

  // Sends the first bytes alone unless a write takes them within the wait.
  void StartFirstBytesTimer(asio::any_io_executor ex) {
    if (first_state_ != kWaiting) return;
    timer_ = std::make_shared<asio::steady_timer>(ex, kFirstBytesWait);
    std::weak_ptr<CodecStream> weak = shared_from_this();
    auto timer = timer_;
    Spawn(ex, [weak, timer]() -> asio::awaitable<void> {
      error_code ec;
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      auto self = weak.lock();
      if (!self || self->first_state_ != kWaiting) co_return;
      co_await self->FlushFirstBytes();
    });
  }

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (b.size() == 0) co_return 0;
    std::span<uint8_t> to(static_cast<uint8_t*>(b.data()), b.size());
    for (;;) {
      if (!pend_.empty()) {
        size_t n = std::min(to.size(), pend_.size());
        std::memcpy(to.data(), pend_.data(), n);
        pend_ = pend_.subspan(n);
        co_return Done(n);
      }
      if (dec_ && dec_->ended()) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (!stash_.empty()) {
        size_t n = 0;
        if (!DecodeStash(to, &n)) {
          Fail(ec);
          co_return 0;
        }
        if (n > 0) co_return Done(n);
        if (!pend_.empty() || (dec_ && dec_->ended())) continue;
        // Only part of a unit waits. With room behind it in the caller's buffer it moves
        // there and the rest is read after it, so a busy flow reads as much as the caller
        // asks and is decoded where it lies.
        size_t k = stash_.size();
        if (k + kStashRead <= to.size()) {
          std::memcpy(to.data(), stash_.data().data(), k);
          stash_.Consume(k);
          size_t got = co_await Raw(to.subspan(k), ec);
          if (ec) {
            if (ec == asio::error::eof) ec = asio::error::connection_reset;
            co_return 0;
          }
          if (!DecodeInPlace(to.first(k + got), &n)) {
            Fail(ec);
            co_return 0;
          }
          if (n > 0) co_return Done(n);
          continue;
        }
        // The rest of a unit, and whatever follows it, go behind what is waiting.
        auto room = stash_.Room(kStashRead, kStashAlloc);
        size_t got = co_await Raw(room, ec);
        if (ec) {
          // Bytes of an unfinished unit at the end are a truncated stream, not data.
          if (ec == asio::error::eof) ec = asio::error::connection_reset;
          co_return 0;
        }
        stash_.Commit(got);
        continue;
      }
      stash_.Release();
      if (!dec_ || dec_->passthrough()) co_return co_await Raw(to, ec);
      // Straight into the caller's buffer, decoded there.
      size_t got = co_await Raw(to, ec);
      if (ec) co_return 0;
      size_t n = 0;
      if (!DecodeInPlace(to.first(got), &n)) {
        Fail(ec);
        co_return 0;
      }
      if (n > 0) co_return Done(n);
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    ec = {};
    std::span<const uint8_t> in(static_cast<const uint8_t*>(b.data()), b.size());
    while (first_state_ == kFlushing) {
      // The first bytes are on their way alone; this write goes after them.
      error_code wec;
      co_await flushed_->async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
    size_t len = 0;
    if (first_state_ == kWaiting) {
      first_state_ = kSent;
      if (timer_) timer_->cancel();
      if (first_.encode) {
        // One unit for the first bytes and the data.
        std::vector<uint8_t> plain(first_.bytes);
        plain.insert(plain.end(), in.begin(), in.end());
        len = Encode(plain, 0);
      } else {
        len = Put(first_.bytes, 0);
        len += enc_ ? Encode(in, len) : Put(in, len);
      }
      std::vector<uint8_t>().swap(first_.bytes);
    } else if (enc_) {
      len = Encode(in, 0);
    } else {
      co_await inner_->WriteAll(b, ec);
      co_return;
    }
    co_await inner_->WriteAll(asio::buffer(out_.get(), len), ec);
  }

  void ShutdownWrite() override {
    if (first_state_ != kSent) {
      // The first bytes still go out, then the end.
      shutdown_after_first_ = true;
      if (timer_) timer_->cancel();
      return;
    }
    inner_->ShutdownWrite();
  }
  void Close() override { inner_->Close(); }

  int SpliceReadFd() override {
    bool plain = !dec_ || dec_->passthrough();
    return plain && stash_.empty() && pend_.empty() ? inner_->SpliceReadFd() : -1;
  }
  int SpliceWriteFd() override {
    return !enc_ && first_state_ == kSent ? inner_->SpliceWriteFd() : -1;
  }
  bool MoreReadable() override { return raw_full_ || !pend_.empty() || inner_->MoreReadable(); }
  // An idle connection waits here without a relay buffer: readable once the stream under it
  // is, or at once when decoded or stashed bytes wait.
  asio::awaitable<void> WaitReadable(error_code& ec) override {
    ec = {};
    if (!pend_.empty() || !stash_.empty() || (dec_ && dec_->ended())) co_return;
    co_await inner_->WaitReadable(ec);
  }

 private:
  enum FirstState { kWaiting, kFlushing, kSent };

  asio::awaitable<void> FlushFirstBytes() {
    auto self = shared_from_this();
    first_state_ = kFlushing;
    flushed_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
    size_t len = first_.encode ? Encode(first_.bytes, 0) : Put(first_.bytes, 0);
    std::vector<uint8_t>().swap(first_.bytes);
    error_code ec;
    co_await inner_->WriteAll(asio::buffer(out_.get(), len), ec);
    first_state_ = kSent;
    flushed_->cancel();
    if (ec) inner_->Close();
    if (shutdown_after_first_) inner_->ShutdownWrite();
  }

  // The output buffer, with room for n bytes after the first `keep`.
  uint8_t* Out(size_t keep, size_t n) {
    if (out_cap_ < keep + n) {
      size_t c = std::max(keep + n, out_cap_ * 2);
      std::unique_ptr<uint8_t[]> q(new uint8_t[c]);
      if (keep) std::memcpy(q.get(), out_.get(), keep);
      out_ = std::move(q);
      out_cap_ = c;
    }
    return out_.get() + keep;
  }
  size_t Put(std::span<const uint8_t> in, size_t at) {
    if (!in.empty()) std::memcpy(Out(at, in.size()), in.data(), in.size());
    return in.size();
  }
  size_t Encode(std::span<const uint8_t> in, size_t at) {
    return enc_->EncodeTo(in, Out(at, enc_->Bound(in.size())));
  }

  // A read from the stream under this one; remembers whether it filled what it was given.
  asio::awaitable<size_t> Raw(std::span<uint8_t> into, error_code& ec) {
    size_t got = co_await inner_->ReadSome(asio::buffer(into.data(), into.size()), ec);
    raw_full_ = !ec && got == into.size();
    co_return got;
  }
  // n bytes handed out; an emptied stash is given back (unless pend_ still points into it),
  // so an idle stream holds none.
  size_t Done(size_t n) {
    if (stash_.empty() && pend_.empty()) stash_.Release();
    return n;
  }

  void Fail(error_code& ec) {
    ec = asio::error::invalid_argument;
    inner_->Close();
  }

  // Decodes the units in buf where they lie, moving the plain bytes to its front (*n of them);
  // a partial unit at the end goes to the stash.
  bool DecodeInPlace(std::span<uint8_t> buf, size_t* n) {
    size_t r = 0, w = 0;
    while (r < buf.size() && !dec_->ended()) {
      size_t used = 0;
      std::span<const uint8_t> plain;
      ProtoParse p = dec_->Next(buf.subspan(r), buf.subspan(w, r - w), &used, &plain);
      if (p == ProtoParse::kBad) return false;
      if (p == ProtoParse::kNeedMore) break;
      if (!plain.empty() && plain.data() != buf.data() + w)
        std::memmove(buf.data() + w, plain.data(), plain.size());
      w += plain.size();
      r += used;
    }
    if (r < buf.size() && !dec_->ended()) stash_.Append(buf.subspan(r), kStashAlloc);
    *n = w;
    return true;
  }

  // Decodes units from the stash into to (*n bytes); plain bytes that do not fit wait in pend_.
  bool DecodeStash(std::span<uint8_t> to, size_t* n) {
    size_t w = 0;
    while (!stash_.empty() && w < to.size() && !dec_->ended()) {
      size_t used = 0;
      std::span<const uint8_t> plain;
      ProtoParse p = dec_->Next(stash_.data(), to.subspan(w), &used, &plain);
      if (p == ProtoParse::kBad) return false;
      if (p == ProtoParse::kNeedMore) break;
      // The plain bytes may lie in the stash: they stay valid until the next Room.
      stash_.Consume(used);
      if (plain.empty()) continue;
      if (plain.data() == to.data() + w) {
        w += plain.size();
        continue;
      }
      size_t k = std::min(plain.size(), to.size() - w);
      std::memcpy(to.data() + w, plain.data(), k);
      w += k;
      if (k < plain.size()) {
        pend_ = plain.subspan(k);
        break;
      }
    }
    *n = w;
    return true;
  }

  StreamPtr inner_;
  std::unique_ptr<Encoder> enc_;
  std::unique_ptr<Decoder> dec_;
  FirstBytes first_;
  FirstState first_state_;
  bool shutdown_after_first_ = false;
  std::shared_ptr<asio::steady_timer> timer_, flushed_;
  ByteQueue stash_;
  std::span<const uint8_t> pend_;  // decoded bytes not yet handed out, inside stash_
  bool raw_full_ = false;
  std::unique_ptr<uint8_t[]> out_;
  size_t out_cap_ = 0;
};

class FramedPackets : public PacketConn {
 public:
  FramedPackets(StreamPtr s, Destination target, PacketFraming f)
      : s_(std::move(s)), target_(std::move(target)), f_(std::move(f)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    out_.clear();
    if (!f_.put(p, out_)) co_return;
    co_await s_->WriteAll(asio::buffer(out_), ec);
  }
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    // The largest frame is a 64 KiB payload and a SOCKS address.
    constexpr size_t kRoom = 65536 + 300;
    for (;;) {
      size_t off = 0, used = 0;
      Destination from = target_;
      ProtoParse r = in_.empty() ? ProtoParse::kNeedMore : f_.parse(in_.data(), &from, &off, &used);
      if (r == ProtoParse::kBad) {
        ec = asio::error::invalid_argument;
        s_->Close();
        co_return false;
      }
      if (r == ProtoParse::kOk) {
        p.addr = from;
        p.addr.network = Network::kUdp;
        auto d = in_.data();
        p.data.assign(d.begin() + long(off), d.begin() + long(used));
        in_.Consume(used);
        co_return true;
      }
      // Idle flows hold no buffer; a frame larger than the room doubles it.
      if (in_.empty()) in_.Release();
      auto room = in_.Room(std::min(std::max<size_t>(2048, in_.size()), kRoom), 4096);
      size_t n = co_await s_->ReadSome(asio::buffer(room.data(), room.size()), ec);
      if (ec) co_return false;
      in_.Commit(n);
    }
  }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  Destination target_;
  PacketFraming f_;
  ByteQueue in_;
  std::vector<uint8_t> out_;
};

}  // namespace

PacketConnPtr NewFramedPackets(StreamPtr s, Destination target, PacketFraming f) {
  return std::make_shared<FramedPackets>(std::move(s), std::move(target), std::move(f));
}

StreamPtr NewCodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec) {
  return std::make_shared<CodecStream>(std::move(inner), std::move(enc), std::move(dec),
                                       FirstBytes{});
}

StreamPtr NewCodecStream(asio::any_io_executor ex, StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec, FirstBytes first) {
  auto s = std::make_shared<CodecStream>(std::move(inner), std::move(enc), std::move(dec),
                                         std::move(first));
  s->StartFirstBytesTimer(ex);
  return s;
}

}  // namespace orv::core
