// The liveness probe: one plain-HTTP request through the live transport, answered when any HTTP
// status line comes back. The supervisor, a rebuilt instance and the host's redial ladder judge
// the tunnel by it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/destination.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::reconnect {

// Set on the probe's dial context (any value): transports keep its silence out of their evidence.
inline constexpr std::string_view kLivenessProbeMark = "xray.livenessProbe";
inline constexpr util::Duration kLivenessProbeTimeout = std::chrono::seconds(5);

using LivenessDialFn = std::function<util::Task<util::Result<std::shared_ptr<net::StreamConn>>>(
    util::Context, net::Destination)>;

struct LivenessTarget {
  std::string host = "www.gstatic.com";
  std::uint16_t port = 80;
};
// The probe URL the process was given (its host and port, plain HTTP only), else the built-in
// endpoint.
LivenessTarget livenessTarget();
// "GET /generate_204 ..." with `host` in its Host line.
std::string livenessRequest(const std::string& host);

// True when the request through `dial` got an HTTP status line within the probe's time-out.
util::Task<bool> probeLiveness(LivenessDialFn dial, util::Clock& clock,
                               util::Context parent = util::Context::background());

// Dials through `t`'s dialStreamNoSpread while it lives (held weakly).
class liveTransport;
LivenessDialFn livenessDialOf(std::weak_ptr<liveTransport> t);

// Reads from `conn` into `buf` until a line feed, the buffer is full, the end or an error: the
// bytes read and the read error, if one ended it.
util::Task<std::pair<std::size_t, std::optional<util::Error>>> readHTTPStatusLine(
    net::StreamConn& conn, std::span<std::uint8_t> buf);
// The first line of `text` (with its line feed) when it is an HTTP status line.
bool isHTTPStatusLine(std::string_view text);

// One probe through the registered live transport; nullopt when there is none.
util::Task<std::optional<bool>> ProbeLiveTunnel(util::Clock& clock);

}  // namespace config::reconnect
