#include "core/stack/tun_interface.h"

#include <arpa/inet.h>

#include <cstring>
#include <unordered_set>

#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/tcp_callbacks.h"
#include "core/stack/tcp_conn.h"
#include "core/stack/udp_conn.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "util/fault.h"
#include "util/log.h"

namespace stack {

using detail::StackLock;
using util::Result;

namespace {

constexpr std::uint16_t kMtu = 1500;
// TIME-WAIT connections of the TUN kept at once. Between the applications and the stack there is
// no network to hold old segments back, so TIME-WAIT guards only against a lost last ACK; but lwIP
// walks the whole list for every segment that matches no live connection (each SYN), and with its
// two-minute TIME-WAIT a few thousand short connections a second keep thousands in it. The newest
// ones stay, older ones are freed.
constexpr int kTimeWaitKept = 64;

boost::asio::ip::address_v4 toAddr(const ip_addr_t& a) {
  return boost::asio::ip::address_v4(ntohl(ip4_addr_get_u32(ip_2_ip4(&a))));
}

ip_addr_t fromAddr(const boost::asio::ip::address_v4& a) {
  ip_addr_t out;
  ip_addr_set_ip4_u32_val(out, htonl(a.to_uint()));
  return out;
}

// Whether lwIP is handing us something that arrived on the TUN's own netif.
bool fromTun(const netif* tun) {
  return ip_current_input_netif() == tun;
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

err_t tcpAcceptFn(void*, tcp_pcb* newpcb, err_t err) {
  if (err != ERR_OK || newpcb == nullptr) return err != ERR_OK ? err : static_cast<err_t>(ERR_VAL);
  return tunInterface().acceptLocked(newpcb);
}

void udpRecvFn(void*, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  if (p == nullptr) return;
  tunInterface().udpReceiveLocked(pcb, p, UdpEndpoint(toAddr(*addr), port));
}

}  // namespace

TunInterface& tunInterface() {
  static TunInterface tun;
  return tun;
}

TunInterface::TunInterface() {
  mtu_ = kMtu;
  // The kernel already checked what comes from the TUN.
  checkInput_ = false;
  // A write to the TUN runs the applications' side of the network (their TCP's receive, the
  // wake-up of the reader): done under the stack lock, it held every other thread's packets up.
  outputAfterUnlock_ = true;
  name_[0] = 't';
  name_[1] = 'u';
}

void TunInterface::attachLocked(util::Executor ex) {
  ex_ = std::move(ex);
  // No address of its own: while a packet from the TUN is in lwIP, the netif takes that packet's
  // destination, so every destination is accepted; between packets it has none, so it never
  // claims what arrives on another interface and is never a route for it.
  ip4_addr_t any{}, mask, gw{};
  IP4_ADDR(&mask, 255, 255, 255, 255);
  if (netif_add(&netif_, &any, &mask, &gw, static_cast<Interface*>(this), initNetif, ip4_input) ==
      nullptr) {
    util::log::error("could not add the tun interface to lwip");
    std::abort();
  }
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  attached_ = true;
}

void TunInterface::stopLocked() {
  for (auto& [port, l] : listeners_) tcp_close(l);
  listeners_.clear();
  for (auto& [port, u] : udpPorts_) udp_remove(u);
  udpPorts_.clear();
  udpLastUsed_.clear();
}

void TunInterface::detachLocked() {
  if (!attached_) return;
  stopLocked();
  netif_remove(&netif_);
  attached_ = false;
}

bool TunInterface::ensureListener(std::uint16_t port) {
  if (listeners_.count(port) != 0) return true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    tcp_pcb* pcb = tcp_new();
    if (pcb != nullptr) {
      // Bound to the TUN's netif: lwIP offers it nothing that arrives on another interface. The
      // port may also be a device connection's local port; the netif keeps the two apart.
      tcp_bind_netif(pcb, &netif_);
      ip_set_option(pcb, SOF_REUSEADDR);
      if (tcp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        tcp_close(pcb);
        return false;
      }
      err_t err = ERR_OK;
      tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, TCP_DEFAULT_LISTEN_BACKLOG, &err);
      if (lpcb != nullptr) {
        tcp_accept(lpcb, tcpAcceptFn);
        listeners_[port] = lpcb;
        return true;
      }
      tcp_close(pcb);
    }
    reclaimListeners();
  }
  warnOnce("tcp listener pool exhausted: SYN dropped");
  return false;
}

void TunInterface::reclaimListeners() {
  // Listeners of ports without a live connection can go; they come back on the next SYN.
  std::unordered_set<std::uint16_t> busy;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) busy.insert(p->local_port);
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    if (busy.count(it->first) == 0) {
      tcp_close(it->second);
      it = listeners_.erase(it);
    } else {
      ++it;
    }
  }
}

udp_pcb* TunInterface::ensureUdpPort(std::uint16_t port) {
  udpLastUsed_[port] = detail::monoNowNs();
  if (auto it = udpPorts_.find(port); it != udpPorts_.end()) return it->second;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (udp_pcb* pcb = udp_new(); pcb != nullptr) {
      udp_bind_netif(pcb, &netif_);
      ip_set_option(pcb, SOF_REUSEADDR);
      if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        break;
      }
      udp_recv(pcb, udpRecvFn, nullptr);
      udpPorts_[port] = pcb;
      return pcb;
    }
    reclaimUdpPorts();
  }
  udpLastUsed_.erase(port);
  warnOnce("udp pcb pool exhausted: datagram dropped");
  return nullptr;
}

void TunInterface::reclaimUdpPorts() {
  // Ports without traffic for a minute give their pcb back; the next datagram makes a new one.
  const std::int64_t cutoff = detail::monoNowNs() - std::int64_t{60} * 1'000'000'000;
  for (auto it = udpPorts_.begin(); it != udpPorts_.end();) {
    if (udpLastUsed_[it->first] < cutoff) {
      udp_remove(it->second);
      udpLastUsed_.erase(it->first);
      it = udpPorts_.erase(it);
    } else {
      ++it;
    }
  }
}

void TunInterface::abortTimeWaitLocked(std::span<const std::uint8_t> pkt, std::size_t ihl) {
  // A new connection on the 4-tuple of one in TIME_WAIT: applications recycle ports long before
  // our TIME_WAIT ends, and lwIP would answer the SYN with a bare ACK or RST, stalling the
  // connect. As the kernel does, the new connection wins.
  std::uint32_t src, dest;
  std::memcpy(&src, &pkt[12], 4);
  std::memcpy(&dest, &pkt[16], 4);
  const std::uint16_t sport = static_cast<std::uint16_t>((pkt[ihl] << 8) | pkt[ihl + 1]);
  const std::uint16_t dport = static_cast<std::uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]);
  const u8_t idx = netif_get_index(&netif_);
  for (tcp_pcb* tw = tcp_tw_pcbs; tw != nullptr; tw = tw->next) {
    if (tw->netif_idx == idx && tw->local_port == dport && tw->remote_port == sport &&
        ip4_addr_get_u32(ip_2_ip4(&tw->local_ip)) == dest &&
        ip4_addr_get_u32(ip_2_ip4(&tw->remote_ip)) == src) {
      tcp_abort(tw);
      return;
    }
  }
}

void TunInterface::trimTimeWaitLocked() {
  // lwIP puts a connection entering TIME-WAIT at the head of the list: the newest come first.
  const u8_t idx = netif_get_index(&netif_);
  int kept = 0;
  for (tcp_pcb* tw = tcp_tw_pcbs; tw != nullptr;) {
    tcp_pcb* next = tw->next;
    if (tw->netif_idx == idx && ++kept > kTimeWaitKept) tcp_abort(tw);
    tw = next;
  }
  timeWaitSeen_ = tcp_tw_pcbs;
}

Result<std::size_t> TunInterface::inputLocked(std::span<const std::uint8_t> pkt) {
  const std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0F) * 4;
  bool byRef = false;
  std::uint32_t dest = 0;
  if (ihl >= 20 && pkt.size() >= ihl) {
    std::memcpy(&dest, &pkt[16], 4);
    const bool moreFrags = (pkt[6] & 0x20) != 0;
    const unsigned fragOffset = ((pkt[6] & 0x1F) << 8) | pkt[7];
    const std::uint8_t proto = pkt[9];
    if (fragOffset == 0 && pkt.size() >= ihl + 4) {
      const std::uint16_t dport = static_cast<std::uint16_t>((pkt[ihl + 2] << 8) | pkt[ihl + 3]);
      if (proto == IP_PROTO_TCP && pkt.size() >= ihl + 14) {
        const std::uint8_t flags = pkt[ihl + 13];
        if ((flags & TCP_SYN) != 0 && (flags & TCP_ACK) == 0) {
          if (!ensureListener(dport)) guards().inputDropped++;
          abortTimeWaitLocked(pkt, ihl);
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
        if (ensureUdpPort(dport) == nullptr) guards().inputDropped++;
        // Unfragmented UDP is read once, by the receive callback, before input returns.
        byRef = !moreFrags;
      }
    }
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
  // Accept every destination: lwIP takes packets addressed to its interface, so the interface
  // takes the address of this packet for as long as lwIP works on it.
  ip4_addr_set_u32(ip_2_ip4(&netif_.ip_addr), dest);
  const err_t err = netif_.input(p, &netif_);
  ip4_addr_set_u32(ip_2_ip4(&netif_.ip_addr), 0);
  if (err != ERR_OK) {
    pbuf_free(p);
    return util::fail("packet not handled");
  }
  // Only a connection that has just entered TIME-WAIT changes the head of the list.
  if (tcp_tw_pcbs != timeWaitSeen_) trimTimeWaitLocked();
  return pkt.size();
}

Result<std::size_t> TunInterface::sendUdpLocked(std::span<const std::uint8_t> data,
                                                UdpEndpoint from, UdpEndpoint to) {
  if (!attached_) return util::fail("connection closed");
  if (data.size() > 0xFFFF - 8 - 20) return util::fail("pbuf allocation failed");
  udp_pcb* pcb = ensureUdpPort(from.port());
  if (pcb == nullptr) return util::fail("connection closed");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_REF);
  if (p == nullptr) return util::fail("pbuf allocation failed");
  p->payload = const_cast<std::uint8_t*>(data.data());
  ip_addr_t src = fromAddr(from.address().to_v4());
  ip_addr_t dst = fromAddr(to.address().to_v4());
  err_t err = udp_sendto_if_src(pcb, p, &dst, to.port(), &netif_, &src);
  pbuf_free(p);
  if (err != ERR_OK) return util::fail("udp send failed, lwip error code " + std::to_string(err));
  return data.size();
}

std::int8_t TunInterface::acceptLocked(tcp_pcb* newpcb) {
  if (!fromTun(&netif_) || newpcb->netif_idx != netif_get_index(&netif_)) {
    // Never for the TUN's handlers: it came in on another interface.
    guards().inputDropped++;
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  if (!tcpHandler_ || !attached_) {
    // A packet must never end the process: the connection is refused instead.
    guards().inputDropped++;
    warnOnce("must register a TCP connection handler");
    tcp_abort(newpcb);
    return ERR_ABRT;
  }
  TcpEndpoint target(toAddr(newpcb->local_ip), newpcb->local_port);
  TcpEndpoint app(toAddr(newpcb->remote_ip), newpcb->remote_port);
  auto conn = std::make_shared<TcpConn>(ex_, target, app, id());
  detail::attachConnLocked(newpcb, conn);
  detail::spawnOffStack(ex_, runTcpHandler(tcpHandler_, conn, target));
  return ERR_OK;
}

void TunInterface::udpReceiveLocked(udp_pcb* pcb, pbuf* p, UdpEndpoint app) {
  if (!fromTun(&netif_)) {
    // Never for the TUN's handlers: it came in on another interface.
    guards().inputDropped++;
    pbuf_free(p);
    return;
  }
  UdpEndpoint target(toAddr(*ip_current_dest_addr()), pcb->local_port);
  const std::string key = udpKey(app);
  std::shared_ptr<UdpConn> conn;
  {
    std::lock_guard lock(udpMu_);
    if (auto it = udp_.find(key); it != udp_.end()) conn = it->second;
  }
  if (!conn) {
    if (!udpHandler_ || !attached_) {
      guards().inputDropped++;
      warnOnce("must register a UDP connection handler");
      pbuf_free(p);
      return;
    }
    conn = std::make_shared<UdpConn>(ex_, app, udpHandler_, detail::state().generation.load());
    {
      std::lock_guard lock(udpMu_);
      udp_[key] = conn;
    }
    detail::spawnOffStack(ex_, runUdpConnect(udpHandler_, conn, target));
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

void TunInterface::unregisterUdp(const std::string& key, const UdpConn* conn) {
  std::lock_guard lock(udpMu_);
  auto it = udp_.find(key);
  if (it != udp_.end() && it->second.get() == conn) udp_.erase(it);
}

std::vector<std::shared_ptr<UdpConn>> TunInterface::snapshotUdp() {
  std::lock_guard lock(udpMu_);
  std::vector<std::shared_ptr<UdpConn>> out;
  out.reserve(udp_.size());
  for (auto& [k, c] : udp_) out.push_back(c);
  return out;
}

std::size_t TunInterface::udpCount() {
  std::lock_guard lock(udpMu_);
  return udp_.size();
}

}  // namespace stack
