// Construction and plan loading, start, the first-working-leg race, revival, closing, the snapshot
// and the interface calls whose procedures arrive with later layers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/config/legsel/sel_record.h"
#include "core/platerrors/platerrors.h"

namespace config::legsel {

using namespace std::chrono_literals;

xrayLegSel::xrayLegSel(std::shared_ptr<const config::xray::xrayLegPlan> p, legSelDeps deps)
    : d(std::move(deps)),
      ownClock(d.clock == nullptr ? std::make_unique<util::RealClock>(d.executor) : nullptr),
      clock(d.clock != nullptr ? d.clock : ownClock.get()),
      repeatGate(600s, 1, clock) {
  t0 = clock->now();
  loadPlan(std::move(p), nullptr);
}

xrayLegSel::~xrayLegSel() = default;

std::shared_ptr<legSelector> newXrayLegSel(std::shared_ptr<const config::xray::xrayLegPlan> plan,
                                           legSelDeps deps) {
  auto s = std::make_shared<xrayLegSel>(std::move(plan), std::move(deps));
  return s;
}

void xrayLegSel::loadPlan(std::shared_ptr<const config::xray::xrayLegPlan> p,
                          const std::map<std::string, selLeg>* earlier) {
  if (!p) p = std::make_shared<config::xray::xrayLegPlan>();
  plan = p;
  std::map<std::string, const selLeg*> byId;
  if (earlier != nullptr) {
    for (const auto& [t, l] : *earlier) {
      if (!l.x.id.empty()) byId[l.x.id] = &l;
    }
  }
  legs.clear();
  std::vector<std::pair<int, std::string>> order;
  for (const auto& x : plan->legs) {
    if (x.tag.empty() || x.tag == kSelHole || legs.count(x.tag) != 0) continue;
    selLeg leg;
    auto it = x.id.empty() ? byId.end() : byId.find(x.id);
    if (it != byId.end()) {
      // A fresh configuration over a running selector keeps what was learned about the leg.
      leg = *it->second;
      leg.early.reset();
      leg.earlyRes.reset();
      leg.fbBusy = false;
      if (leg.st == "suspect" || leg.st == "broken") {
        leg.st = leg.lastGood != TimePoint{} ? "good" : "unknown";
      }
    }
    leg.x = x;
    leg.tag = x.tag;
    if (x.broken) {
      leg.st = "broken";
      leg.cause = "build";
      leg.why = x.brokenWhy;
    }
    order.emplace_back(x.order, x.tag);
    legs.emplace(x.tag, std::move(leg));
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  served.clear();
  for (const auto& [o, t] : order) served.push_back(t);
  bals = plan->balancers;
  required = plan->meta.Required;
  std::sort(required.begin(), required.end());
  std::string u = plan->meta.UDP;
  const auto b = u.find_first_not_of(" \t\r\n");
  u = b == std::string::npos ? std::string() : u.substr(b, u.find_last_not_of(" \t\r\n") - b + 1);
  std::transform(u.begin(), u.end(), u.begin(), [](unsigned char c) { return std::tolower(c); });
  follow = u == "follow";
}

void xrayLegSel::start() {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) { startLocked(env, "connect"); });
}

void xrayLegSel::revive(selEnv& env, const std::string& tag, const std::string& why) {
  selLeg* leg = legOf(tag);
  if (leg == nullptr) return;
  if (race && !race->over) {
    // A re-check race still asking is moot once a leg answered.
    cancelOpen(race->probes);
    // Its waiters learn the revival's verdict: a leg answered.
    race->err.reset();
    race->win = true;
    race->winner = tag;
    endRace(race);
  }
  markGood(*leg);
  const std::string prev = active;
  phase = "steady";
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  verdictErr.reset();
  verdictKnown = true;
  pinLeg(tag);
  commitPending(env, tag);
  clearDown(tag);
  if (!prev.empty() && prev != tag) noteSwitch(env, prev, tag, why);
  logf("revived " + tag + " (" + why + ")");
  releaseWaiters([](const selWaiter& w) { return w.kind != kWaitStage; }, std::nullopt);
  beginStage(env, "revive", tag);
  if (stageUndecided()) afterUDPPins(false);  // else the stage's end published them
}

// --- closing -------------------------------------------------------------------------------------

void xrayLegSel::close(const std::string& reason) {
  std::unique_lock lk(opMu);
  if (closed) return;
  closeLocked(reason);
  leaveAsync(lk);
}

void xrayLegSel::closeLocked(const std::string& reason) {
  if (closed) return;
  closed = true;
  closeWhy = reason;
  const util::Error closedErr(kSelClosed);
  if (race && !race->over) {
    race->err = closedErr;
    endRace(race);  // its probes are among those cancelled below
  }
  for (const auto& p : probes) {
    p->done = true;
    p->on = nullptr;
    p->ctx.cancel();
  }
  probes.clear();
  for (const auto& t : timers) {
    t->dead = true;
    if (t->t) t->t->cancel();
  }
  timers.clear();
  std::vector<std::shared_ptr<util::Signal>> chs;
  for (const auto& w : waiters) chs.push_back(w->ch);
  waiters.clear();
  if (!udpDone) {
    udpDone = true;
    udpErr = closedErr;
    for (auto& c : udpChans) chs.push_back(c);
    udpChans.clear();
  }
  if (!chs.empty()) {
    effect([chs = std::move(chs), closedErr] {
      for (const auto& c : chs) c->fire(closedErr);
    });
  }
  pending.clear();
  if (phase == "racing" && !verdictKnown) {
    verdictErr = closedErr;
    verdictKnown = true;
  }
  if (d.awg) {
    for (const auto& [t, on] : held) effect([a = d.awg, t = t] { a->hold(t, false); });
  }
  held.clear();
  if (d.log) {
    auto heldLines = repeatGate.drainHeld();
    for (auto& l : heldLines) effect([log = d.log, l = std::move(l)] { log(l); });
    if (started) effect([log = d.log, l = "[sel] closed: " + reason] { log(l); });
  }
  effect([raw = static_cast<const legSelector*>(this)] { legSelUnregister(raw); });
}

bool xrayLegSel::onDegraded(const std::string&, std::int64_t) {
  return false;
}
void xrayLegSel::onReferenceAnswered() {}
void xrayLegSel::onSameConfigAnswered() {}
void xrayLegSel::onSample(const std::string&, std::int64_t, bool) {}

}  // namespace config::legsel
