// What the tunnel needs from modules that are not built yet: the split-tunnel session, the
// activity source, the route log and the session traffic files. Each is a pass-through here that changes nothing observable (no deferral, an
// empty bypass set, no files written); the module that owns the behaviour replaces its
// pass-through by the real thing behind the same call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "net/packet.h"
#include "net/stream.h"
#include "util/error.h"

namespace tun2socks::seams {

// --- Tunnel activity, read by the liveness supervisor. Pass-through: the source is kept.
void SetTunnelActivitySource(std::function<std::uint64_t()> source);
std::function<std::uint64_t()> tunnelActivitySource();

// --- Route log. Pass-through: nothing is written.
void LogDeferredUDPVerdict(const util::Error& err);
void LogIPv6Refused(const std::string& reason, std::uint64_t total);

// --- Session traffic. Pass-through: counts start at zero and are not saved.
std::pair<std::uint64_t, std::uint64_t> BeginSessionTraffic();
void WriteSessionTraffic(std::uint64_t up, std::uint64_t down);

// --- Split-tunnel session. Pass-through: an empty bypass set, so everything goes through the
// tunnel's own client.
class AppleSplitSession {
 public:
  // The dialer for the tunnel's TCP flows: bypassed destinations directly, the rest through
  // `tunnel`.
  std::shared_ptr<net::StreamDialer> StreamDialer(std::shared_ptr<net::StreamDialer> tunnel);
  // The listener for bypassed UDP flows; `udpOnProxy` tells it whether UDP is on the proxy path.
  std::shared_ptr<net::PacketListener> UDPListener(std::function<bool()> udpOnProxy);
  bool AppleSplitBypassUDP(const net::UdpEndpoint& dst) const;
  bool AppleSplitDirectPacket(std::span<const std::uint8_t> packet, bool outbound) const;
  void Close();
};

}  // namespace tun2socks::seams
