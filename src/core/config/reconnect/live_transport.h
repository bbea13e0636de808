// The live engine transport as the liveness supervisor and the core switch drive it, whatever its
// kind, and the process-wide slot that holds the current one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/destination.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/context.h"

namespace config::reconnect {

class liveTransport {
 public:
  virtual ~liveTransport() = default;
  // Why the route avoids something now; empty normally.
  virtual std::string avoided() = 0;
  // "xray", "awg" or "singbox".
  virtual std::string_view coreKind() const = 0;
  virtual util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStream(
      util::Context ctx, net::Destination dest) = 0;
  // The same without spreading over legs (probes and liveness checks).
  virtual util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStreamNoSpread(
      util::Context ctx, net::Destination dest) = 0;
  // The engine knows the session is alive although the probe failed.
  virtual bool livenessVeto() = 0;
  // The supervisor measured `rttMs` through a degraded route; true when the transport moved new
  // connections elsewhere itself.
  virtual bool maybeSwitchRoute(std::int64_t rttMs) = 0;
  // Re-dials in place: `json` empty means the same configuration.
  virtual util::Task<bool> rebuild(std::string json, std::uint64_t epoch) = 0;
};

// The slot of the current live transport (any kind).
void setLiveTransport(std::shared_ptr<liveTransport> t);
std::shared_ptr<liveTransport> liveTransportNow();
// Replaces `expected` by `next` only while the epoch is still `epoch` and the slot still holds
// `expected`; returns whether it did.
bool setLiveTransportForEpoch(const std::shared_ptr<liveTransport>& expected,
                              std::shared_ptr<liveTransport> next, std::uint64_t epoch);
bool HasLiveTunnel();

}  // namespace config::reconnect
