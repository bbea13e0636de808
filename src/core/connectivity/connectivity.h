// The connectivity checks run before the tunnel reports "connected": TCP proven by HEAD requests
// to captive-portal check URLs (or by the transport's own verdict), repeated in short rounds while
// the device itself has no route, and UDP proven by one DNS query through the transport, whose
// verdict may follow after "connected" (see deferred_verdict.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/connectivity/deferred_verdict.h"
#include "core/platerrors/platerrors.h"
#include "net/packet.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace connectivity {

// The URLs of the HTTP check, in order: three "/generate_204" services and one captive-portal
// page. A setting, so tests point them at hosts of their own.
std::vector<std::string> testURLs();
void setTestURLs(std::vector<std::string> urls);

// The stagger of the HTTP check for an allowance: every URL after the first waits
// `minMs + random[0, maxMs - minMs]` milliseconds before it starts.
struct Stagger {
  std::int64_t minMs = 0;
  std::int64_t maxMs = 0;
};
Stagger staggerFor(util::Duration allowance);
// Uniform whole number in [lo, hi]; replaceable so tests can pin the draw.
using StaggerRandom = std::function<std::int64_t(std::int64_t lo, std::int64_t hi)>;
void setStaggerRandom(StaggerRandom random);

// The local-network mark found in an error text ("network is unreachable", ...), or empty.
std::string localNetMark(std::string_view errorText);

// One HEAD request to `url` through `dialer`; null on any answer.
util::Task<platerrors::PlatformErrorRef> testTCPWithOneURL(
    util::Context ctx, std::string url, std::shared_ptr<net::StreamDialer> dialer);

util::Task<platerrors::PlatformErrorRef> CheckTCPConnectivityWithHTTP(
    util::Duration allowance, std::shared_ptr<net::StreamDialer> dialer,
    std::vector<std::string> urls, util::Clock& clock);

// The TCP verdict source when it answers, else the HTTP check with testURLs().
util::Task<platerrors::PlatformErrorRef> connectTCPRound(util::Duration allowance,
                                                         std::shared_ptr<net::StreamDialer> dialer,
                                                         util::Clock& clock);

struct RetryTiming {
  util::Duration total = std::chrono::seconds(25);
  util::Duration window = std::chrono::seconds(10);
  util::Duration pause = std::chrono::milliseconds(1500);
  util::Duration minRemainder = std::chrono::seconds(5);
};
struct RoundsResult {
  bool retried = false;
  platerrors::PlatformErrorRef error;
};
// TCP rounds repeated while the failure says the device has no route yet.
util::Task<RoundsResult> localNetRetryRounds(std::shared_ptr<net::StreamDialer> dialer,
                                             util::Clock& clock, RetryTiming timing = {});

struct CheckResult {
  platerrors::PlatformErrorRef tcp;
  platerrors::PlatformErrorRef udp;
};
// The full check. With `deferUDP`, a proven TCP reports at once and the UDP verdict settles later
// on `deferred`; `knownUnsupported` (the route never carries UDP) skips the wait.
util::Task<CheckResult> checkTCPAndUDPConnectivity(std::shared_ptr<net::StreamDialer> dialer,
                                                   std::shared_ptr<net::PacketListener> listener,
                                                   bool deferUDP, std::string knownUnsupported,
                                                   util::Clock& clock,
                                                   DeferredUDPVerdict& deferred);

// The check behind the exported connectivity call: deferred UDP verdict on the process's state,
// and the known-unsupported reason of `listener`'s route. Blocks the calling thread, so it is
// never called from the runtime's own threads.
CheckResult CheckTCPAndUDPConnectivity(std::shared_ptr<net::StreamDialer> dialer,
                                       std::shared_ptr<net::PacketListener> listener);

}  // namespace connectivity
