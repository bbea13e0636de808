// Construction and plan loading, start, the first-working-leg race, revival, closing, the snapshot
// and the interface calls whose procedures arrive with later layers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/config/legsel/sel_record.h"
#include "core/platerrors/platerrors.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr const char* kHole = "qv-hole";
constexpr Duration kRaceDeadline = 20s;
constexpr Duration kRaceProbe = 5s;
constexpr Duration kRaceProbeAWG = 8s;
constexpr Duration kLocalRetry = 1s;

std::int64_t msOf(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string seconds1(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}
}  // namespace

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
    if (x.tag.empty() || x.tag == kHole || legs.count(x.tag) != 0) continue;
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

void xrayLegSel::startLocked(selEnv& env, const std::string& why) {
  if (started) return;
  started = true;
  t0 = env.now;
  if (plan->legs.size() > 1) logf(config::xray::xrayLegsPoolLine(*plan));
  beginRace(env, why);
}

bool xrayLegSel::raceEligible(const selLeg& leg) const {
  if (leg.st == "broken") return false;
  if (leg.x.kind == "awg" && pol.awgOff) return false;
  if (leg.x.kind == "hy2" && pol.hy2Off) return false;
  if (!required.empty() && !leg.x.required) return false;
  return true;
}

std::vector<std::string> xrayLegSel::raceOrder(const legMemOrder* mo) {
  std::vector<std::string> out;
  if (mo != nullptr) {
    // The leg memory knows which leg answered on this network lately and which are cooling.
    for (const auto& id : mo->ids) {
      for (const auto& t : served) {
        const selLeg& l = legs.at(t);
        if (l.x.id == id && raceEligible(l) && std::find(out.begin(), out.end(), t) == out.end()) {
          out.push_back(t);
        }
      }
    }
    for (const auto& c : mo->cooled) {
      for (auto& [t, l] : legs) {
        if (l.x.id != c.id) continue;
        l.memCooled = true;
        l.memCause = c.cause;
        l.memUntilMs = c.untilMs;
      }
    }
  }
  for (const auto& t : served) {
    if (std::find(out.begin(), out.end(), t) == out.end() && raceEligible(legs.at(t))) {
      out.push_back(t);
    }
  }
  // A leg under suspicion is asked last.
  std::stable_partition(out.begin(), out.end(),
                        [&](const std::string& t) { return legs.at(t).st != "suspect"; });
  return out;
}

void xrayLegSel::beginRace(selEnv& env, const std::string& why) {
  if (race && !race->over) return;  // one race at a time: a second asker joins it
  auto R = std::make_shared<selRace>();
  R->why = why;
  R->began = env.now;
  R->done = util::Signal::make(d.executor);
  R->blocked = phase == "noLeg" || phase == "requiredDown";
  racePrev = phase;
  race = R;
  raceEver = true;
  phase = "racing";
  verdictKnown = false;
  verdictErr.reset();
  verdictTaken = false;
  touched.clear();
  for (auto& [t, l] : legs) {
    l.raceSilent = l.raceHard = l.raceOnly = false;
  }
  R->deadline = after(kRaceDeadline, kNeedPolicy, [this, R](selEnv& e) {
    if (race == R && !R->over) raceLost(e);
  });
  if (!d.mem || env.netKey.empty()) {
    R->queue = raceOrder(nullptr);
    raceNext(env);
    return;
  }
  // The memory reads its file: ask it outside the lock and come back with its order.
  std::vector<config::xray::xrayLeg> xs;
  for (const auto& t : served) xs.push_back(legs.at(t).x);
  effect([s = shared_from_this(), R, key = env.netKey, xs = std::move(xs)] {
    legMemOrder mo = s->d.mem->order(key, xs);
    s->entry(kNeedPolicy, Leave::kSync, [&](selEnv& e) {
      if (s->race != R || R->over) return;
      R->queue = s->raceOrder(&mo);
      s->raceNext(e);
    });
  });
}

void xrayLegSel::raceNext(selEnv& env) {
  auto R = race;
  if (!R || R->over) return;
  while (R->next < R->queue.size()) {
    const std::string tag = R->queue[R->next++];
    selLeg* leg = legOf(tag);
    if (leg == nullptr || !raceEligible(*leg)) continue;
    R->asked.insert(tag);
    touched.insert(tag);
    R->started++;
    const Duration to = awgChance(*leg, false) ? kRaceProbeAWG : kRaceProbe;
    R->current = probeAt(env, kProbeLight, tag, to, 0,
                         [this, R, tag](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                           if (race != R || R->over) return;
                           R->current.reset();
                           if (r.ok) {
                             raceWon(e, tag, r);
                             return;
                           }
                           selLeg* l = legOf(tag);
                           if (r.local && !r.cancelled) {
                             // The device's own network failed: nothing about the leg; ask it
                             // again once the hold has passed, within the race's deadline.
                             R->next--;
                             R->started--;
                             R->asked.erase(tag);
                             R->current.reset();
                             after(kLocalRetry, kNeedKey | kNeedPolicy,
                                   [this, R](selEnv& e2) { raceNext(e2); });
                             return;
                           }
                           if (l != nullptr && !r.cancelled) {
                             l->raceHard = r.hard;
                             l->raceSilent = r.isSilence();
                             l->raceOnly = l->raceSilent;
                             if (r.hard) {
                               markDead(e, *l, "rst", r.errText());
                             } else if (l->raceSilent) {
                               markDead(e, *l, "hello", "silent in the race");
                             }
                           }
                           raceNext(e);
                         });
    if (R->current) return;
  }
  raceLost(env);
}

void xrayLegSel::raceWon(selEnv& env, const std::string& tag, const legProbeResult& r) {
  auto R = race;
  R->over = true;
  R->winner = tag;
  R->err.reset();
  stop(R->deadline);
  raceMs = msOf(env.now - R->began);
  selLeg& win = *legOf(tag);
  win.st = "good";
  win.cause.clear();
  win.why.clear();
  stop(win.fbTimer);
  const std::string prevActive = active;
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  phase = "steady";
  verdictErr.reset();
  verdictKnown = true;
  pinLeg(tag);
  // Balancers the winner is not a member of take their first usable member, so no balancer is
  // left to the engine's own strategy.
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (it != pins.end() && !it->second.empty()) continue;
    for (const auto& m : b.members) {
      const selLeg* l = legOf(m);
      if (l == nullptr || !raceEligible(*l) || l->st == "dead") continue;
      if (b.udp && !b.tcp && !l->x.udp) continue;
      pinLeg(m, [&](const config::xray::xrayLegBalancer& x) { return x.tag == b.tag; });
      break;
    }
  }
  memLight(env, win, r.ttfb);
  commitPending(env, tag);
  if (!prevActive.empty() && prevActive != tag) noteSwitch(env, prevActive, tag, R->why);

  std::vector<std::string> refused, silent;
  for (const auto& t : R->asked) {
    if (t == tag) continue;
    const selLeg* l = legOf(t);
    if (l == nullptr) continue;
    if (l->raceHard) {
      refused.push_back(l->why.empty() ? t + " refused" : t + " refused (" + l->why + ")");
    } else if (l->raceSilent) {
      silent.push_back(t);
    }
  }
  std::string pre = joined(refused, ", ");
  if (!silent.empty()) pre += (pre.empty() ? "" : ", ") + joined(silent, ", ") + " silent";
  if (!pre.empty()) pre += " → ";
  const std::size_t spare = R->queue.size() - std::min(R->queue.size(), R->next);
  logf("race: " + pre + "winner " + tag + " " + std::to_string(msOf(r.ttfb)) + "ms (" +
       std::to_string(touched.size()) + " touched" +
       (spare > 0 ? ", " + std::to_string(spare) + " spare not tried" : std::string()) + ")");

  // TCP dials wait no longer; with no UDP stage in this layer UDP is decided by the pins now.
  releaseWaiters(
      [](const selWaiter& w) {
        return w.kind == kWaitRace || w.kind == kWaitSwitch || w.kind == kWaitDemand ||
               w.kind == kWaitStage;
      },
      std::nullopt);
  std::string udpLeg;
  bool anyUDPBalancer = false;
  for (const auto& b : bals) {
    if (!b.udp) continue;
    anyUDPBalancer = true;
    auto it = pins.find(b.tag);
    const selLeg* l = it == pins.end() ? nullptr : legOf(it->second);
    if (l != nullptr && l->x.udp) {
      udpLeg = l->tag;
      break;
    }
  }
  if (!anyUDPBalancer && win.x.udp) udpLeg = tag;
  if (!pol.blockUDP && !udpLeg.empty()) {
    resolveUDPLocked(std::nullopt);
    if (d.onUDPRoute) effect([f = d.onUDPRoute, udpLeg] { f(udpLeg); });
  } else {
    resolveUDPLocked(platerrors::asError(platerrors::NewPlatformError(
        platerrors::ProxyServerUDPUnsupported, "no leg of the pool carries UDP")));
  }
  const int others = static_cast<int>(touched.size()) - 1;
  routeDec.why = others > 0
                     ? "race winner after " + std::to_string(others) + " other leg(s) were tried"
                     : "race winner";
  if (R->why != "connect") routeDec.why += " (" + R->why + ")";
  routeDec.ms = std::max<std::int64_t>(1, msOf(r.ttfb));
  routeDec.race = true;
  routeOwed = true;
  afterUDPPins(false);
  publishVerdict(true, win.x.required, tag, "");
  effect([R] {
    R->done->fire();
    for (const auto& w : R->wakers) w->fire();
  });
}

void xrayLegSel::raceLost(selEnv& env) {
  auto R = race;
  if (!R || R->over) return;
  if (R->current) cutProbes(env, {R->current});
  cancelProbe(R->current);
  R->current.reset();
  R->over = true;
  stop(R->deadline);
  raceMs = msOf(env.now - R->began);
  int hard = 0, silentN = 0;
  for (const auto& t : R->asked) {
    const selLeg* l = legOf(t);
    if (l == nullptr) continue;
    hard += l->raceHard ? 1 : 0;
    silentN += l->raceSilent ? 1 : 0;
  }
  const std::string word = silentN > 0 ? "hello" : "rst";
  if (required.empty()) {
    R->err = platerrors::asError(platerrors::NewPlatformError(
        platerrors::ProxyServerUnreachable,
        "no leg of the pool answered (" + std::to_string(R->started) + " tried)"));
  } else {
    std::string why = word;
    if (R->started == 0) {
      why = "build: no usable leg";
      for (const auto& t : required) {
        const selLeg* l = legOf(t);
        if (l != nullptr && l->st == "broken") {
          why = "build: " + l->why;
          break;
        }
      }
    }
    R->err = platerrors::asError(platerrors::NewPlatformError(
        "ERR_REQUIRED_ROUTE_UNAVAILABLE",
        "required leg " + joined(required, ",") + " unavailable (" + why + ")"));
  }
  verdictErr = R->err;
  verdictKnown = true;
  verdictTaken = false;
  std::vector<std::string> said;
  for (const auto& t : R->queue) {
    const selLeg* l = legOf(t);
    if (l == nullptr || R->asked.count(t) == 0) continue;
    said.push_back(t + " " +
                   (l->raceHard     ? "refused"
                    : l->raceSilent ? "silent"
                                    : "cut") +
                   (l->why.empty() || !l->raceHard ? "" : " (" + l->why + ")"));
  }
  logf("race: no leg answered (" + std::to_string(R->started) + " tried, " +
       seconds1(env.now - R->began) + "; hard " + std::to_string(hard) + ", silent " +
       std::to_string(silentN) + ")" + (said.empty() ? "" : ": " + joined(said, ", ")));
  blockLocked(env, word,
              !lastPinned.empty() ? lastPinned
              : !R->queue.empty() ? R->queue.front()
              : !required.empty() ? required.front()
                                  : std::string());
  effect([R] {
    R->done->fire();
    for (const auto& w : R->wakers) w->fire();
  });
}

void xrayLegSel::blockLocked(selEnv& env, const std::string& cause, const std::string& tag) {
  const bool wasBlocked = phase == "noLeg" || phase == "requiredDown";
  phase = required.empty() ? "noLeg" : "requiredDown";
  if (!wasBlocked) {
    downAt = env.now;
    reqFails = 0;
  }
  downCause = cause;
  downTag = tag;
  releaseWaiters({}, blockingError());
  resolveUDPLocked(platerrors::asError(platerrors::NewPlatformError(
      platerrors::ProxyServerUDPUnsupported, "no leg of the pool is available")));
  logf(phase == "requiredDown" ? "REQUIRED leg " + joined(required, ",") + " unavailable (" +
                                     cause + ") — tunnel kept up and blocking"
                               : std::string("NO LEG — refusing new connections"));
  publishVerdict(false, phase == "requiredDown", downTag, cause);
}

void xrayLegSel::revive(selEnv& env, const std::string& tag, const std::string& why) {
  selLeg* leg = legOf(tag);
  if (leg == nullptr) return;
  leg->st = "good";
  leg->cause.clear();
  leg->why.clear();
  stop(leg->fbTimer);
  const std::string prev = active;
  phase = "steady";
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  verdictErr.reset();
  verdictKnown = true;
  pinLeg(tag);
  commitPending(env, tag);
  if (!prev.empty() && prev != tag) noteSwitch(env, prev, tag, why);
  logf("revived " + tag + " (" + why + ")");
  releaseWaiters([](const selWaiter& w) { return w.kind != kWaitStage; }, std::nullopt);
  afterUDPPins(false);
  publishVerdict(true, leg->x.required, tag, "");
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
    race->over = true;
    race->err = closedErr;
    if (race->current) {
      race->current->done = true;
      race->current->ctx.cancel();
    }
    effect([R = race] {
      R->done->fire();
      for (const auto& w : R->wakers) w->fire();
    });
  }
  for (const auto& p : probes) {
    p->done = true;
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

void xrayLegSel::adopt(std::shared_ptr<const config::xray::xrayLegPlan> p,
                       std::shared_ptr<legRouter> router) {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    // Carry what was learned by leg id; the new instance's balancers start unpinned and a race
    // pins them (carrying pins over arrives with the race of the next layer).
    auto earlier = std::move(legs);
    if (race && !race->over) {
      cancelProbe(race->current);
      stop(race->deadline);
      race->over = true;
      race->err = util::Error("superseded by a fresh configuration");
      effect([R = race] {
        R->done->fire();
        for (const auto& w : R->wakers) w->fire();
      });
    }
    for (auto& [t, l] : earlier) stop(l.fbTimer);
    loadPlan(std::move(p), &earlier);
    adopted = std::move(router);
    pins.clear();
    active.clear();
    const bool wasNoLeg = phase == "noLeg";
    if (!wasNoLeg) phase = "racing";
    logf("fresh config adopted: " + std::to_string(legs.size()) + " legs — race");
    race.reset();
    beginRace(env, "adopt");
  });
}

util::Task<bool> xrayLegSel::reRace(std::string reason, bool flag) {
  (void)flag;
  std::shared_ptr<selRace> R;
  std::shared_ptr<util::Signal> wake;
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (!started || phase == "requiredDown" || offline(env)) return;
    if (!race || race->over) {
      for (auto& [t, l] : legs) {
        if (l.st == "dead" || l.st == "suspect") {
          l.st = "unknown";
          stop(l.fbTimer);
        }
      }
      beginRace(env, reason);
    }
    R = race;
    if (R && !R->over) {
      wake = util::Signal::make(d.executor);
      R->wakers.push_back(wake);
    }
  });
  if (!R) co_return false;
  if (wake) co_await wake->wait();
  std::lock_guard lk(opMu);
  co_return !closed && R->over && !R->err;
}

std::pair<bool, std::string> xrayLegSel::redialHold(const std::string&) {
  std::lock_guard lk(opMu);
  if (!closed && race && !race->over) return {true, "a race is deciding the leg"};
  return {false, {}};
}

// Until confirmation and failover arrive with the next layer, evidence against the active leg
// races the pool again, asking the suspected leg last: new dials wait for the race (at most its
// 21 s) instead of riding a leg that stopped answering.
bool xrayLegSel::suspectActive(const std::string& tag, const std::string& why) {
  bool raced = false;
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (phase != "steady" && phase != "stranded") return;
    if (tag.empty() || tag != active || offline(env)) return;
    if (race && !race->over) return;
    selLeg* l = legOf(tag);
    if (l == nullptr) return;
    l->st = "suspect";
    logf(tag + " suspected (" + why + ") — racing the pool again");
    beginRace(env, "suspect");
    raced = true;
  });
  return raced;
}

void xrayLegSel::onEarlySilence(const std::string&) {}
void xrayLegSel::onSuspect(const std::string& leg, std::string_view kind, const std::string& reason,
                           TimePoint) {
  // A local refusal says nothing about the leg.
  if (kind == "local") return;
  suspectActive(leg, reason);
}
bool xrayLegSel::onProbeMiss(const std::string& tag) {
  return suspectActive(tag, "the liveness probe through it got no reply");
}
void xrayLegSel::onSupervisorDead() {
  std::string tag;
  {
    std::lock_guard lk(opMu);
    tag = active;
  }
  suspectActive(tag, "the liveness supervisor found the path dead");
}
bool xrayLegSel::onDegraded(const std::string&, std::int64_t) {
  return false;
}
void xrayLegSel::onReferenceAnswered() {}
void xrayLegSel::onSameConfigAnswered() {}
void xrayLegSel::onSample(const std::string&, std::int64_t, bool) {}

}  // namespace config::legsel
