/*
 * Turns three configuration flags into wrappers over a transport pair's packet listener and stream
 * dialer. readTrafficPolicy produces the flags, and applyTrafficPolicyGated swaps the impl
 * pointers concerned for wrappers that hold the old ones. On the packet side, one wrapper's
 * connections fail writes and park reads, while the other's filter by destination port. The stream
 * wrapper hands out a connection before any dial exists; its first Write or a quiet Read picks the
 * route once, under a mutex, and a one-shot Latch releases the callers waiting for that outcome.
 */
#include "core/config/policy/traffic_policy.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "core/config/reconnect/route_log_sink.h"
#include "net/protector.h"
#include "net/read_deadline.h"
#include "net/tcp_dialer.h"
#include "util/log.h"
#include "util/runtime.h"

namespace config::policy {

namespace {

util::Clock& clockOr(util::Clock* c) {
  return c ? *c : util::Runtime::global().clock();
}

// Opens once; any number of waiters, each with an optional time limit.
class Latch {
 public:
  // True when this call opened it.
  bool open() {
    // The waiters are moved out under the lock and fired after it is released, because a woken
    // waitOn takes mu_ again to read open_.
    std::vector<std::shared_ptr<util::Signal>> wake;
    {
      std::lock_guard lock(mu_);
      if (open_) return false;
      open_ = true;
      wake.swap(waiters_);
    }
    for (auto& s : wake) s->fire();
    return true;
  }
  bool isOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Waits until open or `until` (when set); returns whether it is open.
  util::Task<bool> wait(util::Clock& clock, std::optional<util::TimePoint> until) {
    if (until && *until <= clock.now()) co_return isOpen();
    auto ex = co_await boost::asio::this_coro::executor;
    auto sig = util::Signal::make(ex);
    std::shared_ptr<util::Timer> timer;
    if (until) {
      std::weak_ptr<util::Signal> weak = sig;
      timer = clock.schedule(*until - clock.now(), [weak] {
        if (auto s = weak.lock()) s->fire(util::errDeadlineExceeded());
      });
    }
    auto w = waitOn(sig);
    bool open = co_await std::move(w);
    if (timer) timer->cancel();
    co_return open;
  }
  // Waits until open or until `sig` fires from elsewhere; returns whether it is open.
  util::Task<bool> waitOn(std::shared_ptr<util::Signal> sig) {
    {
      // Checking open_ and joining waiters_ happen under one lock; otherwise an open() in between
      // would miss this signal and the wait might never end.
      std::lock_guard lock(mu_);
      if (open_) co_return true;
      waiters_.push_back(sig);
    }
    auto w = sig->wait();
    co_await std::move(w);
    std::lock_guard lock(mu_);
    // After a timeout the signal is still listed and has to be removed; after open() the list was
    // already swapped out and this finds nothing. Returning open_ rather than the wait's result
    // means an opening that races the time limit counts as open.
    std::erase(waiters_, sig);
    co_return open_;
  }

 private:
  mutable std::mutex mu_;
  bool open_ = false;
  std::vector<std::shared_ptr<util::Signal>> waiters_;
};

// Matching is case-sensitive, so the text "True" or "yes" leaves a flag off, as does a null node.
bool truthy(const configyaml::ConfigNode* n) {
  if (n == nullptr) return false;
  if (const bool* b = n->asBool()) return *b;
  if (const std::string* s = n->asText()) return *s == "true" || *s == "1";
  return false;
}

class blackholePacketConn final : public net::PacketConn {
 public:
  explicit blackholePacketConn(util::Clock& clock)
      : deadline_(std::make_shared<net::ReadDeadline>(clock)) {}
  net::Task<net::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t>) override {
    if (deadline_->passed()) co_return util::fail(util::errDeadlineExceeded());
    auto ex = co_await boost::asio::this_coro::executor;
    auto sig = util::Signal::make(ex);
    std::weak_ptr<util::Signal> weak = sig;
    // Follows the deadline as the relay moves it: an upload-only flow keeps its read waiting.
    auto watch = deadline_->watch([weak] {
      if (auto s = weak.lock()) s->fire(util::errDeadlineExceeded());
    });
    // Returns at once when the connection is already closed, and reports the close when close and
    // deadline coincide.
    auto w = done_->waitOn(sig);
    bool closed = co_await std::move(w);
    watch->disarm();
    if (closed) co_return util::fail(errClosedConn());
    co_return util::fail(util::errDeadlineExceeded());
  }
  net::Task<net::Result<std::size_t>> WriteTo(std::span<const std::uint8_t>,
                                              net::Destination) override {
    if (done_->isOpen()) co_return util::fail(errClosedConn());
    co_return util::fail("udp blocked by traffic policy");
  }
  void SetReadDeadline(std::optional<util::TimePoint> when) override { deadline_->set(when); }
  void Close() override { done_->open(); }

 private:
  std::shared_ptr<net::ReadDeadline> deadline_;
  std::shared_ptr<Latch> done_ = std::make_shared<Latch>();
};

class quicDropPacketConn final : public net::PacketConn {
 public:
  explicit quicDropPacketConn(std::shared_ptr<net::PacketConn> inner) : inner_(std::move(inner)) {}
  net::Task<net::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    return inner_->ReadFrom(buf);
  }
  net::Task<net::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                              net::Destination to) override {
    if (to.port == 443) {
      // QUIC: swallowed whole, so the application falls back to TCP.
      auto whole = [](std::size_t n) -> net::Task<net::Result<std::size_t>> { co_return n; };
      // The size is a coroutine parameter and so is copied into the frame; the lambda captures
      // nothing and may go out of scope before the task runs. A 1200-byte datagram reports 1200
      // bytes written and never reaches inner_.
      return whole(data.size());
    }
    return inner_->WriteTo(data, std::move(to));
  }
  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    inner_->SetReadDeadline(when);
  }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<net::PacketConn> inner_;
};

constexpr std::array<std::uint8_t, 20> kBitTorrentPrefix = {19,  'B', 'i', 't', 'T', 'o', 'r',
                                                            'r', 'e', 'n', 't', ' ', 'p', 'r',
                                                            'o', 't', 'o', 'c', 'o', 'l'};

// The prefix is a length byte of 19 and then 19 characters, 20 bytes in all. The size test keeps
// std::equal in bounds, and it means that a first write of 19 bytes or fewer is no match, even if
// the rest of the handshake follows.
bool isBitTorrentHandshake(std::span<const std::uint8_t> data) {
  return data.size() >= kBitTorrentPrefix.size() &&
         std::equal(kBitTorrentPrefix.begin(), kBitTorrentPrefix.end(), data.begin());
}

// A stream whose dial waits for the application's first bytes: a BitTorrent handshake goes
// direct, anything else through the proxy.
class btSniffConn final : public net::StreamConn, public std::enable_shared_from_this<btSniffConn> {
 public:
  btSniffConn(util::Context ctx, net::Destination address,
              std::shared_ptr<net::StreamDialer> proxyDial, DirectDialSource directFn,
              util::Clock& clock)
      : ctx_(std::move(ctx)),
        address_(std::move(address)),
        proxyDial_(std::move(proxyDial)),
        directFn_(std::move(directFn)),
        clock_(clock) {}

  net::Task<net::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto self = shared_from_this();
    // Gives a Write kSniffWait, 500 ms, to supply bytes. If a Write starts dialing at 400 ms and
    // is still at it at 500 ms, the dial call below finds it under way and waits for that result
    // instead of starting a second.
    if (!dialOnce_.isOpen()) {
      auto w = dialOnce_.wait(clock_, clock_.now() + kSniffWait);
      bool dialed = co_await std::move(w);
      if (!dialed) {
        // The application waits for the server to speak first: nothing to sniff.
        auto d = self->dial(std::nullopt);
        co_await std::move(d);
      }
    }
    auto s = self->stream();
    if (!s) co_return util::fail(*s.error);
    auto r = s.conn->Read(buf);
    co_return co_await std::move(r);
  }

  net::Task<net::Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto self = shared_from_this();
    if (!dialOnce_.isOpen()) {
      // The bytes are only inspected here; the same data is sent further down, once a stream
      // exists. A handshake written while a Read's silent dial is running is not sniffed and
      // follows that dial's route.
      auto d = self->dial(data);
      co_await std::move(d);
    }
    auto s = self->stream();
    if (!s) co_return util::fail(*s.error);
    auto w = s.conn->Write(data);
    co_return co_await std::move(w);
  }

  net::Result<void> CloseRead() override {
    std::lock_guard lock(mu_);
    if (real_) return real_->CloseRead();
    // With no stream yet, the request is remembered and reported as done; dial() applies it when
    // it installs the stream.
    wantCloseR_ = true;
    return {};
  }
  net::Result<void> CloseWrite() override {
    std::lock_guard lock(mu_);
    if (real_) return real_->CloseWrite();
    wantCloseW_ = true;
    return {};
  }
  void Close() override {
    if (auto s = markClosed()) s->Close();
  }
  void CloseFlush() override {
    if (auto s = markClosed()) s->CloseFlush();
  }

 private:
  // The first close settles a dial not yet made; returns the stream to close, if any.
  std::shared_ptr<net::StreamConn> markClosed() {
    std::shared_ptr<net::StreamConn> s;
    {
      std::lock_guard lock(mu_);
      // A stream or dial error already stored stays in place. Otherwise the outcome becomes the
      // closed error, so a later Read or Write fails without dialing.
      if (!dialed_) {
        dialed_ = true;
        dialErr_ = errClosedConn();
      }
      closed_ = true;
      s = real_;
    }
    dialOnce_.open();
    return s;
  }

  // When conn is null, error is set; Read and Write dereference it on that basis.
  struct Got {
    std::shared_ptr<net::StreamConn> conn;
    std::optional<util::Error> error;
    explicit operator bool() const { return conn != nullptr; }
  };
  Got stream() {
    std::lock_guard lock(mu_);
    if (real_) return Got{real_, std::nullopt};
    return Got{nullptr, dialErr_ ? *dialErr_ : errClosedConn()};
  }

  // Dials once; a caller that finds a dial under way waits for it.
  util::Task<void> dial(std::optional<std::span<const std::uint8_t>> sniffed) {
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      // One caller claims the dial. dialing_ is never reset and a failure also sets dialed_, so a
      // failed dial is not retried and its error answers later calls.
      mine = !dialed_ && !dialing_;
      if (mine) dialing_ = true;
    }
    if (!mine) {
      auto w = dialOnce_.wait(clock_, std::nullopt);
      co_await std::move(w);
      co_return;
    }
    std::shared_ptr<net::StreamDialer> direct;
    // The direct source is asked at this moment, not when the connection was made; if it gives
    // null, even a handshake goes through the proxy.
    if (sniffed && isBitTorrentHandshake(*sniffed) && directFn_) direct = directFn_();
    net::Result<std::shared_ptr<net::StreamConn>> got = util::fail(errClosedConn());
    if (direct) {
      auto d = direct->DialStream(ctx_, address_);
      got = co_await std::move(d);
    } else {
      // sniffed is empty only when a Read dialed without data. A zero-length Write still counts as
      // the application speaking, so it sets no flag.
      util::Context ctx = sniffed ? ctx_ : util::Context::withValue(ctx_, kClientSilentKey, true);
      auto d = proxyDial_->DialStream(ctx, address_);
      got = co_await std::move(d);
    }
    std::shared_ptr<net::StreamConn> lateClose;
    {
      std::lock_guard lock(mu_);
      // The lock is not held while dialing, so a close can come in between. The new stream is then
      // never published in real_ and is closed once the lock is dropped.
      if (closed_) {
        if (got) lateClose = *got;
      } else if (got) {
        real_ = *got;
        if (wantCloseR_) (void)real_->CloseRead();
        if (wantCloseW_) (void)real_->CloseWrite();
        dialed_ = true;
      } else {
        dialErr_ = got.error();
        dialed_ = true;
      }
    }
    if (lateClose) lateClose->Close();
    // Opened last, after the outcome is stored, so a released caller finds either real_ or
    // dialErr_. If a close opened it already, this does nothing.
    dialOnce_.open();
  }

  util::Context ctx_;
  const net::Destination address_;
  std::shared_ptr<net::StreamDialer> proxyDial_;
  DirectDialSource directFn_;
  util::Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<net::StreamConn> real_;
  std::optional<util::Error> dialErr_;
  // True once the outcome is final, by stream, error or close; real_ and dialErr_ do not change
  // afterwards.
  bool dialed_ = false;
  bool dialing_ = false;
  bool closed_ = false;
  Latch dialOnce_;
  bool wantCloseR_ = false;
  bool wantCloseW_ = false;
};

class btDirectDialer final : public net::StreamDialer {
 public:
  btDirectDialer(std::shared_ptr<net::StreamDialer> proxy, DirectDialSource direct, DialGate gate,
                 util::Clock& clock)
      : proxy_(std::move(proxy)),
        direct_(std::move(direct)),
        gate_(std::move(gate)),
        clock_(clock) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination addr) override {
    // The connection returned below has not dialed yet, so this is the last point where a refusal
    // can fail DialStream itself. A dial failure surfaces later, from Read or Write.
    if (gate_) {
      if (auto refusal = gate_(addr)) co_return util::fail(*refusal);
    }
    std::shared_ptr<net::StreamConn> c =
        std::make_shared<btSniffConn>(std::move(ctx), std::move(addr), proxy_, direct_, clock_);
    co_return c;
  }

 private:
  std::shared_ptr<net::StreamDialer> proxy_;
  DirectDialSource direct_;
  DialGate gate_;
  util::Clock& clock_;

 public:
  bool singleRoute() const override { return proxy_ && proxy_->singleRoute(); }
};

}  // namespace

const util::Error& errClosedConn() {
  static const util::Error e("use of closed network connection");
  return e;
}

TrafficPolicy readTrafficPolicy(const configyaml::ConfigNode& config) {
  TrafficPolicy p;
  if (!config.isMap()) return p;
  p.blockUDP = truthy(config.find("blockUDP"));
  p.blockQUIC = truthy(config.find("blockQUIC"));
  p.bittorrentDirect = truthy(config.find("bittorrentDirect"));
  return p;
}

DirectDialSource protectedDirectDialSource() {
  return [] {
    // The static belongs to the lambda body, so one dialer is built on the first call and shared
    // by every source this function returns.
    static auto dialer = std::make_shared<net::TCPDialer>(net::Env::process());
    return std::static_pointer_cast<net::StreamDialer>(dialer);
  };
}

// With all three flags set the result is "traffic policy: block-all-UDP bittorrent-direct":
// blocking all UDP already covers port 443, so the QUIC part is left out.
std::string trafficPolicyLine(const TrafficPolicy& policy) {
  std::string line = "traffic policy:";
  if (policy.blockUDP) {
    line += " block-all-UDP";
  } else if (policy.blockQUIC) {
    line += " block-QUIC(udp:443)";
  }
  if (policy.bittorrentDirect) line += " bittorrent-direct";
  return line;
}

void applyTrafficPolicyGated(const std::shared_ptr<TransportPair>& pair,
                             const TrafficPolicy& policy, DirectDialSource direct, DialGate gate,
                             util::Clock* clock) {
  if (!pair || !policy.any()) return;
  // The wrappers keep this clock by pointer or reference, so a clock passed in must outlive the
  // pair and its connections.
  util::Clock& c = clockOr(clock);
  if (policy.blockUDP) {
    pair->packetListener.impl =
        std::make_shared<blackholePacketListener>(pair->packetListener.impl, &c);
  } else if (policy.blockQUIC) {
    pair->packetListener.impl = std::make_shared<quicDropPacketListener>(pair->packetListener.impl);
  }
  TrafficPolicy applied = policy;
  if (policy.bittorrentDirect) {
    // This probe call decides whether to wrap; the source is asked again at each detected
    // handshake. The gate takes effect only through this wrapper.
    if (direct && direct()) {
      pair->streamDialer.impl =
          std::make_shared<btDirectDialer>(pair->streamDialer.impl, direct, std::move(gate), c);
      // Said once per transport build: these connections bypass the tunnel by the served
      // configuration's choice, and the user should be able to see that.
      util::log::info(
          "traffic policy: bittorrent-direct is active - BitTorrent peer connections leave the "
          "device outside the tunnel");
    } else {
      // Cleared so the policy line names only what took effect; if this was the sole flag set,
      // that line is not written.
      applied.bittorrentDirect = false;
      config::reconnect::appendRouteLog(
          "traffic policy: bittorrent-direct switched off - no direct egress from this route");
    }
  }
  if (applied.any()) config::reconnect::appendRouteLog(trafficPolicyLine(applied));
}

void applyTrafficPolicy(const std::shared_ptr<TransportPair>& pair, const TrafficPolicy& policy,
                        DirectDialSource direct, util::Clock* clock) {
  applyTrafficPolicyGated(pair, policy, std::move(direct), nullptr, clock);
}

blackholePacketListener::blackholePacketListener(std::shared_ptr<net::PacketListener> in,
                                                 util::Clock* clock)
    : inner(std::move(in)), clock_(clock) {}

net::Task<net::Result<std::shared_ptr<net::PacketConn>>> blackholePacketListener::ListenPacket(
    net::Context) {
  std::shared_ptr<net::PacketConn> c = std::make_shared<blackholePacketConn>(clockOr(clock_));
  co_return c;
}

net::Task<net::Result<std::shared_ptr<net::PacketConn>>> quicDropPacketListener::ListenPacket(
    net::Context ctx) {
  auto open = inner->ListenPacket(std::move(ctx));
  auto opened = co_await std::move(open);
  if (!opened) co_return util::fail(opened.error());
  std::shared_ptr<net::PacketConn> c = std::make_shared<quicDropPacketConn>(*opened);
  co_return c;
}

std::string KnownUDPUnsupported(const std::shared_ptr<net::PacketListener>& listener) {
  if (!listener) return {};
  // An exception counts as no known reason, so a faulting listener is treated as able to carry
  // UDP.
  try {
    return listener->knownUDPUnsupportedReason();
  } catch (...) {
    return {};
  }
}

}  // namespace config::policy
