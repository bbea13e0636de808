#include "core/stack/lwip_stack.h"

#include <unordered_set>

#include "core/stack/adapter_state.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/tun_interface.h"
#include "core/stack/udp_conn.h"
#include "lwip/init.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "vl_port.h"

namespace stack {

using detail::StackLock;
using util::Result;

namespace {

static_assert(LwipStack::kTick == std::chrono::milliseconds(TCP_TMR_INTERVAL),
              "the stack's tick drives lwIP's TCP timer at its own interval");

constexpr std::size_t kPoolBufSize = 2048;
constexpr std::size_t kPoolKeep = 64;

u32_t lwipNow() {
  return static_cast<u32_t>(detail::monoNowNs() / 1'000'000);
}

// --- packet buffer pool

std::mutex poolMu;
std::vector<std::vector<std::uint8_t>> pool;

}  // namespace

// --- the stack

LwipStack::LwipStack(util::Executor ex, util::Clock& clock) : ex_(std::move(ex)), clock_(clock) {}

LwipStack::~LwipStack() {
  Close();
}

Result<std::shared_ptr<LwipStack>> NewLWIPStack(util::Executor ex, util::Clock& clock) {
  static std::once_flag lwipInit;
  std::shared_ptr<LwipStack> s(new LwipStack(std::move(ex), clock));
  {
    StackLock sl;
    auto& st = detail::state();
    if (st.current != nullptr) return util::fail("a lwip stack is already open");
    st.clock.store(&clock);
    std::call_once(lwipInit, [] {
      vl_lwip_set_now(lwipNow);
      lwip_init();
    });
    auto& tun = tunInterface();
    tun.attachLocked(s->ex_);
    st.interfaces.push_back(&tun);
    sys_restart_timeouts();
    st.current = s.get();
  }
  std::weak_ptr<LwipStack> weak = s;
  std::lock_guard lock(s->timerMu_);
  s->tickTimer_ = clock.schedule(LwipStack::kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  s->stallTimer_ = clock.schedule(LwipStack::kStallCheck, [weak] {
    if (auto self = weak.lock()) self->stallCheck();
  });
  return s;
}

std::shared_ptr<LwipStack> CurrentStack() {
  StackLock sl;
  auto& st = detail::state();
  return st.current ? st.current->weak_from_this().lock() : nullptr;
}

Result<std::size_t> LwipStack::Write(std::span<const std::uint8_t> pkt) {
  if (closed_.load()) return util::fail("stack closed");
  if (pkt.empty()) return std::size_t{0};
  const int version = pkt[0] >> 4;
  if (version == 6) {
    if (pkt.size() < 7) return util::fail("short IPv6 packet");
    return util::fail("packet not handled");  // IPv6 is refused before the stack
  }
  if (version != 4) return util::fail("unknown IP version");
  if (pkt.size() < 10) return util::fail("short IPv4 packet");
  if (pkt.size() > 0xFFFF) return util::fail("packet not handled");

  StackLock sl;
  if (closed_.load()) return util::fail("stack closed");
  return tunInterface().inputLocked(pkt);
}

Result<std::shared_ptr<DeviceInterface>> LwipStack::AddInterface(InterfaceConfig config) {
  if (auto ok = DeviceInterface::validate(config); !ok) return util::fail(ok.error());
  const std::size_t wanted = config.addresses.size();
  auto dev = std::make_shared<DeviceInterface>(std::move(config), clock_);
  {
    StackLock sl;
    if (closed_.load()) return util::fail("stack closed");
    std::size_t netifs = 0;
    for (Interface* i : detail::state().interfaces) {
      if (auto* d = dynamic_cast<DeviceInterface*>(i)) netifs += d->addresses().size();
    }
    if (netifs + wanted > DeviceInterface::kMaxNetifs) {
      return util::fail("stack: too many interfaces");
    }
    dev->attachLocked();
  }
  return dev;
}

void LwipStack::RestartTimeouts() {
  StackLock sl;
  if (!closed_.load()) sys_restart_timeouts();
}

void LwipStack::tick() {
  if (closed_.load()) return;
  {
    StackLock sl;
    if (closed_.load()) return;
    sys_check_timeouts();
  }
  if (++ticks_ % kIdleReapEveryTicks == 0) {
    reapIdleHalfClosed();
    auditPcbs();
  }
  std::weak_ptr<LwipStack> weak = weak_from_this();
  std::lock_guard lock(timerMu_);
  if (closed_.load()) return;
  tickTimer_ = clock_.schedule(kTick, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void LwipStack::stallCheck() {
  if (closed_.load()) return;
  reapStalledReceive();
  std::weak_ptr<LwipStack> weak = weak_from_this();
  std::lock_guard lock(timerMu_);
  if (closed_.load()) return;
  stallTimer_ = clock_.schedule(kStallCheck, [weak] {
    if (auto self = weak.lock()) self->stallCheck();
  });
}

void LwipStack::reapIdleHalfClosed() {
  constexpr std::size_t kMaxPerRun = 256;
  const std::int64_t now = clock_.wallNowNs();
  const std::int64_t cutoff = now - kIdleHalfCloseCutoff.count();
  std::vector<std::shared_ptr<TcpConn>> picked;
  for (auto& c : detail::snapshotTcp()) {
    if (picked.size() >= kMaxPerRun) break;
    std::int64_t at = c->halfClosedAt();
    if (at != 0 && at <= cutoff && c->state() == tcpConnState::kWriteClosed) picked.push_back(c);
  }
  for (auto& c : picked) {
    StackLock sl;
    c->reapIfIdleHalfClosedLocked(cutoff, now);
  }
}

void LwipStack::reapStalledReceive() {
  const std::int64_t cutoff = detail::monoNowNs() - kStallCutoff.count();
  for (auto& c : detail::snapshotTcp()) {
    std::int64_t at = c->recvBlockedAt();
    if (at == 0 || at > cutoff) continue;
    StackLock sl;
    c->reapIfStalledLocked(cutoff);
  }
}

void LwipStack::auditPcbs() {
  // The destroy callback records every free lwIP makes through tcp_free; this walk is the
  // backstop for a pcb leaving the lists any other way. Once per idle reap, one pass.
  StackLock sl;
  std::unordered_set<const tcp_pcb*> live;
  long budget = 1'000'000;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr && budget > 0; p = p->next, --budget) {
    live.insert(p);
  }
  for (const tcp_pcb* p = tcp_tw_pcbs; p != nullptr && budget > 0; p = p->next, --budget) {
    live.insert(p);
  }
  for (auto& c : detail::snapshotTcp()) {
    const tcp_pcb* p = c->believedPcbLocked();
    if (p != nullptr && live.count(p) == 0) c->disownLocked();
  }
}

void LwipStack::Close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(timerMu_);
    if (tickTimer_) tickTimer_->cancel();
    if (stallTimer_) stallTimer_->cancel();
  }
  auto& st = detail::state();
  auto& tun = tunInterface();
  {
    StackLock sl;
    st.generation++;
    tun.stopLocked();
    if (st.current == this) st.current = nullptr;
    // Device interfaces go with the stack: lwIP is process-wide, and the next stack must not
    // find their netifs.
    const std::vector<Interface*> interfaces = st.interfaces;
    for (Interface* i : interfaces) {
      if (auto* d = dynamic_cast<DeviceInterface*>(i)) d->removeLocked(util::Error("stack closed"));
    }
  }
  for (auto& c : tun.snapshotUdp()) c->Close();
  for (auto& c : detail::snapshotTcp()) c->Abort();
  StackLock sl;
  // What is left are pcbs we already let go (closing, TIME-WAIT): lwIP is process-wide, so they
  // are ended now rather than left to a later stack.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  tun.detachLocked();
  std::erase(st.interfaces, static_cast<Interface*>(&tun));
  if (st.clock.load() == &clock_) st.clock.store(nullptr);
}

// --- registrations: the TUN interface's

void RegisterOutputFn(OutputFn fn) {
  StackLock sl;
  tunInterface().setOutputLocked(std::move(fn));
}

void RegisterSegmentedOutputFn(SegmentedOutputFn fn) {
  StackLock sl;
  tunInterface().setSegmentedOutputLocked(std::move(fn));
}

void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> h) {
  StackLock sl;
  tunInterface().setTcpHandlerLocked(std::move(h));
}

void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> h) {
  StackLock sl;
  tunInterface().setUdpHandlerLocked(std::move(h));
}

// --- buffers

void FreeBytes(std::vector<std::uint8_t>&& buf) {
  if (buf.size() < kPoolBufSize) return;
  std::lock_guard lock(poolMu);
  if (pool.size() < kPoolKeep) pool.push_back(std::move(buf));
}

std::vector<std::uint8_t> TakeBytes() {
  {
    std::lock_guard lock(poolMu);
    if (!pool.empty()) {
      auto b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  return std::vector<std::uint8_t>(kPoolBufSize);
}

}  // namespace stack
