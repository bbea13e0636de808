/*
 * Moves new connections off a slow route by setting override targets on the balancers, and takes
 * those overrides back later. maybeSwitch orders the members, collects what each balancer uses
 * now, lets the planner choose, applies the pins through the router and schedules the release. The
 * pin state is guarded by mu_, while the router calls and log lines run outside that lock. A
 * generation number ties each release timer to the switch that started it.
 */
#include "core/config/xray/route_switch.h"

#include <algorithm>
#include <set>

namespace config::xray {

namespace {

std::string joinReasons(const std::vector<std::string>& reasons) {
  std::string out;
  for (std::size_t i = 0; i < reasons.size(); ++i) out += (i ? "; " : "") + reasons[i];
  return out;
}

}  // namespace

// A set override is the sole answer, because it outranks whatever the strategy would choose. In
// the last fallback a single alive member is returned as an empty list: with one member "a" alive
// the result is {}, so the planner may still pin "a", while with "a" and "b" alive both count as
// in use and neither is a candidate.
std::vector<std::string> xrayCurrentPicks(const XrayBalancerRouter& router,
                                          const xrayBalancer& balancer,
                                          const std::vector<xrayMember>& members) {
  if (auto target = router.GetOverrideTarget(balancer.tag); target && !target->empty()) {
    return {*target};
  }
  if (auto principal = router.PrincipalTargets(balancer.tag); principal && !principal->empty()) {
    return *principal;
  }
  std::vector<std::string> alive;
  for (const auto& m : members) {
    if (m.alive && xraySelectsAny(balancer.selector, m.tag)) alive.push_back(m.tag);
  }
  return alive.size() > 1 ? alive : std::vector<std::string>{};
}

// A balancer ends up either in pins or, with a reason, in left. The choice relies on the order of
// `members`: the first one that passes is taken, so with delays ascending it is the fastest.
XrayRouteSwitchPlan xrayPlanRouteSwitch(
    const std::vector<xrayBalancer>& balancers, const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks, std::int64_t rttMs) {
  XrayRouteSwitchPlan plan;
  for (const auto& b : balancers) {
    const std::string label = xrayLegsShown(b.tag);
    if (!b.referenced) {
      plan.left.push_back(label + ": no routing rule selects it");
      continue;
    }
    std::vector<std::string> current;
    if (auto it = picks.find(b.tag); it != picks.end()) current = it->second;
    std::vector<const xrayMember*> fresh, any;
    for (const auto& m : members) {
      if (!m.alive || !xraySelectsAny(b.selector, m.tag)) continue;
      if (std::find(current.begin(), current.end(), m.tag) != current.end()) continue;
      any.push_back(&m);
      if (m.fails == 0) fresh.push_back(&m);
    }
    // Members with failures are considered only when no failure-free candidate exists; a slow
    // failure-free one is enough to keep them out.
    const auto& candidates = fresh.empty() ? any : fresh;
    if (candidates.empty()) {
      plan.left.push_back(label + ": no ALIVE alternative it selects");
      continue;
    }
    const xrayMember* chosen = nullptr;
    for (const xrayMember* m : candidates) {
      // With rttMs 2000 a delay of 900 passes (1800 < 2000) and 1100 does not (2200). With rttMs
      // 4000 a delay of 1500 passes the half rule but fails the 1200 ms cap. A delay of 0 or less
      // is skipped, as it would otherwise beat every real measurement.
      if (m->delayMs > 0 && m->delayMs * 2 < rttMs && m->delayMs < kRouteSwitchMaxDelayMs) {
        chosen = m;
        break;
      }
    }
    if (!chosen) {
      const xrayMember* best = candidates.front();
      plan.left.push_back(label + ": best alternative " + xrayLegsShown(best->tag) + " (" +
                          std::to_string(best->delayMs) + "ms) is not clearly better");
      continue;
    }
    plan.pins.push_back({b.tag, chosen->tag, chosen->delayMs});
  }
  return plan;
}

xraySwitchState::~xraySwitchState() {
  std::lock_guard lock(mu_);
  if (releaseTimer_) releaseTimer_->cancel();
}

bool xraySwitchState::maybeSwitch(const std::shared_ptr<XrayBalancerRouter>& router,
                                  const std::vector<xrayBalancer>& balancers,
                                  std::vector<xrayMember> members, std::int64_t rttMs) {
  const std::string rtt = std::to_string(rttMs) + "ms";
  if (!router || balancers.empty()) return false;
  if (members.empty()) {
    log_("route degraded (" + rtt +
         ") but the observatory has no verdict yet \u2014 staying (a full re-dial escalates if it "
         "dies)");
    return false;
  }
  // Sorting the by-value copy here gives both the picks and the plan the order they depend on.
  engines::xray::orderMembers(members);
  std::map<std::string, std::vector<std::string>> picks;
  // Must be read before mu_ is taken below, since pinnedMembers locks it itself.
  std::vector<std::string> pinnedNow = pinnedMembers();
  for (const auto& b : balancers) {
    auto current = xrayCurrentPicks(*router, b, members);
    // Members pinned by a running switch count as in use for each balancer, so a second degraded
    // report during the pin moves on to another member instead of choosing the same one again.
    for (const auto& p : pinnedNow) {
      if (std::find(current.begin(), current.end(), p) == current.end()) current.push_back(p);
    }
    picks[b.tag] = std::move(current);
  }
  auto plan = xrayPlanRouteSwitch(balancers, members, picks, rttMs);
  std::vector<xrayRoutePin> applied;
  std::vector<std::string> shown;
  for (const auto& pin : plan.pins) {
    // A pin the router refuses is dropped here, so the stored state and the log name only
    // overrides that took effect.
    if (!router->SetOverrideTarget(pin.balancer, pin.member)) continue;
    applied.push_back(pin);
    shown.push_back(xrayLegsShown(pin.balancer) + " -> " + xrayLegsShown(pin.member) + " (" +
                    std::to_string(pin.delayMs) + "ms)");
  }
  if (applied.empty()) {
    log_("route degraded (" + rtt +
         ") but no balancer has an ALIVE, clearly better alternative it selects \u2014 staying (" +
         joinReasons(plan.left) + ")");
    return false;
  }
  std::uint64_t gen;
  {
    std::lock_guard lock(mu_);
    pins_ = applied;
    // The sets remove duplicates: two balancers pinned to the same member leave one entry in
    // pinnedMembers_.
    std::set<std::string> pinned, bals;
    for (const auto& p : applied) {
      pinned.insert(p.member);
      bals.insert(p.balancer);
    }
    pinnedMembers_.assign(pinned.begin(), pinned.end());
    balancers_.assign(bals.begin(), bals.end());
    router_ = router;
    until_ = clock_.now() + kRouteSwitchPinFor;
    // The new number is captured by the timer below. An older timer that fires despite its cancel
    // carries a smaller number, and release ignores it.
    gen = ++gen_;
    if (releaseTimer_) releaseTimer_->cancel();
    releaseTimer_ = clock_.schedule(kRouteSwitchPinFor, [weak = weak_from_this(), gen] {
      if (auto self = weak.lock()) self->release(gen);
    });
  }
  std::string line =
      "route severely degraded (" + rtt + ") \u2192 SEAMLESS switch: new connections pinned " +
      joinReasons(shown) + " for " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kRouteSwitchPinFor).count()) +
      "s, tunnel + open connections untouched";
  if (!plan.left.empty()) line += "; left on their own strategy: " + joinReasons(plan.left);
  log_(line);
  return true;
}

// Copies the state out and clears it under the lock, then calls the router without it. When the
// router is already gone there is no override to clear and only the log line remains.
void xraySwitchState::release(std::uint64_t gen) {
  std::vector<std::string> balancers, members;
  std::shared_ptr<XrayBalancerRouter> router;
  {
    std::lock_guard lock(mu_);
    if (gen != gen_ || pins_.empty()) return;
    balancers = balancers_;
    members = pinnedMembers_;
    router = router_.lock();
    pins_.clear();
    pinnedMembers_.clear();
    balancers_.clear();
    until_ = {};
    releaseTimer_.reset();
  }
  if (router) {
    // An empty target means no override; xrayCurrentPicks reads it the same way.
    for (const auto& b : balancers) (void)router->SetOverrideTarget(b, "");
  }
  std::string shown;
  for (std::size_t i = 0; i < members.size(); ++i)
    shown += (i ? ", " : "") + xrayLegsShown(members[i]);
  log_("route pin on " + shown + " released \u2014 the balancer's own strategy decides again");
}

std::vector<std::string> xraySwitchState::pinnedMembers() const {
  std::lock_guard lock(mu_);
  // The time is checked as well as the pins, so a pin stops counting at until_ even if its release
  // timer runs late.
  if (pins_.empty() || clock_.now() >= until_) return {};
  return pinnedMembers_;
}

std::uint64_t xraySwitchState::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void xraySwitchState::reset() {
  std::lock_guard lock(mu_);
  // Raising the generation also disarms a release that is already waiting for the lock.
  ++gen_;
  pins_.clear();
  pinnedMembers_.clear();
  balancers_.clear();
  until_ = {};
  if (releaseTimer_) releaseTimer_->cancel();
  releaseTimer_.reset();
}

}  // namespace config::xray

namespace config::xray {

std::shared_ptr<XrayBalancerRouter> xrayBalancerRouterOf(
    const std::shared_ptr<engines::xray::Instance>& instance) {
  return std::make_shared<xrayLegRouter>(instance);
}

}  // namespace config::xray
