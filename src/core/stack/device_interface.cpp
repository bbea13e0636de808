#include "core/stack/device_interface.h"

#include <boost/asio/this_coro.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/stack/adapter_state.h"
#include "core/stack/errors.h"
#include "core/stack/guards.h"
#include "core/stack/tcp_callbacks.h"
#include "core/stack/tcp_conn.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace stack {

using boost::asio::ip::address_v4;
using detail::StackLock;
using util::Error;
using util::Result;

namespace {

constexpr std::uint16_t kMinMtu = 576;

ip4_addr_t toLwip(const address_v4& a) {
  ip4_addr_t out;
  ip4_addr_set_u32(&out, htonl(a.to_uint()));
  return out;
}

address_v4 fromLwip(const ip_addr_t& a) {
  return address_v4(ntohl(ip4_addr_get_u32(ip_2_ip4(&a))));
}

bool contiguous(std::uint32_t mask) {
  return (~mask & (~mask + 1)) == 0;
}

// Resets every pcb on `idx` still in `list`: lwIP's lists change under each abort, so the walk
// starts again after one.
void abortAllOn(tcp_pcb* const* list, u8_t idx) {
  for (bool again = true; again;) {
    again = false;
    for (tcp_pcb* p = *list; p != nullptr; p = p->next) {
      if (p->netif_idx == idx) {
        tcp_abort(p);
        again = true;
        break;
      }
    }
  }
}

Error dialError(const TcpConn& conn, bool removed) {
  if (removed) return errInterfaceRemoved();
  const int code = conn.endCodeLocked();
  if (code == ERR_RST) {
    return Error::wrap("stack: dial",
                       Error::fromCode(std::make_error_code(std::errc::connection_refused)));
  }
  if (code == ERR_ABRT) {
    return Error::wrap("stack: dial", Error::fromCode(std::make_error_code(std::errc::timed_out)))
        .withFlags(util::ErrorFlag::kTimeout);
  }
  auto err = conn.endErrorLocked();
  return err ? Error::wrap("stack: dial", *err) : Error("stack: dial failed");
}

// A dialed connection as its user holds it: the last reference gone, the connection is closed,
// as closing a socket does. The registry keeps the connection itself until lwIP is done with it.
struct DialedHandle {
  std::shared_ptr<TcpConn> conn;
  ~DialedHandle() {
    if (conn) conn->Close();
  }
};

std::shared_ptr<TcpConn> handOut(std::shared_ptr<TcpConn> conn) {
  auto handle = std::make_shared<DialedHandle>();
  TcpConn* raw = conn.get();
  handle->conn = std::move(conn);
  return std::shared_ptr<TcpConn>(std::move(handle), raw);
}

}  // namespace

Result<void> DeviceInterface::validate(const InterfaceConfig& config) {
  if (config.addresses.empty()) return util::fail("stack: an interface needs an IPv4 address");
  if (config.mtu < kMinMtu) {
    return util::fail("stack: interface MTU " + std::to_string(config.mtu) + " below " +
                      std::to_string(kMinMtu));
  }
  if (!config.output) return util::fail("stack: an interface needs an output function");
  for (std::size_t i = 0; i < config.addresses.size(); ++i) {
    const auto& a = config.addresses[i];
    if (a.address.is_unspecified() || a.address.is_multicast() ||
        a.address == address_v4::broadcast()) {
      return util::fail("stack: not an interface address: " + a.address.to_string());
    }
    if (!contiguous(a.netmask.to_uint())) {
      return util::fail("stack: not a netmask: " + a.netmask.to_string());
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (config.addresses[j].address == a.address) {
        return util::fail("stack: interface address given twice: " + a.address.to_string());
      }
    }
  }
  return {};
}

DeviceInterface::DeviceInterface(InterfaceConfig config, util::Clock& clock)
    : clock_(clock), addresses_(std::move(config.addresses)) {
  mtu_ = config.mtu;
  checkInput_ = true;  // what a device hands in came over a network
  name_[0] = 'd';
  name_[1] = 'v';
  setOutputLocked(std::move(config.output));  // not in lwIP yet: nothing else sees it
}

DeviceInterface::~DeviceInterface() {
  if (!attached_) return;
  StackLock sl;
  removeLocked(errInterfaceRemoved());
}

void DeviceInterface::attachLocked() {
  for (const auto& a : addresses_) {
    auto n = std::make_unique<netif>();
    const ip4_addr_t addr = toLwip(a.address), mask = toLwip(a.netmask), gw{};
    if (netif_add(n.get(), &addr, &mask, &gw, static_cast<Interface*>(this), initNetif,
                  ip4_input) == nullptr) {
      continue;  // initNetif cannot fail; lwIP refuses nothing else here
    }
    netif_set_up(n.get());
    netif_set_link_up(n.get());
    netifs_.push_back(std::move(n));
  }
  attached_ = true;
  detail::state().interfaces.push_back(this);
}

void DeviceInterface::removeLocked(const Error& why) {
  if (!attached_ || removed_) return;
  removed_ = true;
  // Connections first, while the netifs still carry the peers' resets.
  for (auto& c : detail::snapshotTcp()) {
    if (c->interfaceId() == id()) c->endLocked(appResetError(why.text()));
  }
  // What lwIP still holds on these netifs (closing, TIME-WAIT) goes too: no pcb may keep a netif
  // number that a later interface can be given.
  for (auto& n : netifs_) {
    const u8_t idx = netif_get_index(n.get());
    abortAllOn(&tcp_active_pcbs, idx);
    abortAllOn(&tcp_tw_pcbs, idx);
    abortAllOn(&tcp_bound_pcbs, idx);
  }
  for (auto& w : sockets_) {
    if (auto s = w.lock()) s->closeLocked(why);
  }
  sockets_.clear();
  for (auto& n : netifs_) netif_remove(n.get());
  auto& list = detail::state().interfaces;
  list.erase(std::remove(list.begin(), list.end(), static_cast<Interface*>(this)), list.end());
}

void DeviceInterface::Remove() {
  StackLock sl;
  removeLocked(errInterfaceRemoved());
}

netif* DeviceInterface::netifForLocked(std::optional<address_v4> from) {
  if (netifs_.empty()) return nullptr;
  if (!from) return netifs_.front().get();
  for (std::size_t i = 0; i < addresses_.size() && i < netifs_.size(); ++i) {
    if (addresses_[i].address == *from) return netifs_[i].get();
  }
  return nullptr;
}

Result<std::size_t> DeviceInterface::Input(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::size_t{0};
  const int version = pkt[0] >> 4;
  if (version == 6) return util::fail("packet not handled");
  if (version != 4) return util::fail("unknown IP version");
  if (pkt.size() < 20) return util::fail("short IPv4 packet");
  if (pkt.size() > 0xFFFF) return util::fail("packet not handled");
  std::uint32_t dest;
  std::memcpy(&dest, &pkt[16], 4);

  StackLock sl;
  if (removed_ || !attached_) return util::fail(errInterfaceRemoved());
  // Only what is addressed to this interface enters, on the netif of that address: a packet for
  // any other destination never meets another interface's listeners or sockets.
  netif* in = nullptr;
  for (auto& n : netifs_) {
    if (ip4_addr_get_u32(netif_ip4_addr(n.get())) == dest) in = n.get();
  }
  if (in == nullptr) {
    guards().inputDropped++;
    return pkt.size();
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
  if (p == nullptr) return util::fail("packet not handled");
  pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
  if (in->input(p, in) != ERR_OK) {
    pbuf_free(p);
    return util::fail("packet not handled");
  }
  return pkt.size();
}

util::Task<Result<std::shared_ptr<TcpConn>>> DeviceInterface::DialTcp(
    util::Context ctx, TcpEndpoint to, std::optional<address_v4> from) {
  auto self = shared_from_this();  // the interface stays while the dial runs
  auto ex = co_await boost::asio::this_coro::executor;
  if (!to.address().is_v4()) co_return util::fail("stack: dial: IPv4 destinations only");
  if (auto err = ctx.err()) co_return util::fail(*err);

  std::shared_ptr<TcpConn> conn;
  std::shared_ptr<util::Signal> wake;
  {
    StackLock sl;
    if (removed_ || !attached_) co_return util::fail(errInterfaceRemoved());
    netif* n = netifForLocked(from);
    if (n == nullptr) co_return util::fail("stack: dial: not an address of this interface");
    tcp_pcb* pcb = tcp_new();
    if (pcb == nullptr) co_return util::fail("stack: dial: out of connection blocks");
    // Bound to the netif: lwIP routes the connection out of it whatever the destination, and
    // matches what comes back only on it.
    tcp_bind_netif(pcb, n);
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, &n->ip_addr, 0) != ERR_OK) {
      tcp_abort(pcb);
      co_return util::fail("stack: dial: no free local port");
    }
    conn = std::make_shared<TcpConn>(ex, to, TcpEndpoint(fromLwip(n->ip_addr), pcb->local_port),
                                     id(), TcpConn::Origin::kDialed);
    detail::attachConnLocked(pcb, conn);
    wake = conn->connectWaitLocked(ex);
    ip_addr_t dst;
    ip_addr_set_ip4_u32_val(dst, htonl(to.address().to_v4().to_uint()));
    if (err_t err = tcp_connect(pcb, &dst, to.port(), detail::tcpConnectedFn); err != ERR_OK) {
      conn->endLocked(Error("stack: dial failed, lwip error code " + std::to_string(err)));
      co_return util::fail("stack: dial failed, lwip error code " + std::to_string(err));
    }
  }

  std::optional<Error> cancelled;
  if (wake) {
    auto fireOnCancel = [wake](const Error& e) { wake->fire(e); };
    auto registration = ctx.onCancel(fireOnCancel);
    auto woke = co_await wake->wait();
    if (ctx.done()) cancelled = ctx.err().value_or(util::errCanceled());
    if (!cancelled && woke && woke->is(util::errCanceled())) cancelled = *woke;
  }
  if (cancelled) {
    conn->Abort();
    co_return util::fail(*cancelled);
  }
  {
    StackLock sl;
    if (conn->connectedLocked()) co_return handOut(std::move(conn));
    co_return util::fail(dialError(*conn, removed_));
  }
}

Result<std::shared_ptr<UdpSocket>> DeviceInterface::ListenUdp(std::uint16_t port,
                                                              std::optional<address_v4> from) {
  StackLock sl;
  if (removed_ || !attached_) return util::fail(errInterfaceRemoved());
  netif* n = netifForLocked(from);
  if (n == nullptr) return util::fail("stack: udp listen: not an address of this interface");
  const u8_t idx = netif_get_index(n);
  if (port != 0) {
    // Address reuse is on for every pcb (the TUN shares the port space); this interface still
    // gives each of its ports to one socket only.
    for (const udp_pcb* u = udp_pcbs; u != nullptr; u = u->next) {
      if (u->netif_idx == idx && u->local_port == port) {
        return util::fail("stack: udp listen: address already in use");
      }
    }
  }
  udp_pcb* pcb = udp_new();
  if (pcb == nullptr) return util::fail("stack: udp listen: out of udp pcbs");
  udp_bind_netif(pcb, n);
  ip_set_option(pcb, SOF_REUSEADDR);
  if (udp_bind(pcb, &n->ip_addr, port) != ERR_OK) {
    udp_remove(pcb);
    return util::fail("stack: udp listen: address already in use");
  }
  auto state = std::make_shared<UdpSocket::State>(
      clock_, UdpEndpoint(fromLwip(n->ip_addr), pcb->local_port));
  state->attachLocked(pcb);
  std::erase_if(sockets_, [](const auto& w) { return w.expired(); });
  sockets_.push_back(state);
  return std::make_shared<UdpSocket>(std::move(state));
}

}  // namespace stack
