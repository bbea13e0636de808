// The traffic policy a transport's configuration may set: drop all UDP, drop QUIC only, or send
// BitTorrent peer connections around the proxy. It is applied by wrapping the transport pair's
// packet listener and stream dialer in place.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/config/transport.h"
#include "core/configyaml/config_node.h"
#include "net/packet.h"
#include "net/stream.h"
#include "util/clock.h"
#include "util/error.h"

namespace config::policy {

struct TrafficPolicy {
  bool blockUDP = false;
  bool blockQUIC = false;
  bool bittorrentDirect = false;
  bool any() const { return blockUDP || blockQUIC || bittorrentDirect; }
};

// A key counts as true when it holds the boolean true or the text "true" or "1" exactly.
TrafficPolicy readTrafficPolicy(const configyaml::ConfigNode& config);

// The dialer for connections that leave the device outside the tunnel, or null when direct
// dialing is not possible now. Its sockets must come from the socket protector.
using DirectDialSource = std::function<std::shared_ptr<net::StreamDialer>()>;
// A protected plain TCP dialer on the process runtime.
DirectDialSource protectedDirectDialSource();
// May refuse a dial before anything is dialled (the xray transport's gate).
using DialGate = std::function<std::optional<util::Error>(const net::Destination& dest)>;

// Wraps `pair` in place; nothing happens when the policy is all off or there is no pair. The
// route log gets trafficPolicyLine when anything was applied.
void applyTrafficPolicy(const std::shared_ptr<TransportPair>& pair, const TrafficPolicy& policy,
                        DirectDialSource direct, util::Clock* clock = nullptr);
void applyTrafficPolicyGated(const std::shared_ptr<TransportPair>& pair,
                             const TrafficPolicy& policy, DirectDialSource direct, DialGate gate,
                             util::Clock* clock = nullptr);

// "traffic policy:" then " block-all-UDP" or " block-QUIC(udp:443)", then " bittorrent-direct".
std::string trafficPolicyLine(const TrafficPolicy& policy);

// A listener whose connections carry nothing: every write fails, reads wait for close.
class blackholePacketListener final : public net::PacketListener {
 public:
  explicit blackholePacketListener(std::shared_ptr<net::PacketListener> inner,
                                   util::Clock* clock = nullptr);
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override;
  std::string knownUDPUnsupportedReason() const override {
    return "the blockUDP traffic policy drops all UDP";
  }
  bool singleRoute() const override { return inner && inner->singleRoute(); }
  const std::shared_ptr<net::PacketListener> inner;

 private:
  util::Clock* clock_;
};

// A listener that swallows datagrams to port 443 (QUIC) and passes every other one on.
class quicDropPacketListener final : public net::PacketListener {
 public:
  explicit quicDropPacketListener(std::shared_ptr<net::PacketListener> inner)
      : inner(std::move(inner)) {}
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override;
  std::string knownUDPUnsupportedReason() const override {
    return inner ? inner->knownUDPUnsupportedReason() : std::string();
  }
  bool singleRoute() const override { return inner && inner->singleRoute(); }
  const std::shared_ptr<net::PacketListener> inner;
};

// Why the route behind `listener` never carries UDP, or empty (also on no listener or a fault).
std::string KnownUDPUnsupported(const std::shared_ptr<net::PacketListener>& listener);

// The client-silent flag on a proxy dial's context: the application did not speak first.
inline constexpr const char* kClientSilentKey = "clientSilent";
inline constexpr util::Duration kSniffWait = std::chrono::milliseconds(500);

// The closed-connection error of these wrappers.
const util::Error& errClosedConn();

}  // namespace config::policy
