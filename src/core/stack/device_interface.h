// A device's own interface on the stack (a user-space WireGuard device, for one): netifs with the
// device's addresses and MTU in the same lwIP stack as the TUN, fed by the device through Input
// and sending through the device's output function. From it the device opens client TCP
// connections and UDP sockets, which behave like the TUN's connections: reads are queued per
// connection and acknowledged as the reader takes them, writes wait for lwIP's sent callback.
// Nothing that arrives here reaches the TUN's handlers, and the interface accepts no connections.
// Owned by the device; removing it (or dropping it) ends its connections and sockets.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/stack/handlers.h"
#include "core/stack/interface.h"
#include "core/stack/udp_socket.h"
#include "net/packet.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/context.h"

struct netif;

namespace stack {

class TcpConn;

struct InterfaceAddress {
  boost::asio::ip::address_v4 address;
  boost::asio::ip::address_v4 netmask{0xFFFFFFFFu};
};

struct InterfaceConfig {
  // At least one. Connections and sockets leave from the first unless told otherwise.
  std::vector<InterfaceAddress> addresses;
  std::uint16_t mtu = 1420;
  // Receives every IP packet the stack sends on this interface, with the stack lock held: it
  // hands the packet on (copying it) and returns, never calling back into the stack.
  OutputFn output;
};

class DeviceInterface final : public Interface,
                              public std::enable_shared_from_this<DeviceInterface> {
 public:
  // Most netifs that device interfaces may have in all (lwIP numbers its netifs in a byte).
  static constexpr std::size_t kMaxNetifs = 64;

  ~DeviceInterface() override;

  // Feeds one IP packet that arrived from the device. Only packets addressed to one of the
  // interface's addresses enter the stack; others are dropped (and counted). Returns the
  // packet's length, or "stack: network interface removed", "short IPv4 packet", "unknown IP
  // version", "packet not handled". Never aborts on bad input.
  util::Result<std::size_t> Input(std::span<const std::uint8_t> packet);

  // Opens a TCP connection to `to` from `from` (by default the first address). Ends with an
  // error when the peer refuses, lwIP gives up, the interface goes or `ctx` ends first. Dropping
  // the last reference to the connection closes it.
  util::Task<util::Result<std::shared_ptr<TcpConn>>> DialTcp(
      util::Context ctx, TcpEndpoint to,
      std::optional<boost::asio::ip::address_v4> from = std::nullopt);

  // A UDP socket on `port` (0: a free one) of `from` (by default the first address).
  util::Result<std::shared_ptr<UdpSocket>> ListenUdp(
      std::uint16_t port = 0, std::optional<boost::asio::ip::address_v4> from = std::nullopt);

  // The interface as a stream dialer ("address:port", no names) and a packet listener, holding
  // it weakly.
  std::shared_ptr<net::StreamDialer> StreamDialer();
  std::shared_ptr<net::PacketListener> PacketListener();

  // Takes the interface out of the stack: its connections (peers get a reset) and sockets end
  // with "stack: network interface removed". Idempotent.
  void Remove();

  const std::vector<InterfaceAddress>& addresses() const { return addresses_; }
  std::uint16_t mtu() const { return mtu_; }

  // --- Adapter internals.
  static util::Result<void> validate(const InterfaceConfig& config);
  DeviceInterface(InterfaceConfig config, util::Clock& clock);
  // Stack lock held: puts the netifs into lwIP.
  void attachLocked();
  // Stack lock held: everything Remove does, ending what is open with `why`.
  void removeLocked(const util::Error& why);

 private:
  netif* netifForLocked(std::optional<boost::asio::ip::address_v4> from);

  util::Clock& clock_;
  const std::vector<InterfaceAddress> addresses_;
  std::vector<std::unique_ptr<netif>> netifs_;            // one per address, in the same order
  bool attached_ = false;                                 // stack lock
  bool removed_ = false;                                  // stack lock
  std::vector<std::weak_ptr<UdpSocket::State>> sockets_;  // stack lock: the open sockets
};

}  // namespace stack
