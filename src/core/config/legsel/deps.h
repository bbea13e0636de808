// What a leg selector is given at construction. Every member may be absent; an absent member
// disables what needs it (no prober: probes never answer; no memory: nothing is remembered).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/legsel/types.h"
#include "core/config/xray/flow_table.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/result.h"

namespace engines::xray {
class Instance;
}
namespace config::reconnect {
class liveTransport;
}

namespace config::legsel {

// The engine's router of one instance, as the selector steers it.
class legRouter {
 public:
  virtual ~legRouter() = default;
  virtual util::Result<void> SetOverrideTarget(const std::string& balancer,
                                               const std::string& leg) = 0;
  virtual util::Result<std::string> GetOverrideTarget(const std::string& balancer) = 0;
  // The outbound a destination of `network` ("tcp" or "udp") and `port` would take.
  virtual util::Result<std::string> PickTag(std::string_view network, std::uint16_t port) = 0;
};

// The router of a running instance; every call fails once the instance is gone.
std::shared_ptr<legRouter> legRouterOf(std::weak_ptr<engines::xray::Instance> instance);

// The leg's shared carriers (multiplexed or pooled connections under many streams).
class legCarriers {
 public:
  virtual ~legCarriers() = default;
  virtual void release(const std::string& tag) = 0;  // drop the leg's idle shared carriers
  virtual void retire(const std::string& tag) = 0;   // the next dial opens a fresh carrier
};

// The AmneziaWG legs of the pool.
class legAWG {
 public:
  virtual ~legAWG() = default;
  virtual void hold(const std::string& tag, bool up) = 0;
  virtual void reset(const std::string& tag) = 0;
  virtual void secondChance(const std::string& tag, bool granted) = 0;
  virtual void cooldownReset() = 0;
};

struct legSelDeps {
  std::int64_t epoch = 0;
  std::function<std::int64_t()> epochNow;
  std::function<std::shared_ptr<legRouter>()> router;
  std::shared_ptr<legProber> prober;
  std::shared_ptr<config::xray::legFlows> flows;
  std::shared_ptr<legCarriers> carriers;
  std::shared_ptr<legAWG> awg;
  std::shared_ptr<legMemory> mem;
  // Absent: the system clock on `executor`.
  util::Clock* clock = nullptr;
  // Where effects, probes and the closing leave run. Required.
  util::Executor executor;
  std::function<std::string()> netKey;
  std::function<bool(const util::Error&)> localNetErr;
  std::function<legPolicy()> policy;
  std::function<void(const std::string&)> onUDPRoute;
  std::function<void(const std::string&)> log;
  // Held weakly: the transport owns its selector.
  std::weak_ptr<config::reconnect::liveTransport> transport;
  // The reconnect state's verdict writer: (alive, required, leg, cause).
  std::function<void(bool, bool, const std::string&, const std::string&)> verdict;
};

}  // namespace config::legsel
