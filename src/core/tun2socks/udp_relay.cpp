#include "core/tun2socks/udp_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <fmt/format.h>

#include "util/fault.h"
#include "util/log.h"

namespace tun2socks {

namespace asio = boost::asio;

std::unique_ptr<std::uint8_t[]> UDPBufferPool::take() {
  {
    // A reused buffer still holds old bytes, so a reader may use no more than the size its read
    // reported.
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<std::uint8_t[]>(kSize);
}

void UDPBufferPool::give(std::unique_ptr<std::uint8_t[]> buf) {
  // At most 256 buffers of 8192 bytes stay pooled, 2 MiB in total; one returned beyond that is
  // freed on return.
  std::lock_guard lock(mu_);
  // Keep enough for a burst of busy flows; idle memory beyond that goes back to the allocator.
  if (free_.size() < 256) free_.push_back(std::move(buf));
}

namespace {
UDPBufferPool& bufferPool() {
  static UDPBufferPool pool;
  return pool;
}
}  // namespace

PanicLimiter& udpRelayPanicLimiter() {
  static PanicLimiter l;
  return l;
}

// --- proxy relay

udpHandler::udpHandler(util::Executor ex, util::Clock& clock,
                       std::shared_ptr<net::PacketListener> listener, util::Context session)
    : ex_(std::move(ex)),
      clock_(clock),
      listener_(std::move(listener)),
      session_(std::move(session)) {}

// The target goes unused: one packet connection serves the whole flow, and ReceiveTo gives a
// destination with each datagram. If ListenPacket fails, no entry is left behind.
util::Task<util::Result<void>> udpHandler::Connect(std::shared_ptr<stack::UdpConn> conn,
                                                   stack::UdpEndpoint) {
  util::Context ctx = session_;
  auto listen = listener_->ListenPacket(ctx);
  auto opened = co_await std::move(listen);
  if (!opened) co_return util::fail(opened.error());
  auto pc = *opened;
  auto flow = std::make_shared<Flow>();
  flow->pc = pc;
  {
    std::lock_guard lock(mu_);
    // The entry must exist before the read loop starts, because closeFlow finds the packet
    // connection to close through it.
    conns_[conn.get()] = flow;
  }
  asio::co_spawn(ex_, readLoop(conn, pc), asio::detached);
  co_return util::Result<void>{};
}

util::Task<void> udpHandler::readLoop(std::shared_ptr<stack::UdpConn> conn,
                                      std::shared_ptr<net::PacketConn> pc) {
  auto self = shared_from_this();
  auto buf = bufferPool().take();
  try {
    for (;;) {
      // ReceiveTo moves the same deadline, so traffic in either direction extends the flow, and 30
      // seconds of silence end it.
      pc->SetReadDeadline(clock_.now() + kTimeout);
      std::span<std::uint8_t> span(buf.get(), UDPBufferPool::kSize);
      auto got = co_await pc->ReadFrom(span);
      if (!got) break;
      const net::Datagram d = *got;
      if (d.size > UDPBufferPool::kSize) break;
      // This test must precede the IPv4 one: the unspecified IPv6 address would otherwise be
      // skipped and the flow kept, instead of ending it.
      if (d.from.isIp() && d.from.address.ipAddress().is_unspecified()) break;
      // The application side speaks IPv4 only: a reply named by a domain or from an IPv6 source
      // cannot be delivered to it, and the flow goes on without it.
      if (!d.from.isIp() || !d.from.address.ipAddress().is_v4()) continue;
      auto wrote =
          conn->WriteFrom(std::span<const std::uint8_t>(buf.get(), d.size), d.from.udpEndpoint());
      if (!wrote) break;
    }
  } catch (...) {
    logRecoveredPanic(udpRelayPanicLimiter(), clock_,
                      "recovered panic in the UDP relay; dropping this flow");
  }
  closeFlow(conn);
  bufferPool().give(std::move(buf));
}

util::Result<void> udpHandler::ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                                         std::span<const std::uint8_t> data,
                                         stack::UdpEndpoint target) {
  std::shared_ptr<Flow> flow;
  bool start = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn.get());
    if (it == conns_.end()) {
      return util::fail(fmt::format(
          "connection {}:{}->{}:{} does not exist", conn->LocalAddr().address().to_string(),
          conn->LocalAddr().port(), target.address().to_string(), target.port()));
    }
    flow = it->second;
    if (flow->queue.size() >= kMaxQueued) return util::Result<void>{};
    flow->queue.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()),
                             net::Destination::udp(target));
    if (!flow->writing) start = flow->writing = true;
  }
  flow->pc->SetReadDeadline(clock_.now() + kTimeout);
  if (start) util::spawn(ex_, writeLoop(conn, flow));
  return util::Result<void>{};
}

// One writer per flow keeps the application's datagrams in order.
util::Task<void> udpHandler::writeLoop(std::shared_ptr<stack::UdpConn> conn,
                                       std::shared_ptr<Flow> flow) {
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::pair<std::vector<std::uint8_t>, net::Destination>> batch;
    {
      std::lock_guard lock(mu_);
      // Testing for empty and clearing the flag under one lock leaves no gap in which ReceiveTo
      // could queue a datagram behind a writer about to stop.
      if (flow->queue.empty()) {
        flow->writing = false;
        co_return;
      }
      // Taking the whole queue keeps the lock out of the awaited writes; datagrams arriving
      // meanwhile form the next batch.
      batch.swap(flow->queue);
    }
    for (auto& item : batch) {
      std::span<const std::uint8_t> bytes(item.first);
      auto write = flow->pc->WriteTo(bytes, item.second);
      auto wrote = co_await std::move(write);
      if (!wrote) {
        util::log::debug("udp relay: write to the proxy failed", {{"err", wrote.error()}});
      }
    }
  }
}

bool udpHandler::owns(const std::shared_ptr<stack::UdpConn>& conn) const {
  std::lock_guard lock(mu_);
  return conns_.contains(conn.get());
}

std::size_t udpHandler::flowCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

void udpHandler::closeAll() {
  std::map<stack::UdpConn*, std::shared_ptr<Flow>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
  }
  for (auto& [conn, flow] : all) {
    conn->Close();
    flow->pc->Close();
  }
}

void udpHandler::closeFlow(const std::shared_ptr<stack::UdpConn>& conn) {
  conn->Close();
  std::shared_ptr<Flow> flow;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn.get());
    if (it != conns_.end()) {
      flow = std::move(it->second);
      conns_.erase(it);
    }
  }
  if (flow) flow->pc->Close();
}

// --- DNS fallback

dnsFallbackHandler::dnsFallbackHandler(util::Executor ex, util::Clock& clock,
                                       std::function<bool()> active)
    : ex_(std::move(ex)), clock_(clock), active_(std::move(active)) {}

dnsFallbackHandler::~dnsFallbackHandler() {
  std::lock_guard lock(mu_);
  for (auto& [key, e] : idle_) {
    if (e.timer) e.timer->cancel();
  }
}

util::Task<util::Result<void>> dnsFallbackHandler::Connect(std::shared_ptr<stack::UdpConn> conn,
                                                           stack::UdpEndpoint target) {
  if (target.port() != 53) co_return util::fail("Cannot handle non-DNS packet");
  touch(conn, true);
  co_return util::Result<void>{};
}

util::Result<void> dnsFallbackHandler::ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                                                 std::span<const std::uint8_t> data,
                                                 stack::UdpEndpoint target) {
  // Only DNS is answered here; anything else would come back to the application as a forged reply.
  if (target.port() != 53) return util::fail("Cannot handle non-DNS packet");
  touch(conn, false);
  if (data.size() < 12) return util::fail("Received malformed DNS query");
  // The query comes back as a truncated, error-free answer with no records: the resolver of the
  // application retries over TCP, which the TCP relay carries.
  std::vector<std::uint8_t> answer(data.begin(), data.end());
  // 0x80 marks a response and 0x02 a truncated one: a query byte of 0x01, recursion desired,
  // becomes 0x83. The next line clears the four response code bits, meaning no error.
  answer[2] |= 0x82;
  answer[3] &= 0xF0;
  answer[6] = answer[4];
  answer[7] = answer[5];
  // The task owns the answer and a reference to conn, as it runs later. The source is the queried
  // target, so the application sees the resolver it asked.
  asio::post(ex_, [conn, answer = std::move(answer), target] {
    auto r = conn->WriteFrom(answer, target);
    if (!r) util::log::debug("dns fallback: answer not delivered", {{"err", r.error()}});
  });
  return util::Result<void>{};
}

std::size_t dnsFallbackHandler::idleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void dnsFallbackHandler::closeAll() {
  std::map<stack::UdpConn*, udpFallbackIdleEntry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(idle_);
  }
  for (auto& [key, e] : all) {
    if (e.timer) e.timer->cancel();
    e.conn->Close();
  }
}

// Renews the idle deadline but arms a timer for a new entry only. A query at 0 s arms 5 s; another
// at 3 s moves the deadline to 8 s, and expire, run at 5 s, arms the remaining 3 s.
void dnsFallbackHandler::touch(const std::shared_ptr<stack::UdpConn>& conn, bool own) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = idle_.try_emplace(conn.get());
  auto& e = it->second;
  e.deadline = clock_.wallNowNs() + std::chrono::nanoseconds(kIdle).count();
  if (own) e.own = true;
  if (fresh) {
    e.conn = conn;
    // A later flow can reuse the address of a freed UdpConn; the id tells a stale timer from the
    // current entry's.
    e.id = nextId_++;
    arm(e, kIdle);
  }
}

// Call with mu_ held. The callback uses the raw pointer as a lookup key only, so the timer keeps
// neither flow nor handler alive.
void dnsFallbackHandler::arm(udpFallbackIdleEntry& e, util::Duration after) {
  std::weak_ptr<dnsFallbackHandler> weak = weak_from_this();
  stack::UdpConn* key = e.conn.get();
  const std::uint64_t id = e.id;
  e.timer = clock_.schedule(after, [weak, key, id] {
    if (auto self = weak.lock()) self->expire(key, id);
  });
}

void dnsFallbackHandler::expire(stack::UdpConn* key, std::uint64_t id) {
  std::shared_ptr<stack::UdpConn> toClose;
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end() || it->second.id != id) return;  // stale entry
    auto& e = it->second;
    const std::int64_t now = clock_.wallNowNs();
    if (e.deadline > now) {
      arm(e, std::chrono::nanoseconds(e.deadline - now));
      return;
    }
    // Runs with mu_ held, so active_ must not call back into this handler. An entry made by
    // ReceiveTo alone is dropped unclosed once the fallback is inactive; one opened by Connect is
    // closed either way.
    const bool handBack = !e.own && !active_();
    if (!handBack) toClose = e.conn;
    idle_.erase(it);
  }
  // A flow the proxy path owns now is left to it; any other flow ends here.
  if (toClose) toClose->Close();
}

// --- switch

toggleUDPConnHandler::toggleUDPConnHandler(util::Clock& clock, std::shared_ptr<udpHandler> handler)
    : Handler(std::move(handler)), clock_(clock) {}

bool toggleUDPConnHandler::dnsHeld() const {
  // Read once, so a clearHold between the two tests cannot give a mixed answer; 0 means no hold.
  const std::int64_t until = dnsHoldUntil.load();
  return until != 0 && clock_.wallNowNs() < until;
}

void toggleUDPConnHandler::holdDNS(util::Duration d) {
  // A new hold replaces the old one even when shorter: 10 s followed at once by 2 s ends after 2
  // s.
  dnsHoldUntil.store(clock_.wallNowNs() +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

util::Task<util::Result<void>> toggleUDPConnHandler::Connect(std::shared_ptr<stack::UdpConn> conn,
                                                             stack::UdpEndpoint target) {
  if (UseFallback.load() || (target.port() == 53 && dnsHeld())) {
    {
      auto task = FallbackHandler->Connect(conn, target);
      co_return co_await std::move(task);
    }
  }
  {
    auto task = Handler->Connect(conn, target);
    co_return co_await std::move(task);
  }
}

util::Result<void> toggleUDPConnHandler::ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                                                   std::span<const std::uint8_t> data,
                                                   stack::UdpEndpoint target) {
  const bool owned = Handler->owns(conn);
  // DNS on a flow the relay does not own goes to the fallback even with the switch off, since the
  // relay would refuse it. During a hold, DNS on an owned flow goes there too.
  const bool dnsViaFallback = target.port() == 53 && (dnsHeld() || !owned);
  if (dnsViaFallback) return FallbackHandler->ReceiveTo(conn, data, target);
  // A flow the proxy relay opened stays with it when the switch turns: only new flows and DNS
  // follow a change, or the fallback would answer a live QUIC or call flow as if it were DNS.
  if (owned || !UseFallback.load()) return Handler->ReceiveTo(conn, data, target);
  // Only datagrams to ports other than 53 on flows the relay does not own get here, and the
  // fallback refuses them.
  return FallbackHandler->ReceiveTo(conn, data, target);
}

void toggleUDPConnHandler::setReprobeListener(std::shared_ptr<UDPReprobeListener> l) {
  std::lock_guard lock(listenerMu_);
  reprobeListener_ = std::move(l);
}

std::shared_ptr<UDPReprobeListener> toggleUDPConnHandler::reprobeListener() const {
  std::lock_guard lock(listenerMu_);
  return reprobeListener_;
}

// --- split

util::Task<util::Result<void>> appleSplitUDPHandler::Connect(std::shared_ptr<stack::UdpConn> conn,
                                                             stack::UdpEndpoint target) {
  if (bypass_ && bypass_(target)) {
    auto task = direct_->Connect(conn, target);
    co_return co_await std::move(task);
  }
  {
    auto task = inner_->Connect(conn, target);
    co_return co_await std::move(task);
  }
}

util::Result<void> appleSplitUDPHandler::ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                                                   std::span<const std::uint8_t> data,
                                                   stack::UdpEndpoint target) {
  // Ownership decides, not a second bypass test, so a flow stays with the relay that opened it
  // even if the predicate's answer changes.
  if (direct_->owns(conn)) return direct_->ReceiveTo(conn, data, target);
  return inner_->ReceiveTo(conn, data, target);
}

}  // namespace tun2socks
