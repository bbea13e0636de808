// UDP route verdicts: after an in-core re-dial installs a new route, the engine tells the tunnel
// whether that route can carry UDP at all, so new UDP flows move to the DNS fallback and back.
// Verdicts carry the connection epoch they were made for; a verdict of another epoch never
// reaches a sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/packet.h"

namespace config::policy {

// Optional interface of live transports that know on their own that their route carries no UDP.
class udpRouteReader {
 public:
  virtual ~udpRouteReader() = default;
  // The reason, or empty when the route may carry UDP.
  virtual std::string udpNeverCarried() const = 0;
};

// What the core switch carries now. The core switch installs its reader; without one every
// route change is dropped as stale (nothing could vouch for it).
struct SwitchView {
  std::uint64_t epoch = 0;
  const void* transport = nullptr;                // the live transport behind the switch
  std::shared_ptr<net::PacketListener> listener;  // the current pair's listener
};
using CoreSwitchReader = std::function<std::optional<SwitchView>()>;
void setCoreSwitchReader(CoreSwitchReader reader);

struct udpRouteVerdict {
  std::uint64_t epoch = 0;
  std::string reason;  // empty: the route may carry UDP
};

using UDPRouteSink = std::function<void(const std::string& reason)>;
// Registers `sink` for the current connection epoch and hands it the latest verdict of that epoch
// at once; an empty sink clears the registration. The sink runs under this module's mutex and
// must not call back into it.
void SetUDPRouteSink(UDPRouteSink sink);
// Called by an engine after an in-core re-dial installed a new route for `epoch`. `transport`
// identifies the engine's transport; `own` is its own reason source, when it has one.
void noteUDPRouteChanged(std::uint64_t epoch, const void* transport,
                         const udpRouteReader* own = nullptr);
// The latest verdict (for diagnostics and tests).
std::optional<udpRouteVerdict> latestUDPRouteVerdict();

}  // namespace config::policy
