#include "engines/awg/device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "core/stack/lwip_stack.h"
#include "engines/awg/log_keys.h"
#include "engines/awg/random.h"
#include "engines/awg/session.h"
#include "engines/awg/timers.h"
#include "engines/awg/uapi_set.h"

namespace engines::awg {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t kMaxDatagram = 65535;
// Datagrams read per wake of the binding before the loop yields to other work.
constexpr int kReadBatch = 64;

std::string hex(const Key32& k) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : k) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::optional<udp::endpoint> parseEndpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  const int port = std::atoi(text.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return std::nullopt;
  return udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

struct Prefix4 {
  std::uint32_t net = 0, mask = 0;
  bool contains(std::uint32_t a) const { return (a & mask) == net; }
};

std::vector<Prefix4> v4Prefixes(const std::vector<std::string>& cidrs) {
  std::vector<Prefix4> out;
  for (const auto& c : cidrs) {
    const std::size_t slash = c.find('/');
    in_addr a{};
    if (slash == std::string::npos || ::inet_pton(AF_INET, c.substr(0, slash).c_str(), &a) != 1)
      continue;
    const int bits = std::atoi(c.c_str() + slash + 1);
    const std::uint32_t mask = bits <= 0    ? 0
                               : bits >= 32 ? 0xFFFFFFFFu
                                            : ~((1u << (32 - bits)) - 1);
    out.push_back({ntohl(a.s_addr) & mask, mask});
  }
  return out;
}

std::uint32_t load32be(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool sameSession(const awgDeviceConfig& a, const awgDeviceConfig& b) {
  auto sameSig = [](const awgObfuscation& x, const awgObfuscation& y) {
    for (std::size_t i = 0; i < x.signatures.size(); ++i) {
      if (x.signatures[i].size() != y.signatures[i].size()) return false;
      for (std::size_t j = 0; j < x.signatures[i].size(); ++j) {
        const auto &p = x.signatures[i][j], &q = y.signatures[i][j];
        if (p.kind != q.kind || p.bytes != q.bytes || p.size != q.size) return false;
      }
    }
    return true;
  };
  const auto &x = a.obfuscation, &y = b.obfuscation;
  bool same = a.privateKey == b.privateKey && a.peers.size() == b.peers.size() && x.jc == y.jc &&
              x.jmin == y.jmin && x.jmax == y.jmax && x.pad == y.pad && sameSig(x, y);
  for (std::size_t i = 0; same && i < 4; ++i) {
    same = x.headers[i].lo == y.headers[i].lo && x.headers[i].hi == y.headers[i].hi;
  }
  for (std::size_t i = 0; same && i < a.peers.size(); ++i) {
    same = a.peers[i].publicKey == b.peers[i].publicKey &&
           a.peers[i].presharedKey == b.peers[i].presharedKey;
  }
  return same;
}

void wipeConfig(awgDeviceConfig& c) {
  if (c.privateKey) awgWipe(*c.privateKey);
  for (auto& p : c.peers) awgWipe(p.presharedKey);
}

// The binding: one UDP socket. Senders use its descriptor directly (sendto on a non-blocking
// socket never waits); the descriptor is closed only when the last user lets go, so a send racing
// a close never writes into a reused descriptor.
struct Binding {
  Binding(asio::strand<util::Executor> st, udp::socket so)
      : strand(std::move(st)), sock(std::move(so)) {}
  asio::strand<util::Executor> strand;
  udp::socket sock;
  bool v6 = false;
  std::uint16_t port = 0;
  std::atomic<bool> stopped{false};

  // Datagrams the socket's buffer had no room for, in sending order, flushed when it becomes
  // writable again: dropping them would look like loss to the TCP inside and halve its window.
  std::mutex sendMu;
  std::deque<std::pair<Bytes, udp::endpoint>> backlog;
  bool waitingWrite = false;
};

// Datagrams that may wait for room in the socket buffer; beyond this they are dropped.
constexpr std::size_t kMaxBacklog = 8192;

}  // namespace

struct awgDevice::Core : std::enable_shared_from_this<awgDevice::Core> {
  explicit Core(awgDeviceOptions o)
      : env(std::move(o.env)),
        stack(std::move(o.stack)),
        logger(std::move(o.logger)),
        rng(o.rng ? *o.rng : awgSystemRandom()) {}

  ~Core() { wipeConfig(cfg); }

  const net::Env env;
  const std::shared_ptr<stack::LwipStack> stack;
  const awgLogger logger;
  awgRandom& rng;

  mutable std::mutex mu;  // guards what follows up to the output queue
  awgDeviceConfig cfg;
  std::unique_ptr<awgPeerSession> session;
  awgTimers timers;
  std::vector<Prefix4> allowed;
  std::optional<udp::endpoint> endpoint;
  std::deque<Bytes> staged;
  std::shared_ptr<Binding> binding;
  std::shared_ptr<stack::DeviceInterface> iface;
  std::shared_ptr<util::Timer> timer;
  std::optional<util::TimePoint> timerAt;
  bool up = false;
  bool closed = false;

  std::atomic<std::uint64_t> txBytes{0}, rxBytes{0};

  std::mutex outMu;  // the output queue, filled under the stack lock
  std::deque<Bytes> outQueue;
  bool drainPosted = false;
  bool outClosed = false;

  // Lines are collected under the lock and written after it.
  struct Effects {
    std::vector<Bytes> datagrams;
    std::vector<Bytes> packets;  // for the interface
    std::vector<std::string> verbose, errors;
    std::shared_ptr<Binding> binding;
    std::optional<udp::endpoint> endpoint;
  };

  void say(Effects& fx, std::string line) { fx.verbose.push_back(std::move(line)); }

  // --- Under mu.
  util::TimePoint now() const { return env.clock->now(); }

  void beginHandshakeLocked(Effects& fx, util::TimePoint t, bool retry) {
    if (!session || !endpoint) return;
    auto dgs = session->beginHandshake(t, env.clock->wallNowNs());
    timers.initiationSent(t, retry, std::chrono::milliseconds(rng.below(334)));
    timers.anySent(t);
    say(fx, "peer(" + shortKey() + ") - " + std::string(logkeys::kSendingHandshakeInitiation));
    for (auto& d : dgs) fx.datagrams.push_back(std::move(d));
  }

  std::string shortKey() const {
    if (cfg.peers.empty()) return "none";
    // The public key is no secret; four bytes name the peer in the lines as WireGuard does.
    return hex(cfg.peers[0].publicKey).substr(0, 8);
  }

  bool rekeyDueLocked(util::TimePoint t) const {
    const auto& kp = session->keypairs().current();
    if (!kp) return false;
    if (kp->sendCounter >= kRekeyAfterMessages) return true;
    return kp->keys.initiator && t - kp->created >= timers.settings().rekeyAfterTime;
  }

  bool keysUsableLocked(util::TimePoint t) const {
    const auto kp = session->keypairs().sending(t);
    return kp && t - kp->created < timers.settings().rejectAfterTime;
  }

  // A packet (empty: a keepalive) toward the peer, or staged until a handshake gives keys.
  void sendPacketLocked(Effects& fx, Bytes packet, util::TimePoint t) {
    if (!session || !endpoint) return;
    if (!keysUsableLocked(t)) {
      if (!packet.empty()) {
        staged.push_back(std::move(packet));
        while (staged.size() > kMaxStaged) staged.pop_front();
      }
      if (timers.mayInitiate(t)) beginHandshakeLocked(fx, t, false);
      return;
    }
    const bool data = !packet.empty();
    auto sealed = session->seal(packet, t);
    if (!sealed) {
      if (data) staged.push_back(std::move(packet));
      if (timers.mayInitiate(t)) beginHandshakeLocked(fx, t, false);
      return;
    }
    fx.datagrams.push_back(std::move(*sealed));
    timers.anySent(t);
    if (data) timers.dataSent(t);
    if (rekeyDueLocked(t) && timers.mayInitiate(t)) beginHandshakeLocked(fx, t, false);
  }

  void flushStagedLocked(Effects& fx, util::TimePoint t) {
    std::deque<Bytes> queued;
    queued.swap(staged);
    for (auto& p : queued) sendPacketLocked(fx, std::move(p), t);
  }

  void runTimersLocked(Effects& fx, util::TimePoint t) {
    if (!up || !session) return;
    for (awgTimerAction a : timers.poll(t)) {
      const auto& s = timers.settings();
      switch (a) {
        case awgTimerAction::kRetryHandshake:
          say(fx, "peer(" + shortKey() + ") - " + std::string(logkeys::kHandshakeNotComplete) +
                      " after " + std::to_string(s.rekeyTimeout.count() / 1'000'000'000) +
                      " seconds, " + std::string(logkeys::kRetrying) + " (try " +
                      std::to_string(timers.attempts() + 1) + ")");
          beginHandshakeLocked(fx, t, true);
          break;
        case awgTimerAction::kGiveUp:
          say(fx, "peer(" + shortKey() + ") - " + std::string(logkeys::kHandshakeNotComplete) +
                      " after " + std::to_string(s.maxHandshakeAttempts + 1) + " attempts, " +
                      std::string(logkeys::kGivingUp));
          session->abandonHandshake();
          staged.clear();
          break;
        case awgTimerAction::kNewHandshake:
          say(fx,
              "peer(" + shortKey() + ") - " + std::string(logkeys::kRetryingHandshake) +
                  " because we stopped hearing back after " +
                  std::to_string((s.keepaliveTimeout + s.rekeyTimeout).count() / 1'000'000'000) +
                  " seconds");
          beginHandshakeLocked(fx, t, false);
          break;
        case awgTimerAction::kSendKeepalive:
        case awgTimerAction::kPersistentKeepalive:
          sendPacketLocked(fx, {}, t);
          break;
        case awgTimerAction::kZeroKeys:
          say(fx, "peer(" + shortKey() +
                      ") - Removing all keys, since we haven't received a new "
                      "one in " +
                      std::to_string(3 * s.rejectAfterTime.count() / 1'000'000'000) + " seconds");
          session->clearKeys();
          timers.keysCleared();
          break;
      }
    }
  }

  void receiveLocked(Effects& fx, ByteView dg, const udp::endpoint& from, util::TimePoint t) {
    if (!session || !up) return;
    Bytes source;
    const auto a = from.address();
    if (a.is_v4() || (a.is_v6() && a.to_v6().is_v4_mapped())) {
      auto v4 = a.is_v4() ? a.to_v4() : asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
      auto b = v4.to_bytes();
      source.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      source.assign(b.begin(), b.end());
    }
    const std::uint16_t port = from.port();
    source.push_back(static_cast<std::uint8_t>(port >> 8));
    source.push_back(static_cast<std::uint8_t>(port));
    auto r = session->receive(dg, source, t, env.clock->wallNowNs());
    using K = awgReceived::Kind;
    if (r.kind == K::kDropped) {
      say(fx, std::string(logkeys::kReceivedInvalid) + " message from peer(" + shortKey() +
                  "): " + r.why);
      return;
    }
    rxBytes.fetch_add(dg.size(), std::memory_order_relaxed);
    // Authenticated: the peer may have roamed to a new address.
    if (r.kind != K::kCookieTaken && endpoint != from) endpoint = from;
    timers.anyReceived(t);
    switch (r.kind) {
      case K::kHandshakeAnswered:
        say(fx,
            std::string(logkeys::kReceivedHandshake) + " initiation from peer(" + shortKey() + ")");
        say(fx, "peer(" + shortKey() + ") - Sending handshake response");
        timers.anySent(t);
        break;
      case K::kHandshakeComplete:
        say(fx,
            std::string(logkeys::kReceivedHandshakeResponse) + " from peer(" + shortKey() + ")");
        timers.handshakeComplete(t);
        timers.anySent(t);
        break;
      case K::kCookieSent:
        break;
      case K::kCookieTaken:
        say(fx, "peer(" + shortKey() + ") - Receiving cookie response");
        break;
      case K::kKeepalive:
        break;
      case K::kData: {
        Bytes p = std::move(r.packet);
        if (p.size() >= 20 && (p[0] >> 4) == 4) {
          const std::size_t total = std::size_t(p[2]) << 8 | p[3];
          if (total < 20 || total > p.size()) {
            say(fx, std::string(logkeys::kReceivedInvalid) + " packet from peer(" + shortKey() +
                        "): bad IPv4 length");
            break;
          }
          p.resize(total);
          const std::uint32_t src = load32be(p.data() + 12);
          bool ok = false;
          for (const auto& pre : allowed) ok = ok || pre.contains(src);
          if (!ok) {
            say(fx, "IPv4 packet with disallowed source address from peer(" + shortKey() + ")");
            break;
          }
          timers.dataReceived(t);
          fx.packets.push_back(std::move(p));
        } else {
          // The tunnel side carries IPv4 only; anything else has nowhere to go.
          timers.dataReceived(t);
        }
        // The initiator renews keys before they expire on the receiving side too.
        const auto& kp = session->keypairs().current();
        const auto& s = timers.settings();
        if (kp && kp->keys.initiator &&
            t - kp->created >= s.rejectAfterTime - s.keepaliveTimeout - s.rekeyTimeout &&
            timers.mayInitiate(t)) {
          beginHandshakeLocked(fx, t, false);
        }
        break;
      }
      case K::kDropped:
        break;
    }
    for (auto& d : r.reply) fx.datagrams.push_back(std::move(d));
    if (r.kind == K::kHandshakeComplete || r.kind == K::kHandshakeAnswered)
      flushStagedLocked(fx, t);
  }

  // Arms the one timer for the earliest due action; a timer that fires early finds nothing due
  // and arms again, so it is moved only when something falls due sooner.
  void rearmLocked() {
    if (!up || closed) return;
    auto next = timers.nextDue();
    if (!next) return;
    if (timer && timerAt && *timerAt <= *next) return;
    if (timer) timer->cancel();
    timerAt = *next;
    const auto wait = std::max(util::Duration::zero(), *next - now());
    std::weak_ptr<Core> weak = weak_from_this();
    timer = env.clock->schedule(wait, [weak] {
      if (auto self = weak.lock()) self->onTimer();
    });
  }

  void finish(Effects& fx) {
    fx.binding = binding;
    fx.endpoint = endpoint;
    rearmLocked();
  }

  // --- Without mu.
  void apply(Effects& fx) {
    if (fx.binding && fx.endpoint && !fx.datagrams.empty())
      sendAll(fx.binding, *fx.endpoint, fx.datagrams);
    if (!fx.packets.empty()) {
      std::shared_ptr<stack::DeviceInterface> i;
      {
        std::lock_guard lock(mu);
        i = iface;
      }
      if (i) {
        for (const auto& p : fx.packets) (void)i->Input(p);
      }
    }
    if (logger.verbose) {
      for (const auto& l : fx.verbose) logger.verbose(l);
    }
    if (logger.error) {
      for (const auto& l : fx.errors) logger.error(l);
    }
  }

  // Sends in order; what does not fit waits for the socket to become writable.
  void sendAll(const std::shared_ptr<Binding>& b, udp::endpoint to, std::vector<Bytes>& dgs) {
    if (b->stopped.load()) return;
    if (b->v6 && to.address().is_v4()) {
      to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()),
                         to.port());
    }
    std::lock_guard lock(b->sendMu);
    std::size_t i = 0;
    if (b->backlog.empty()) i = sendBatchLocked(*b, dgs, to);
    for (; i < dgs.size(); ++i) {
      if (b->backlog.size() >= kMaxBacklog) break;  // dropped like a full link
      b->backlog.emplace_back(std::move(dgs[i]), to);
    }
    if (!b->backlog.empty()) waitWritableLocked(b);
  }

  // Sends in order, many datagrams per system call; returns how many left (sent, or dropped for an
  // error other than a full socket buffer): the rest is to wait.
  std::size_t sendBatchLocked(Binding& b, const std::vector<Bytes>& dgs, const udp::endpoint& to) {
    constexpr std::size_t kBatch = 64;
    std::array<mmsghdr, kBatch> msgs;
    std::array<iovec, kBatch> iov;
    std::size_t i = 0;
    while (i < dgs.size()) {
      const std::size_t n = std::min(kBatch, dgs.size() - i);
      for (std::size_t k = 0; k < n; ++k) {
        iov[k] = {const_cast<std::uint8_t*>(dgs[i + k].data()), dgs[i + k].size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
        msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int sent =
          ::sendmmsg(b.sock.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (sent > 0) {
        std::uint64_t bytes = 0;
        for (int k = 0; k < sent; ++k) bytes += dgs[i + static_cast<std::size_t>(k)].size();
        txBytes.fetch_add(bytes, std::memory_order_relaxed);
        i += static_cast<std::size_t>(sent);
        continue;
      }
      // The first of the batch failed: the socket tells why for that one.
      if (!sendOneLocked(b, dgs[i], to)) break;
      ++i;
    }
    return i;
  }

  // False when the socket buffer is full (the datagram is to wait); other errors drop it.
  bool sendOneLocked(Binding& b, const Bytes& d, const udp::endpoint& to) {
    ssize_t n =
        ::sendto(b.sock.native_handle(), d.data(), d.size(), MSG_DONTWAIT, to.data(), to.size());
    if (n >= 0) {
      txBytes.fetch_add(d.size(), std::memory_order_relaxed);
      return true;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS) return false;
    if (logger.error) {
      logger.error(std::string(logkeys::kFailedToSend) + " data packets: write udp " +
                   to.address().to_string() + ":" + std::to_string(to.port()) + ": " +
                   std::strerror(e));
    }
    return true;
  }

  void waitWritableLocked(const std::shared_ptr<Binding>& b) {
    if (b->waitingWrite || b->stopped.load()) return;
    b->waitingWrite = true;
    std::weak_ptr<Core> weak = weak_from_this();
    asio::post(b->strand, [weak, b] {
      b->sock.async_wait(udp::socket::wait_write, [weak, b](boost::system::error_code ec) {
        auto self = weak.lock();
        std::lock_guard lock(b->sendMu);
        b->waitingWrite = false;
        if (!self || ec || b->stopped.load()) {
          b->backlog.clear();
          return;
        }
        while (!b->backlog.empty()) {
          auto& [d, to] = b->backlog.front();
          if (!self->sendOneLocked(*b, d, to)) break;
          b->backlog.pop_front();
        }
        if (!b->backlog.empty()) self->waitWritableLocked(b);
      });
    });
  }

  void onTimer() {
    Effects fx;
    {
      std::lock_guard lock(mu);
      timer.reset();
      timerAt.reset();
      if (closed) return;
      runTimersLocked(fx, now());
      finish(fx);
    }
    apply(fx);
  }

  // Called by the stack with its lock held: copy, queue, and let the device's queue take it.
  util::Result<std::size_t> output(std::span<const std::uint8_t> packet) {
    std::lock_guard lock(outMu);
    if (outClosed) return util::fail("awg: device closed");
    if (outQueue.size() >= kMaxQueued) return packet.size();  // dropped like a full NIC queue
    outQueue.emplace_back(packet.begin(), packet.end());
    if (!drainPosted) {
      drainPosted = true;
      asio::post(env.executor, [self = shared_from_this()] { self->drainOutput(); });
    }
    return packet.size();
  }

  void drainOutput() {
    // One drain at a time keeps the packets in the order the stack sent them.
    for (int round = 0; round < 16; ++round) {
      std::deque<Bytes> batch;
      {
        std::lock_guard lock(outMu);
        if (outQueue.empty() || outClosed) {
          drainPosted = false;
          return;
        }
        batch.swap(outQueue);
      }
      Effects fx;
      {
        std::lock_guard lock(mu);
        if (closed) return;
        const auto t = now();
        for (auto& p : batch) {
          if (!routedLocked(p)) continue;
          sendPacketLocked(fx, std::move(p), t);
        }
        finish(fx);
      }
      apply(fx);
    }
    // Still more: yield to other work and come back.
    asio::post(env.executor, [self = shared_from_this()] { self->drainOutput(); });
  }

  // Cryptokey routing: a packet goes to the peer only when its destination is one of the peer's
  // allowed IPs.
  bool routedLocked(const Bytes& p) const {
    if (p.size() < 20 || (p[0] >> 4) != 4) return false;
    const std::uint32_t dst = load32be(p.data() + 16);
    for (const auto& pre : allowed) {
      if (pre.contains(dst)) return true;
    }
    return false;
  }

  static util::Task<void> readLoop(std::shared_ptr<Core> self, std::shared_ptr<Binding> b) {
    Bytes buf(kMaxDatagram);
    for (;;) {
      auto [ec] =
          co_await b->sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (b->stopped.load()) break;
      if (ec) {
        if (ec == asio::error::operation_aborted) break;
        if (self->logger.error) {
          self->logger.error(std::string(logkeys::kFailedToReceive) + " packet: " + ec.message());
        }
        break;
      }
      Effects fx;
      int got = 0;
      for (; got < kReadBatch; ++got) {
        udp::endpoint from;
        socklen_t len = static_cast<socklen_t>(from.capacity());
        ssize_t n = ::recvfrom(b->sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT,
                               from.data(), &len);
        if (n < 0) {
          const int e = errno;
          if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR && e != ECONNREFUSED &&
              self->logger.error) {
            self->logger.error(std::string(logkeys::kFailedToReceive) +
                               " packet: " + std::strerror(e));
          }
          break;
        }
        from.resize(len);
        udp::endpoint src = from;
        if (src.address().is_v6() && src.address().to_v6().is_v4_mapped()) {
          src = udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, src.address().to_v6()),
                              src.port());
        }
        std::lock_guard lock(self->mu);
        if (self->closed) co_return;
        self->receiveLocked(fx, ByteView(buf.data(), static_cast<std::size_t>(n)), src,
                            self->now());
      }
      {
        std::lock_guard lock(self->mu);
        if (self->closed) co_return;
        self->finish(fx);
      }
      self->apply(fx);
    }
  }

  util::Result<void> openBindingLocked() {
    const auto* protector = env.protector ? env.protector : &net::SocketProtector::global();
    bool v6 = true;
    auto fd = protector->openSocket(AF_INET6, SOCK_DGRAM);
    if (fd) {
      int off = 0;
      ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      v6 = false;
      fd = protector->openSocket(AF_INET, SOCK_DGRAM);
    }
    if (!fd) return util::fail(util::Error::wrap("awg: open the UDP bind", fd.error()));
    // Room for bursts both ways; the forced sizes pass the system's caps where the process may.
    int size = 4 << 20;
    if (::setsockopt(*fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (::setsockopt(*fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (cfg.fwmark != 0) {
      const int mark = static_cast<int>(cfg.fwmark);
      ::setsockopt(*fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(cfg.listenPort);
      a->sin6_addr = in6addr_any;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(cfg.listenPort);
      len = sizeof *a;
    }
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      const int e = errno;
      ::close(*fd);
      return util::fail(std::string("awg: bind the UDP socket: ") + std::strerror(e));
    }
    len = sizeof ss;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len);
    const std::uint16_t port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    auto strand = asio::make_strand(env.executor);
    udp::socket sock(strand);
    boost::system::error_code ec;
    sock.assign(v6 ? udp::v6() : udp::v4(), *fd, ec);
    if (ec) {
      ::close(*fd);
      return util::fail(util::Error::fromCode(ec, "awg: the UDP bind"));
    }
    auto b = std::make_shared<Binding>(strand, std::move(sock));
    b->v6 = v6;
    b->port = port;
    binding = b;
    asio::co_spawn(b->strand, readLoop(shared_from_this(), b), asio::detached);
    return {};
  }

  void stopBinding(const std::shared_ptr<Binding>& b) {
    if (!b || b->stopped.exchange(true)) return;
    asio::post(b->strand, [b] {
      boost::system::error_code ignored;
      b->sock.cancel(ignored);
    });
  }
};

util::Result<std::unique_ptr<awgDevice>> awgDevice::create(awgDeviceOptions o) {
  if (!o.stack) return util::fail("awg: no network stack for the tunnel");
  if (!o.env.clock) return util::fail("awg: no clock");
  awgCryptoInit();
  auto addresses = o.addresses;
  const std::uint16_t mtu = o.mtu;
  auto core = std::make_shared<Core>(std::move(o));
  stack::InterfaceConfig ic;
  ic.addresses = std::move(addresses);
  ic.mtu = mtu;
  std::weak_ptr<Core> weak = core;
  ic.output = [weak](std::span<const std::uint8_t> packet) -> util::Result<std::size_t> {
    auto c = weak.lock();
    if (!c) return util::fail("awg: device closed");
    return c->output(packet);
  };
  auto iface = core->stack->AddInterface(std::move(ic));
  if (!iface) return util::fail(util::Error::wrap("awg: add the tunnel interface", iface.error()));
  core->iface = *iface;
  return std::unique_ptr<awgDevice>(new awgDevice(core));
}

awgDevice::~awgDevice() {
  Close();
}

util::Result<void> awgDevice::IpcSet(std::string_view text) {
  Core::Effects fx;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return util::fail("awg: device closed");
    awgDeviceConfig next = core_->cfg;
    if (auto ok = awgApplyUAPISet(next, text); !ok) {
      wipeConfig(next);
      return util::fail(ok.error());
    }
    if (next.peers.size() > 1) {
      wipeConfig(next);
      return util::fail("awg: this device carries exactly one peer");
    }
    std::optional<udp::endpoint> ep;
    if (!next.peers.empty() && !next.peers[0].endpoint.empty()) {
      ep = parseEndpoint(next.peers[0].endpoint);
      if (!ep) {
        wipeConfig(next);
        return util::fail("awg: invalid UAPI endpoint: not an IP literal and a port");
      }
    }
    // Checked: from here on nothing fails.
    auto& c = *core_;
    const bool rebuild = !c.session || !sameSession(c.cfg, next);
    const std::uint32_t oldKeepalive = c.cfg.peers.empty() ? 0 : c.cfg.peers[0].persistentKeepalive;
    wipeConfig(c.cfg);
    c.cfg = std::move(next);
    const std::uint32_t keepalive = c.cfg.peers.empty() ? 0 : c.cfg.peers[0].persistentKeepalive;
    c.timers.setSettings(awgTimerSettings::from(c.cfg.timing, keepalive));
    c.allowed =
        c.cfg.peers.empty() ? std::vector<Prefix4>{} : v4Prefixes(c.cfg.peers[0].allowedIPs);
    if (ep) c.endpoint = ep;
    if (c.cfg.peers.empty()) c.endpoint.reset();
    if (rebuild) {
      c.session.reset();
      c.staged.clear();
      c.timers = awgTimers(c.timers.settings());
      if (c.cfg.privateKey && !c.cfg.peers.empty()) {
        auto settings = awgSessionSettingsFor(c.cfg, 0);
        if (settings) {
          c.session = std::make_unique<awgPeerSession>(*settings, c.rng);
          awgWipe(settings->privateKey);
          awgWipe(settings->presharedKey);
        }
      }
    }
    // A keepalive interval that is switched on while up is announced at once, as WireGuard does.
    if (c.up && keepalive != 0 && (keepalive != oldKeepalive || rebuild)) {
      c.sendPacketLocked(fx, {}, c.now());
    }
    c.finish(fx);
  }
  core_->apply(fx);
  return {};
}

std::string awgDevice::IpcGet() const {
  std::lock_guard lock(core_->mu);
  const auto& c = *core_;
  std::string out;
  auto line = [&](std::string_view k, const std::string& v) {
    out.append(k);
    out += '=';
    out += v;
    out += '\n';
  };
  line("listen_port", std::to_string(c.binding ? c.binding->port : c.cfg.listenPort));
  if (c.cfg.fwmark) line("fwmark", std::to_string(c.cfg.fwmark));
  const auto& o = c.cfg.obfuscation;
  if (o.jc) {
    line("jc", std::to_string(o.jc));
    line("jmin", std::to_string(o.jmin));
    line("jmax", std::to_string(o.jmax));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (o.pad[i]) line("s" + std::to_string(i + 1), std::to_string(o.pad[i]));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& h = o.headers[i];
    if (h.lo == i + 1 && h.hi == i + 1) continue;
    line("h" + std::to_string(i + 1),
         h.lo == h.hi ? std::to_string(h.lo) : std::to_string(h.lo) + "-" + std::to_string(h.hi));
  }
  for (const auto& [k, v] : c.cfg.timing) line(k, std::to_string(v));
  for (const auto& p : c.cfg.peers) {
    line("public_key", hex(p.publicKey));
    line("protocol_version", "1");
    if (c.endpoint) {
      const auto& a = c.endpoint->address();
      line("endpoint", (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" +
                           std::to_string(c.endpoint->port()));
    }
    const std::int64_t ns = c.session ? c.session->times().lastHandshakeWallNs : 0;
    line("last_handshake_time_sec", std::to_string(ns / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(ns % 1'000'000'000));
    line("tx_bytes", std::to_string(c.txBytes.load()));
    line("rx_bytes", std::to_string(c.rxBytes.load()));
    line("persistent_keepalive_interval", std::to_string(p.persistentKeepalive));
    for (const auto& a : p.allowedIPs) line("allowed_ip", a);
  }
  return out;
}

util::Result<void> awgDevice::Up() {
  Core::Effects fx;
  {
    std::lock_guard lock(core_->mu);
    auto& c = *core_;
    if (c.closed) return util::fail("awg: device closed");
    if (c.up) return {};
    if (!c.binding) {
      if (auto ok = c.openBindingLocked(); !ok) return ok;
      c.say(fx, std::string(logkeys::kBindUpdated));
    }
    c.up = true;
    c.say(fx, std::string(logkeys::kInterfaceState) + " Down, requested Up, now Up");
    if (!c.cfg.peers.empty() && c.cfg.peers[0].persistentKeepalive != 0) {
      c.sendPacketLocked(fx, {}, c.now());
    }
    c.finish(fx);
  }
  core_->apply(fx);
  return {};
}

void awgDevice::Close() {
  std::shared_ptr<stack::DeviceInterface> iface;
  std::shared_ptr<Binding> binding;
  bool wasUp = false;
  {
    std::lock_guard lock(core_->mu);
    auto& c = *core_;
    if (c.closed) return;
    wasUp = c.up;
    c.closed = true;
    c.up = false;
    if (c.timer) c.timer->cancel();
    c.timer.reset();
    c.session.reset();  // zeroes the static and session keys
    c.staged.clear();
    wipeConfig(c.cfg);
    c.cfg = awgDeviceConfig{};
    iface = std::move(c.iface);
    binding = std::move(c.binding);
  }
  {
    std::lock_guard lock(core_->outMu);
    core_->outClosed = true;
    core_->outQueue.clear();
  }
  core_->stopBinding(binding);
  if (iface) iface->Remove();
  if (wasUp && core_->logger.verbose) {
    core_->logger.verbose(std::string(logkeys::kInterfaceState) + " Up, requested Down, now Down");
  }
}

std::shared_ptr<stack::DeviceInterface> awgDevice::tunnel() const {
  std::lock_guard lock(core_->mu);
  return core_->iface;
}

}  // namespace engines::awg
