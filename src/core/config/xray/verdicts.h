// The leg selector behind a packet listener and its verdicts, for the connectivity checks: the
// race's connect verdict proves TCP and the UDP stage's verdict answers for UDP, instead of
// probing public endpoints through a pool whose selector already knows.
#pragma once

#include <memory>
#include <optional>

#include "core/connectivity/verdict_channel.h"
#include "core/platerrors/platerrors.h"
#include "net/packet.h"
#include "util/async.h"
#include "util/clock.h"

namespace config::legsel {
class legSelector;
}

namespace config::xray {

class xrayTransport;

// The xray transport behind `pl`, looking through transport pairs and the traffic policy's
// wrappers, at most 6 levels deep; null when there is none.
std::shared_ptr<xrayTransport> xrayTransportOfListener(
    const std::shared_ptr<net::PacketListener>& pl);
std::shared_ptr<legsel::legSelector> xraySelectorOfListener(
    const std::shared_ptr<net::PacketListener>& pl);

}  // namespace config::xray

namespace config {

// The selector's connect verdict within `timeout`: nullopt when no selector stands behind `pl`
// ("not available"), else the verdict (null = a leg answered).
util::Task<std::optional<platerrors::PlatformErrorRef>> ConnectVerdict(
    std::shared_ptr<net::PacketListener> pl, util::Duration timeout);
// A channel that carries the selector's UDP verdict; null when no selector stands behind `pl`.
connectivity::VerdictChannelRef LegUDPVerdict(const std::shared_ptr<net::PacketListener>& pl);

}  // namespace config
