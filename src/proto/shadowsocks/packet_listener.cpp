#include "proto/shadowsocks/packet_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <deque>

#include "proto/shadowsocks/address.h"
#include "proto/shadowsocks/framing.h"

namespace asio = boost::asio;

namespace proto::shadowsocks {

namespace {

using util::Result;
using util::Task;

constexpr std::size_t kMaxDatagram = 65535;
// Replies waiting for a reader, like a socket's receive buffer; later ones are dropped.
constexpr std::size_t kInboxLimit = 128;

util::Error closedError() {
  return util::Error("use of closed network connection");
}

// A packet endpoint's connection cannot time out a read, so one pump reads it for the
// connection's whole life and ReadFrom waits on the pump's queue, under its own deadline.
struct PacketState {
  PacketState(std::shared_ptr<net::DatagramConn> innerConn, util::Executor executor, util::Clock& c,
              std::shared_ptr<const Key> k, std::shared_ptr<const SaltGenerator> s)
      : inner(std::move(innerConn)),
        ex(std::move(executor)),
        clock(c),
        key(std::move(k)),
        salts(std::move(s)) {}

  const std::shared_ptr<net::DatagramConn> inner;
  const util::Executor ex;
  util::Clock& clock;
  const std::shared_ptr<const Key> key;
  const std::shared_ptr<const SaltGenerator> salts;

  std::mutex mu;
  std::deque<std::vector<std::uint8_t>> inbox;
  std::optional<util::Error> readErr;
  std::shared_ptr<util::Signal> waiter;
  std::optional<util::TimePoint> deadline;
  // One timer for the deadline while a reader waits, kept across reads: it is re-armed only for
  // an earlier deadline, and when it fires for one that has moved on, the reader re-arms it.
  std::shared_ptr<util::Timer> deadlineTimer;
  std::optional<util::TimePoint> timerAt;
  std::uint64_t timerGen = 0;
  bool closed = false;
  bool pumping = false;

  // Under mu: makes sure a timer wakes the reader no later than the deadline.
  void armDeadlineLocked(const std::shared_ptr<PacketState>& self) {
    if (!deadline || (timerAt && *timerAt <= *deadline)) return;
    if (deadlineTimer) deadlineTimer->cancel();
    const std::uint64_t gen = ++timerGen;
    timerAt = deadline;
    std::weak_ptr<PacketState> weak = self;
    deadlineTimer = clock.schedule(*deadline - clock.now(), [weak, gen] {
      auto st = weak.lock();
      if (!st) return;
      std::shared_ptr<util::Signal> wake;
      {
        std::lock_guard lock(st->mu);
        if (st->timerGen != gen) return;
        st->timerAt.reset();
        st->deadlineTimer.reset();
        wake = st->takeWaiterLocked();
      }
      if (wake) wake->fire();
    });
  }

  // Under mu: the waiting reader, removed, to be woken after the lock is released.
  std::shared_ptr<util::Signal> takeWaiterLocked() { return std::exchange(waiter, nullptr); }

  static Task<void> pump(std::shared_ptr<PacketState> s) {
    // Left uninitialised: only what a datagram fills is touched (a new flow per DNS query would
    // otherwise clear 64 KiB, and hold it resident, for every query).
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kMaxDatagram);
    const std::span<std::uint8_t> into(buf.get(), kMaxDatagram);
    // Ends when the inner connection fails, which Close() brings about.
    for (;;) {
      auto n = co_await s->inner->Read(into);
      std::shared_ptr<util::Signal> wake;
      {
        std::lock_guard lock(s->mu);
        if (!n) {
          s->readErr = s->closed ? closedError() : n.error();
        } else if (s->inbox.size() < kInboxLimit) {
          s->inbox.emplace_back(buf.get(), buf.get() + *n);
        }
        wake = s->takeWaiterLocked();
      }
      if (wake) wake->fire();
      if (!n) co_return;
    }
  }
};

class ShadowsocksPacketConn final : public net::PacketConn {
 public:
  explicit ShadowsocksPacketConn(std::shared_ptr<PacketState> s) : s_(std::move(s)) {}
  ~ShadowsocksPacketConn() override { Close(); }

  Task<Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto s = s_;
    std::vector<std::uint8_t> packet;
    // Each pass ends the read or waits for one event: a reply, an error, the deadline, a new
    // deadline or Close().
    for (;;) {
      std::shared_ptr<util::Signal> sig;
      std::shared_ptr<util::Signal> displaced;
      bool startPump = false;
      {
        std::lock_guard lock(s->mu);
        if (s->closed) co_return util::fail(closedError());
        if (!s->inbox.empty()) {
          packet = std::move(s->inbox.front());
          s->inbox.pop_front();
          break;
        }
        if (s->readErr) co_return util::fail(*s->readErr);
        if (s->deadline && s->clock.now() >= *s->deadline)
          co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
        if (!s->pumping) s->pumping = startPump = true;
        sig = util::Signal::make(s->ex);
        displaced = std::exchange(s->waiter, sig);
        s->armDeadlineLocked(s);
      }
      if (displaced) displaced->fire();
      if (startPump) {
        auto task = PacketState::pump(s);
        asio::co_spawn(s->ex, std::move(task), asio::detached);
      }
      co_await sig->wait();
    }
    co_return decode(packet, buf);
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                    net::Destination to) override {
    auto s = s_;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return util::fail(closedError());
    }
    std::vector<std::uint8_t> plain;
    plain.reserve(19 + data.size());
    appendAddress(to, plain);
    plain.insert(plain.end(), data.begin(), data.end());
    auto sealed = sealPacket(*s->key, *s->salts, plain);
    if (!sealed) co_return util::fail(sealed.error());
    auto wrote = co_await s->inner->Write(*sealed);
    if (!wrote) co_return util::fail(wrote.error());
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(s_->mu);
      const auto old = std::exchange(s_->deadline, when);
      // Only an earlier deadline needs the waiting reader now; its timer for a later one fires at
      // the old deadline, and the reader re-checks then. A flow moves its deadline on every
      // datagram, so this keeps the reader asleep.
      if (when && (!old || *when < *old)) wake = s_->takeWaiterLocked();
    }
    if (wake) wake->fire();
  }

  void Close() override {
    std::shared_ptr<util::Signal> wake;
    {
      std::lock_guard lock(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      wake = s_->takeWaiterLocked();
      ++s_->timerGen;
      if (s_->deadlineTimer) s_->deadlineTimer->cancel();
      s_->deadlineTimer.reset();
      s_->timerAt.reset();
    }
    if (wake) wake->fire();
    s_->inner->Close();
  }

 private:
  Result<net::Datagram> decode(std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t> buf) const {
    std::vector<std::uint8_t> plain;
    if (auto ok = openPacket(*s_->key, packet, plain); !ok) return util::fail(ok.error());
    auto addr = parseAddress(plain);
    if (!addr) return util::fail(util::Error::wrap("shadowsocks: bad reply", addr.error()));
    auto from = net::Address::parse(addr->host);
    if (!from)
      return util::fail(util::Error::wrap("shadowsocks: bad reply source address", from.error()));
    auto payload = std::span<const std::uint8_t>(plain).subspan(addr->size);
    if (payload.size() > buf.size()) return util::fail("shadowsocks: datagram larger than buffer");
    std::copy(payload.begin(), payload.end(), buf.begin());
    return net::Datagram{payload.size(),
                         net::Destination{std::move(*from), addr->port, net::Network::kUdp}};
  }

  std::shared_ptr<PacketState> s_;
};

}  // namespace

util::Result<std::shared_ptr<PacketListener>> PacketListener::make(
    std::shared_ptr<net::PacketEndpoint> endpoint, std::shared_ptr<const Key> key,
    util::Clock& clock, std::shared_ptr<const SaltGenerator> salts) {
  if (!key) return util::fail("argument key must not be nil");
  if (!endpoint) return util::fail("argument endpoint must not be nil");
  if (!salts) salts = randomSaltGenerator();
  if (auto ok = salts->check(key->saltSize()); !ok) return util::fail(ok.error());
  return std::make_shared<PacketListener>(std::move(endpoint), std::move(key), clock,
                                          std::move(salts));
}

PacketListener::PacketListener(std::shared_ptr<net::PacketEndpoint> endpoint,
                               std::shared_ptr<const Key> key, util::Clock& clock,
                               std::shared_ptr<const SaltGenerator> salts)
    : endpoint_(std::move(endpoint)),
      key_(std::move(key)),
      clock_(clock),
      salts_(salts ? std::move(salts) : randomSaltGenerator()) {}

Task<Result<std::shared_ptr<net::PacketConn>>> PacketListener::ListenPacket(util::Context ctx) {
  auto connect = endpoint_->Connect(std::move(ctx));
  auto inner = co_await std::move(connect);
  if (!inner) co_return util::fail(inner.error());
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<PacketState>(std::move(*inner), ex, clock_, key_, salts_);
  co_return std::shared_ptr<net::PacketConn>(
      std::make_shared<ShadowsocksPacketConn>(std::move(state)));
}

}  // namespace proto::shadowsocks
