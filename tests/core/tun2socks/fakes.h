// Scripted stand-ins for what the tunnel talks to: a host TUN writer that records packets, and a
// client whose streams and packet connections the test feeds and inspects.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tun2socks/tun2socks.h"
#include "core/vorlane/client.h"
#include "util/async.h"
#include "util/error.h"

namespace tuntest {

using Bytes = std::vector<std::uint8_t>;

// Gives tunnel tests both ends of the tunnel without a network. The writer keeps the packets the
// tunnel emits, while the dialer and the listener hand out fake streams and packet connections and
// keep shared ownership of them, so a test can inspect them after the tunnel lets go. Reads wait
// on a signal that push, an end of input or a close fires, and then check the state again. The
// stream and connection fakes have no lock, so tests must drive them from the thread that runs
// their executor.
struct RecordingWriter : tun2socks::TunWriter {
  // Guards packets and closes. Code that reads them while holding it must not call into the
  // tunnel, because Write and Close take the same mutex.
  std::mutex mu;
  std::vector<Bytes> packets;
  // A count and not a flag, so that a second release of the TUN is noticed.
  int closes = 0;
  util::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    std::lock_guard lock(mu);
    packets.emplace_back(p.begin(), p.end());
    return p.size();
  }
  util::Result<void> Close() override {
    std::lock_guard lock(mu);
    ++closes;
    return {};
  }
};

// A proxied stream: reads what the test pushes, records what is written; writes block while
// `holdWrites` is set.
class FakeStream final : public net::StreamConn {
 public:
  explicit FakeStream(util::Executor ex) : ex_(std::move(ex)) {}

  // The order of the checks is the contract: close wins over everything, queued bytes come before
  // an error, and an error comes before end of stream. After push and finish, one read returns the
  // data and the next returns 0. A 4-byte buffer on a 10-byte inbox takes 4 and leaves 6.
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed) co_return util::fail("use of closed connection");
      if (!inbox.empty()) {
        std::size_t n = std::min(buf.size(), inbox.size());
        std::copy_n(inbox.begin(), n, buf.begin());
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
      }
      if (readErr) co_return util::fail(*readErr);
      if (eof) co_return std::size_t{0};
      // Supports one waiting reader: a second Read would replace this signal, and wake() could no
      // longer reach the first.
      readWake = util::Signal::make(ex_);
      auto w = readWake->wait();
      co_await std::move(w);
    }
  }
  // Records the data as a whole or not at all. A held write that is ended by Close fails and
  // leaves nothing in written. The caller's span has to stay valid while the write is held.
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override {
    while (holdWrites && !closed) {
      writeWake = util::Signal::make(ex_);
      auto w = writeWake->wait();
      co_await std::move(w);
    }
    if (closed) co_return util::fail("use of closed connection");
    written.insert(written.end(), data.begin(), data.end());
    co_return util::Result<void>{};
  }
  // Just notes the call. A pending Read is not woken and later reads still deliver, and CloseWrite
  // likewise does not stop writes.
  util::Result<void> CloseRead() override {
    readClosed = true;
    return {};
  }
  util::Result<void> CloseWrite() override {
    writeClosed = true;
    return {};
  }
  void Close() override {
    // Set before waking, so that resumed reads and writes find the stream closed instead of
    // waiting again.
    closed = true;
    wake();
  }
  void CloseFlush() override {
    // Lets a test tell a flushing close from a plain one. Nothing is waited for here, so a held
    // write still fails.
    flushed = true;
    Close();
  }

  void push(const Bytes& b) {
    inbox.insert(inbox.end(), b.begin(), b.end());
    wake();
  }
  void finish() {
    eof = true;
    wake();
  }
  // Stores the error for when the inbox is empty. Inside the class this name hides the helper of
  // the same name, hence the qualified util::fail calls.
  void fail(util::Error e) {
    readErr = std::move(e);
    wake();
  }
  // Clearing holdWrites directly would leave a waiting Write asleep, so held writes are let go
  // through here.
  void releaseWrites() {
    holdWrites = false;
    wake();
  }
  // Fires both signals whatever changed. That is harmless, since both loops check their condition
  // again, and the pointers are null until a first wait.
  void wake() {
    if (readWake) readWake->fire();
    if (writeWake) writeWake->fire();
  }

  Bytes inbox, written;
  bool eof = false, closed = false, readClosed = false, writeClosed = false, holdWrites = false,
       flushed = false;
  std::optional<util::Error> readErr;

 private:
  util::Executor ex_;
  std::shared_ptr<util::Signal> readWake, writeWake;
};

class FakeDialer final : public net::StreamDialer {
 public:
  explicit FakeDialer(util::Executor ex) : ex_(std::move(ex)) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context, net::Destination dest) override {
    // Noted before the refusal, so refused dials appear in dialed but have no entry in streams.
    dialed.push_back(dest.hostPort());
    if (refuse) co_return util::fail("connection refused");
    auto s = std::make_shared<FakeStream>(ex_);
    // Copied at dial time: changing the dialer's flag later does not affect streams already handed
    // out.
    if (holdWrites) s->holdWrites = true;
    streams.push_back(s);
    co_return std::shared_ptr<net::StreamConn>(s);
  }
  std::vector<std::string> dialed;
  std::vector<std::shared_ptr<FakeStream>> streams;
  bool refuse = false, holdWrites = false;

 private:
  util::Executor ex_;
};

// A proxied packet connection: records datagrams sent, delivers datagrams the test pushes.
class FakePacketConn final : public net::PacketConn {
 public:
  explicit FakePacketConn(util::Executor ex) : ex_(std::move(ex)) {}
  // Returns one datagram per call. If the buffer is smaller, the rest of that datagram is lost: 10
  // bytes read into 4 give n = 4. Datagrams still queued at close are not delivered.
  net::Task<net::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    for (;;) {
      if (closed) co_return util::fail("use of closed connection");
      if (!inbox.empty()) {
        auto [data, from] = std::move(inbox.front());
        inbox.pop_front();
        std::size_t n = std::min(buf.size(), data.size());
        std::copy_n(data.begin(), n, buf.begin());
        co_return net::Datagram{n, from};
      }
      wake_ = util::Signal::make(ex_);
      auto w = wake_->wait();
      co_await std::move(w);
    }
  }
  net::Task<net::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                              net::Destination dest) override {
    const net::UdpEndpoint to = dest.udpEndpoint();
    sent.emplace_back(Bytes(data.begin(), data.end()), to);
    // Runs inside the send, after recording it, so a callback can push an answer at once. Its data
    // refers to the entry in sent and is valid only until sent grows.
    if (onSend) onSend(*this, sent.back().first, to);
    co_return data.size();
  }
  // Deadlines are ignored, so a waiting read ends through push or Close and never by timeout.
  void SetReadDeadline(std::optional<util::TimePoint>) override {}
  void Close() override {
    closed = true;
    if (wake_) wake_->fire();
  }
  void push(Bytes b, net::UdpEndpoint from) {
    inbox.emplace_back(std::move(b), from);
    if (wake_) wake_->fire();
  }

  std::vector<std::pair<Bytes, net::UdpEndpoint>> sent;
  std::deque<std::pair<Bytes, net::UdpEndpoint>> inbox;
  std::function<void(FakePacketConn&, const Bytes&, net::UdpEndpoint)> onSend;
  bool closed = false;

 private:
  util::Executor ex_;
  std::shared_ptr<util::Signal> wake_;
};

class FakeListener final : public net::PacketListener {
 public:
  explicit FakeListener(util::Executor ex) : ex_(std::move(ex)) {}
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context) override {
    if (refuse) co_return util::fail("UDP not allowed");
    auto c = std::make_shared<FakePacketConn>(ex_);
    // Copied when the connection is made, so a callback must be set on the listener before the
    // flow that needs it is opened.
    c->onSend = onSend;
    conns.push_back(c);
    co_return std::shared_ptr<net::PacketConn>(c);
  }
  std::vector<std::shared_ptr<FakePacketConn>> conns;
  std::function<void(FakePacketConn&, const Bytes&, net::UdpEndpoint)> onSend;
  bool refuse = false;

 private:
  util::Executor ex_;
};

}  // namespace tuntest
