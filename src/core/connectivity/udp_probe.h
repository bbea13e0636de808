// The UDP probe: one DNS query through a transport's packet listener, answered by the resolver
// itself, proves that the transport carries UDP.
#pragma once

#include <memory>
#include <string>

#include "core/connectivity/verdict_channel.h"
#include "core/platerrors/platerrors.h"
#include "net/packet.h"
#include "util/async.h"
#include "util/clock.h"

namespace connectivity {

// The resolver the probes ask (1.1.1.1 port 53 unless changed). Tests point it at a resolver of
// their own.
net::UdpEndpoint probeResolver();
void setProbeResolver(net::UdpEndpoint resolver);

// Null when a reply came from `resolver`; otherwise "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED".
util::Task<platerrors::PlatformErrorRef> CheckUDPConnectivityWithDNS(
    std::shared_ptr<net::PacketListener> listener, net::UdpEndpoint resolver, util::Clock& clock);

// Runs CheckUDPConnectivityWithDNS against probeResolver() on its own task on `ex` and returns
// the channel its verdict arrives on. A fault inside the probe is logged (rate-limited) and
// delivered as "ERR_PROXY_SERVER_UDP_NOT_SUPPORTED" with `faultMessage`.
VerdictChannelRef startUDPProbe(util::Executor ex, util::Clock& clock,
                                std::shared_ptr<net::PacketListener> listener,
                                std::string faultMessage = "panic in the UDP connectivity check");

}  // namespace connectivity
