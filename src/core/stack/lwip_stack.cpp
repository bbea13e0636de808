#include "core/stack/lwip_stack.h"

#include <arpa/inet.h>

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_conn.h"
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "util/fault.h"
#include "util/log.h"
#include "vl_port.h"

namespace stack {

using detail::StackLock;
using util::Result;

namespace {

constexpr std::uint16_t kMtu = 1500;
constexpr u8_t kPollInterval = 8;  // in lwIP's coarse timer periods (500 ms)
constexpr std::size_t kPoolBufSize = 2048;
constexpr std::size_t kPoolKeep = 64;

[[noreturn]] void fatal(const char* text) {
  util::log::error(text);
  std::abort();
}

boost::asio::ip::address_v4 toAddr(const ip_addr_t& a) {
  return boost::asio::ip::address_v4(ntohl(ip4_addr_get_u32(ip_2_ip4(&a))));
}

ip_addr_t fromAddr(const boost::asio::ip::address_v4& a) {
  ip_addr_t out;
  ip_addr_set_ip4_u32_val(out, htonl(a.to_uint()));
  return out;
}

u32_t lwipNow() {
  return static_cast<u32_t>(detail::monoNowNs() / 1'000'000);
}

// --- packet buffer pool

std::mutex poolMu;
std::vector<std::vector<std::uint8_t>> pool;

// --- output

// Hands one packet, made contiguous, to the registered output: joined segments go through the
// coalescer when the writer takes them.
Result<std::size_t> emitPacket(std::span<const std::uint8_t> packet) {
  auto& st = detail::state();
  if (st.segmentedOutput) {
    st.coalescer.add(packet, st.segmentedOutput);
    return packet.size();
  }
  if (!st.output) {
    warnOnce("output function not set");
    return util::fail("output function not set");
  }
  return st.output(packet);
}

err_t netifOutput(netif*, pbuf* p, const ip4_addr_t*) {
  Result<std::size_t> r;
  if (p->next == nullptr) {
    // One contiguous buffer: handed on as it is.
    r = emitPacket({static_cast<const std::uint8_t*>(p->payload), p->len});
  } else {
    auto buf = p->tot_len <= kPoolBufSize ? TakeBytes() : std::vector<std::uint8_t>(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    r = emitPacket({buf.data(), p->tot_len});
    FreeBytes(std::move(buf));
  }
  return r ? ERR_OK : ERR_IF;
}

err_t netifInit(netif* n) {
  n->name[0] = 't';
  n->name[1] = 'u';
  n->mtu = kMtu;
  n->output = netifOutput;
  // Generate checksums on output; the kernel already checked what comes from the TUN.
  NETIF_SET_CHECKSUM_CTRL(n,
                          NETIF_CHECKSUM_GEN_IP | NETIF_CHECKSUM_GEN_UDP | NETIF_CHECKSUM_GEN_TCP);
  return ERR_OK;
}

// --- TCP callbacks: the argument is the key cell; the connection is looked up by its key.

std::shared_ptr<TcpConn> connFor(void* arg, tcp_pcb* pcb) {
  auto* cell = static_cast<KeyCell*>(arg);
  if (cell == nullptr) return nullptr;
  auto conn = detail::findTcp(cell->key);
  if (!conn || !conn->ownsPcbLocked(pcb)) return nullptr;
  return conn;
}

err_t orphan(tcp_pcb* pcb) {
  guards().orphanPcb++;
  warnOnce("T2SGUARD r6 callback for a pcb no conn owns: detached and reset");
  t2s_tcp_pcb_detach(pcb);
  tcp_abort(pcb);
  return ERR_ABRT;
}

err_t tcpRecvFn(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  if (err != ERR_OK && err != ERR_ABRT) return err;
  auto conn = connFor(arg, pcb);
  if (!conn) {
    if (p != nullptr) pbuf_free(p);
    return orphan(pcb);
  }
  return static_cast<err_t>(conn->onRecvLocked(p));
}

err_t tcpSentFn(void* arg, tcp_pcb* pcb, u16_t) {
  auto conn = connFor(arg, pcb);
  if (!conn) return orphan(pcb);
  return static_cast<err_t>(conn->onSentOrPollLocked());
}

err_t tcpPollFn(void* arg, tcp_pcb* pcb) {
  auto conn = connFor(arg, pcb);
  if (!conn) return orphan(pcb);
  return static_cast<err_t>(conn->onSentOrPollLocked());
}

// lwIP has already freed the pcb; the cell lives until the stack lock is released.
void tcpErrFn(void* arg, err_t err) {
  auto* cell = static_cast<KeyCell*>(arg);
  if (cell == nullptr) return;
  cell->reported = true;
  if (auto conn = detail::findTcp(cell->key)) conn->onFreedLocked(cell, err);
}

util::Task<void> runTcpHandler(std::shared_ptr<TCPConnHandler> h, std::shared_ptr<TcpConn> conn,
                               TcpEndpoint target) {
  Result<void> r = util::fail("tcp handler failed");
  try {
    r = co_await h->Handle(conn, target);
  } catch (...) {
    util::FaultLogger::global().report("stack.tcpHandle",
                                       util::describeException(std::current_exception()), {},
                                       util::currentStack());
  }
  if (!r) {
    conn->Abort();
    co_return;
  }
  StackLock sl;
  conn->handlerDoneLocked();
}

err_t tcpAcceptFn(void*, tcp_pcb* newpcb, err_t err) {
  if (err != ERR_OK || newpcb == nullptr) return err != ERR_OK ? err : static_cast<err_t>(ERR_VAL);
  auto& st = detail::state();
  if (!st.tcpHandler || st.current == nullptr) {
    // A packet must never end the process: the connection is refused instead.
    guards().inputDropped++;
    warnOnce("must register a TCP connection handler");
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  TcpEndpoint target(toAddr(newpcb->local_ip), newpcb->local_port);
  TcpEndpoint app(toAddr(newpcb->remote_ip), newpcb->remote_port);
  auto conn = std::make_shared<TcpConn>(st.current->executor(), target, app);
  std::uint32_t key = detail::registerTcp(conn);
  auto* cell = new KeyCell;
  cell->key = key;
  attachKeyCell(newpcb, cell);
  conn->attachLocked(newpcb, cell, key);
  tcp_recv(newpcb, tcpRecvFn);
  tcp_sent(newpcb, tcpSentFn);
  tcp_err(newpcb, tcpErrFn);
  tcp_poll(newpcb, tcpPollFn, kPollInterval);
  detail::spawnOffStack(st.current->executor(), runTcpHandler(st.tcpHandler, conn, target));
  return ERR_OK;
}

// --- UDP

util::Task<void> runUdpConnect(std::shared_ptr<UDPConnHandler> h, std::shared_ptr<UdpConn> conn,
                               UdpEndpoint target) {
  Result<void> r = util::fail("udp handler failed");
  try {
    r = co_await h->Connect(conn, target);
  } catch (...) {
    util::FaultLogger::global().report("stack.udpConnect",
                                       util::describeException(std::current_exception()), {},
                                       util::currentStack());
  }
  conn->connectDone(static_cast<bool>(r));
}

void udpRecvFn(void*, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  if (p == nullptr) return;
  auto& st = detail::state();
  UdpEndpoint app(toAddr(*addr), port);
  UdpEndpoint target(toAddr(*ip_current_dest_addr()), pcb->local_port);
  std::shared_ptr<UdpConn> conn;
  {
    std::lock_guard lock(st.udpMu);
    auto it = st.udp.find(udpKey(app));
    if (it != st.udp.end()) conn = it->second;
  }
  if (!conn) {
    if (!st.udpHandler || st.current == nullptr) {
      guards().inputDropped++;
      warnOnce("must register a UDP connection handler");
      pbuf_free(p);
      return;
    }
    conn =
        std::make_shared<UdpConn>(st.current->executor(), app, st.udpHandler, st.generation.load());
    {
      std::lock_guard lock(st.udpMu);
      st.udp[udpKey(app)] = conn;
    }
    detail::spawnOffStack(st.current->executor(), runUdpConnect(st.udpHandler, conn, target));
  }
  if (p->next == nullptr) {
    conn->receiveLocked({static_cast<const std::uint8_t*>(p->payload), p->len}, target);
  } else {
    std::vector<std::uint8_t> buf(p->tot_len);
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    conn->receiveLocked(buf, target);
  }
  pbuf_free(p);
}

}  // namespace

// --- the stack

struct LwipStack::Impl {
  netif tun{};
  // lwIP matches a listener or UDP pcb by exact port, so the stack keeps one per destination
  // port seen, made when the first SYN or datagram for that port arrives. Bound to the TUN
  // interface: traffic from another interface of the same stack never reaches them.
  std::unordered_map<std::uint16_t, tcp_pcb*> listeners;
  std::unordered_map<std::uint16_t, udp_pcb*> udpPorts;
  std::unordered_map<std::uint16_t, std::int64_t> udpLastUsed;

  bool ensureListener(std::uint16_t port);
  udp_pcb* ensureUdpPort(std::uint16_t port);
  void reclaimListeners();
  void reclaimUdpPorts();
};

bool LwipStack::Impl::ensureListener(std::uint16_t port) {
  if (listeners.count(port) != 0) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    tcp_pcb* pcb = tcp_new();
    if (pcb != nullptr) {
      tcp_bind_netif(pcb, &tun);
      if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        tcp_close(pcb);
        return false;
      }
      err_t err = ERR_OK;
      tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
      if (lpcb != nullptr) {
        tcp_accept(lpcb, tcpAcceptFn);
        listeners[port] = lpcb;
        return true;
      }
      tcp_close(pcb);
    }
    reclaimListeners();
  }
  warnOnce("tcp listener pool exhausted: SYN dropped");
  return false;
}

void LwipStack::Impl::reclaimListeners() {
  // Listeners of ports without a live connection can go; they come back on the next SYN.
  std::unordered_set<std::uint16_t> busy;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) busy.insert(p->local_port);
  for (auto it = listeners.begin(); it != listeners.end();) {
    if (busy.count(it->first) == 0) {
      tcp_close(it->second);
      it = listeners.erase(it);
    } else {
      ++it;
    }
  }
}

udp_pcb* LwipStack::Impl::ensureUdpPort(std::uint16_t port) {
  udpLastUsed[port] = detail::monoNowNs();
  if (auto it = udpPorts.find(port); it != udpPorts.end()) return it->second;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (udp_pcb* pcb = udp_new(); pcb != nullptr) {
      udp_bind_netif(pcb, &tun);
      if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        break;
      }
      udp_recv(pcb, udpRecvFn, nullptr);
      udpPorts[port] = pcb;
      return pcb;
    }
    reclaimUdpPorts();
  }
  udpLastUsed.erase(port);
  warnOnce("udp pcb pool exhausted: datagram dropped");
  return nullptr;
}

void LwipStack::Impl::reclaimUdpPorts() {
  // Ports without traffic for a minute give their pcb back; the next datagram makes a new one.
  const std::int64_t cutoff = detail::monoNowNs() - std::int64_t{60} * 1'000'000'000;
  for (auto it = udpPorts.begin(); it != udpPorts.end();) {
    if (udpLastUsed[it->first] < cutoff) {
      udp_remove(it->second);
      udpLastUsed.erase(it->first);
      it = udpPorts.erase(it);
    } else {
      ++it;
    }
  }
}

LwipStack::LwipStack(util::Executor ex, util::Clock& clock)
    : ex_(std::move(ex)), clock_(clock), impl_(std::make_unique<Impl>()) {}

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
    // Any non-zero address: each packet's destination is put in its place as it enters.
    ip4_addr_t addr, mask, gw;
    IP4_ADDR(&addr, 10, 255, 255, 254);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    IP4_ADDR(&gw, 0, 0, 0, 0);
    if (netif_add(&s->impl_->tun, &addr, &mask, &gw, nullptr, netifInit, ip4_input) == nullptr) {
      fatal("could not add the tun interface to lwip");
    }
    netif_set_up(&s->impl_->tun);
    netif_set_link_up(&s->impl_->tun);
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
  auto& tun = impl_->tun;
  const std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
  bool byRef = false;
  if (ihl >= 20 && pkt.size() >= ihl) {
    // Accept every destination: lwIP takes packets addressed to its interface, so the interface
    // takes the address of each packet as it enters.
    std::uint32_t dest;
    std::memcpy(&dest, &pkt[16], 4);
    ip4_addr_set_u32(ip_2_ip4(&tun.ip_addr), dest);
    const bool moreFrags = (pkt[6] & 0x20) != 0;
    const unsigned fragOffset = ((pkt[6] & 0x1F) << 8) | pkt[7];
    const std::uint8_t proto = pkt[9];
    if (fragOffset == 0 && pkt.size() >= ihl + 4) {
      const std::uint16_t dport = static_cast<std::uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]);
      if (proto == IP_PROTO_TCP && pkt.size() >= ihl + 14) {
        const std::uint8_t flags = pkt[ihl + 13];
        if ((flags & TCP_SYN) != 0 && (flags & TCP_ACK) == 0) {
          if (!impl_->ensureListener(dport)) guards().inputDropped++;
          // A new connection on the 4-tuple of one in TIME_WAIT: applications recycle ports
          // long before our TIME_WAIT ends, and lwIP would answer the SYN with a bare ACK or
          // RST, stalling the connect. As the kernel does, the new connection wins.
          std::uint32_t src;
          std::memcpy(&src, &pkt[12], 4);
          const std::uint16_t sport = static_cast<std::uint16_t>((pkt[ihl] << 8) | pkt[ihl + 1]);
          for (tcp_pcb* tw = tcp_tw_pcbs; tw != nullptr; tw = tw->next) {
            if (tw->local_port == dport && tw->remote_port == sport &&
                ip4_addr_get_u32(ip_2_ip4(&tw->local_ip)) == dest &&
                ip4_addr_get_u32(ip_2_ip4(&tw->remote_ip)) == src) {
              tcp_abort(tw);
              break;
            }
          }
        }
      } else if (proto == IP_PROTO_UDP) {
        // lwIP trusts the UDP length when checksums are not checked: a datagram whose length
        // disagrees with its IP packet is dropped here, as the kernel would.
        const std::size_t ipLen = (std::size_t{pkt[2]} << 8) | pkt[3];
        const std::size_t udpLen =
            pkt.size() >= ihl + 6 ? (std::size_t{pkt[ihl + 4]} << 8) | pkt[ihl + 5] : 0;
        if (!moreFrags && (udpLen < 8 || ipLen < ihl || udpLen != ipLen - ihl)) {
          guards().inputDropped++;
          return pkt.size();
        }
        if (impl_->ensureUdpPort(dport) == nullptr) guards().inputDropped++;
        // Unfragmented UDP is read once, by the receive callback, before input returns.
        byRef = !moreFrags;
      }
    }
  } else {
    ip4_addr_set_u32(ip_2_ip4(&tun.ip_addr), PP_HTONL(0x0AFFFFFEUL));
  }
  pbuf* p;
  if (byRef) {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_REF);
    if (p != nullptr) p->payload = const_cast<std::uint8_t*>(pkt.data());
  } else {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (p != nullptr) pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  }
  if (p == nullptr) return util::fail("packet not handled");
  if (tun.input(p, &tun) != ERR_OK) {
    pbuf_free(p);
    return util::fail("packet not handled");
  }
  return pkt.size();
}

Result<std::size_t> LwipStack::sendUdpLocked(std::span<const std::uint8_t> data, UdpEndpoint from,
                                             UdpEndpoint to) {
  if (data.size() > 0xFFFF - 8 - 20) return util::fail("pbuf allocation failed");
  udp_pcb* pcb = impl_->ensureUdpPort(from.port());
  if (pcb == nullptr) return util::fail("connection closed");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_REF);
  if (p == nullptr) return util::fail("pbuf allocation failed");
  p->payload = const_cast<std::uint8_t*>(data.data());
  ip_addr_t src = fromAddr(from.address().to_v4());
  ip_addr_t dst = fromAddr(to.address().to_v4());
  err_t err = udp_sendto_if_src(pcb, p, &dst, to.port(), &impl_->tun, &src);
  pbuf_free(p);
  if (err != ERR_OK) return util::fail("udp send failed, lwip error code " + std::to_string(err));
  return data.size();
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
  std::vector<std::shared_ptr<UdpConn>> udpConns;
  {
    StackLock sl;
    st.generation++;
    for (auto& [port, l] : impl_->listeners) tcp_close(l);
    impl_->listeners.clear();
    for (auto& [port, u] : impl_->udpPorts) udp_remove(u);
    impl_->udpPorts.clear();
    impl_->udpLastUsed.clear();
    if (st.current == this) st.current = nullptr;
    std::lock_guard lock(st.udpMu);
    for (auto& [k, c] : st.udp) udpConns.push_back(c);
  }
  for (auto& c : udpConns) c->Close();
  for (auto& c : detail::snapshotTcp()) c->Abort();
  StackLock sl;
  // What is left are pcbs we already let go (closing, TIME-WAIT): lwIP is process-wide, so they
  // are ended now rather than left to a later stack.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  netif_remove(&impl_->tun);
  if (st.clock.load() == &clock_) st.clock.store(nullptr);
}

// --- registrations

void RegisterOutputFn(OutputFn fn) {
  StackLock sl;
  auto& st = detail::state();
  // What the previous registration joined still belongs to it.
  if (st.segmentedOutput) st.coalescer.flush(st.segmentedOutput);
  st.segmentedOutput = nullptr;
  st.output = std::move(fn);
}

void RegisterSegmentedOutputFn(SegmentedOutputFn fn) {
  StackLock sl;
  detail::state().segmentedOutput = std::move(fn);
}

void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> h) {
  StackLock sl;
  detail::state().tcpHandler = std::move(h);
}

void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> h) {
  StackLock sl;
  detail::state().udpHandler = std::move(h);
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
