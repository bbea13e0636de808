// What other parts of the core register with the connectivity checks: verdicts that a transport
// knows better than a probe (the leg selector), the identity of a UDP path, where retry notes go,
// and the host's report that the tunnel's own network path is denied. Each is replaceable and
// none is set by default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/connectivity/verdict_channel.h"
#include "net/packet.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/clock.h"

namespace connectivity {

// The transport's own TCP verdict within `allowance`; nullopt when it has none to give.
using TCPVerdictSource = std::function<util::Task<std::optional<platerrors::PlatformErrorRef>>(
    std::shared_ptr<net::StreamDialer>, util::Duration allowance)>;
// A channel that will carry the UDP verdict for this listener; null when the source cannot tell.
using UDPVerdictSource =
    std::function<VerdictChannelRef(const std::shared_ptr<net::PacketListener>&)>;
// An identity of the path a listener's datagrams take; equal identities mean the same path.
using UDPPathIdentity =
    std::function<std::optional<std::string>(const std::shared_ptr<net::PacketListener>&)>;
using LocalNetRetryNote = std::function<void(std::string_view)>;

void SetTCPVerdictSource(TCPVerdictSource source);
void SetUDPVerdictSource(UDPVerdictSource source);
void SetUDPPathIdentity(UDPPathIdentity identity);
void SetLocalNetRetryNote(LocalNetRetryNote note);
TCPVerdictSource tcpVerdictSource();
UDPVerdictSource udpVerdictSource();
UDPPathIdentity udpPathIdentity();
LocalNetRetryNote localNetRetryNote();

// "1" (spaces trimmed) records now (wall time) as the start of the device-path denial unless one
// is recorded already; any other text clears it.
void SetDevicePathDenied(std::string_view text);
void setDevicePathDeniedAt(std::string_view text, std::int64_t wallNowNs);
// Wall time (ns since the epoch) since which the path is denied; 0 when it is not.
std::int64_t devicePathDeniedSinceNs();

// Set by transports when they are built: true when the live transport has no alternative route,
// so one unreachable answer settles the HTTP check.
void setSingleRoute(bool single);
bool singleRoute();

}  // namespace connectivity
