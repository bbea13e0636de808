// Route steering when no leg selector runs: when the liveness supervisor measures a severely
// degraded route, new connections of each balancer are pinned for a while to an alive member that
// is clearly faster, and the balancer's own strategy takes over again when the pin is released.
// Open connections and the tunnel are never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/xray/leg_router.h"
#include "core/config/xray/legs.h"
#include "engines/xray/router.h"
#include "util/clock.h"
#include "util/result.h"

namespace config::xray {

using xrayMember = engines::xray::ObservatoryMember;

struct xrayRoutePin {
  std::string balancer, member;
  std::int64_t delayMs = 0;
  bool operator==(const xrayRoutePin&) const = default;
};

inline constexpr std::int64_t kRouteSwitchMaxDelayMs = 1200;
inline constexpr util::Duration kRouteSwitchPinFor = std::chrono::seconds(300);

// The members a balancer uses now: its override target, else the engine's principal targets, else
// (when it selects more than one alive member) the alive members it selects. `members` are ordered
// alive first, then by delay.
std::vector<std::string> xrayCurrentPicks(const XrayBalancerRouter& router,
                                          const xrayBalancer& balancer,
                                          const std::vector<xrayMember>& members);

struct XrayRouteSwitchPlan {
  std::vector<xrayRoutePin> pins;
  std::vector<std::string> left;  // why a balancer keeps its own strategy
};

// Per balancer: the first alive member it selects that is not a current pick (members without
// failures first), whose delay is above 0, below half of `rttMs` and below 1200 ms.
XrayRouteSwitchPlan xrayPlanRouteSwitch(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, std::int64_t rttMs);

// The transport's route-switch state: pins live at most 300 s and are released by generation, so
// a newer switch or a reset makes an older release a no-op. Held by shared_ptr: the release timer
// holds it weakly.
class xraySwitchState : public std::enable_shared_from_this<xraySwitchState> {
 public:
  using Log = std::function<void(const std::string&)>;
  xraySwitchState(util::Clock& clock, Log log) : clock_(clock), log_(std::move(log)) {}
  ~xraySwitchState();

  // The supervisor measured `rttMs` through a degraded route. Returns whether new connections
  // were pinned elsewhere.
  bool maybeSwitch(const std::shared_ptr<XrayBalancerRouter>& router,
                   const std::vector<xrayBalancer>& balancers, std::vector<xrayMember> members,
                   std::int64_t rttMs);
  // Members pinned while the pin lasts (the transport's `avoided` reads the opposite side: what
  // new connections leave).
  std::vector<std::string> pinnedMembers() const;
  std::uint64_t generation() const;
  // Forgets the pins without touching the router (a rebuilt instance has its own).
  void reset();

 private:
  void release(std::uint64_t gen);

  util::Clock& clock_;
  Log log_;
  mutable std::mutex mu_;
  std::vector<xrayRoutePin> pins_;
  std::vector<std::string> pinnedMembers_;
  std::vector<std::string> balancers_;
  std::weak_ptr<XrayBalancerRouter> router_;
  util::TimePoint until_{};
  std::uint64_t gen_ = 0;
  std::shared_ptr<util::Timer> releaseTimer_;
};

// The router of a running instance, held weakly: a closed or dropped instance refuses.
std::shared_ptr<XrayBalancerRouter> xrayBalancerRouterOf(
    const std::shared_ptr<engines::xray::Instance>& instance);

}  // namespace config::xray
