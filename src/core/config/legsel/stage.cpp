// The UDP stage: after every decision that pins a TCP leg, each UDP-only balancer asks its members
// with UDP probes and is pinned to the first that answers, or to the blackhole when none does;
// UDP suspects of the UDP leg, and the re-check while UDP is parked.
#include <algorithm>

#include "core/config/legsel/sel_record.h"
#include "core/config/xray/legs.h"
#include "core/platerrors/platerrors.h"
#include "util/duration_text.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr Duration kUDPCandidateProbe = 4500ms, kUDPCandidateAWG = 8s, kUDPLightProbe = 5s;
constexpr Duration kUDPAge = 2s;
constexpr int kUDPAtOnce = 2;
constexpr Duration kStageMax = 6s;
constexpr Duration kStaleDead = 60s;
constexpr Duration kStillAnswers = 60s;
constexpr Duration kUDPBackLadder[] = {60s, 5min, 10min, 20min, 40min};
constexpr Duration kUDPBackAfterUser = 30s;
constexpr Duration kUDPAlarmLadder[] = {10s, 30s, 60s, 5min};
constexpr Duration kUDPAlarmsForget = 15min;
constexpr Duration kUDPConfirm = 4500ms;
constexpr Duration kUDPAnyWindow = 4s;

std::string dur(Duration d) {
  return util::formatDurationText(d);
}

bool isMember(const config::xray::xrayLegBalancer& b, const std::string& t) {
  return std::find(b.members.begin(), b.members.end(), t) != b.members.end();
}
}  // namespace

bool xrayLegSel::stageUndecided() const {
  if (!stage || stage->over) return false;
  return std::any_of(stage->bals.begin(), stage->bals.end(),
                     [](const stageBal& b) { return !b.done; });
}

std::string xrayLegSel::udpLegNow() const {
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& b : bals) {
      if (!b.udp || (pass == 0 ? b.tcp : !b.tcp)) continue;
      auto it = pins.find(b.tag);
      if (it != pins.end() && !it->second.empty() && it->second != kSelHole) return it->second;
    }
  }
  return {};
}

bool xrayLegSel::stillAnswersUDP(const selLeg& l, TimePoint now) const {
  return l.udpOkAt != TimePoint{} &&
         ((stage && l.udpOkAt >= stage->t0) || now - l.udpOkAt <= kStillAnswers);
}

void xrayLegSel::pinHole(const std::string& balancer) {
  std::string& pin = pins[balancer];
  if (pin == kSelHole) return;
  const std::string prev = pin;
  pin = kSelHole;
  pinsPending++;
  effect([s = shared_from_this(), balancer] { s->applyPins({balancer}); });
  udpRouted = true;
  if (d.flows && !prev.empty()) effect([f = d.flows, prev] { f->closeUDP(prev); });
}

void xrayLegSel::beginStage(selEnv& env, const std::string& reason, const std::string& winner) {
  std::map<std::string, std::string> kept;  // balancer -> leg, from a stage the new one replaces
  if (stage && !stage->over) {
    if (reason == "failover" || reason == "switch") {
      for (const auto& b : stage->bals) {
        auto it = pins.find(b.tag);
        if (b.done && it != pins.end() && it->second != kSelHole) kept[b.tag] = it->second;
      }
    }
    cancelOpen(stage->probes);
    stop(stage->max);
    stage->over = true;
  }
  auto S = std::make_shared<selStage>();
  S->reason = reason;
  S->t0 = env.now;
  S->end = env.now + kStageMax;
  stage = S;
  stageBegan = env.now;
  const selRace* R = race.get();
  for (const auto& b : bals) {
    if (!b.udp || b.tcp) continue;  // a balancer that also carries TCP follows the TCP pin
    if (pol.blockUDP) {
      pinHole(b.tag);
      continue;
    }
    stageBal sb;
    sb.tag = b.tag;
    auto pit = pins.find(b.tag);
    sb.prev = pit == pins.end() ? std::string() : pit->second;
    if (auto k = kept.find(b.tag); k != kept.end() && isMember(b, k->second)) {
      sb.keep = sb.done = true;  // a verified UDP leg of the interrupted stage stays
      S->bals.push_back(std::move(sb));
      continue;
    }
    const std::string current = udpLegNow();
    auto usable = [&](const std::string& t) {
      const selLeg* l = legOf(t);
      if (l == nullptr || !l->x.udp || l->st == "broken" || l->raceSilent) return false;
      if (l->st == "dead" && l->cause == "udp") return false;
      if (l->udpHoldoff != TimePoint{} && env.now < l->udpHoldoff) return false;
      if (reason == "udp" && t == current) return false;
      return stageSkip.count(t) == 0;
    };
    std::vector<std::string> order;
    if (isMember(b, winner) && usable(winner)) order.push_back(winner);
    if ((reason == "connect" || reason == "race") && R != nullptr) {
      for (const auto& t : R->started) {
        if (isMember(b, t) && usable(t) &&
            std::find(order.begin(), order.end(), t) == order.end()) {
          order.push_back(t);
        }
      }
    }
    for (const auto& t : served) {
      if (isMember(b, t) && usable(t) && std::find(order.begin(), order.end(), t) == order.end()) {
        order.push_back(t);
      }
    }
    sb.cands = std::move(order);
    S->bals.push_back(std::move(sb));
  }
  stageOpen = stageUndecided();
  S->max = after(kStageMax, kNeedPolicy | kNeedActive, [this, S](selEnv& e) {
    S->max.reset();
    if (stage == S && !S->over) stageOver(e, S);
  });
  for (auto& b : S->bals) {
    if (!b.done) stageAsk(env, S, b.tag, kUDPAtOnce);
  }
  if (!stageUndecided()) stageOver(env, S);
}

void xrayLegSel::stageAsk(selEnv& env, const std::shared_ptr<selStage>& S, const std::string& bal,
                          int n) {
  stageBal* b = S->bal(bal);
  if (b == nullptr || b->done) return;
  for (int i = 0; i < n; ++i) {
    if (b->next >= b->cands.size() && !b->staleOn) {
      // No live candidate left: a dead mark older than a minute may be stale.
      std::vector<std::string> stale;
      for (const auto& t : served) {
        const selLeg& l = legs.at(t);
        const auto* xb = balancerOf(bal);
        if (xb == nullptr || !isMember(*xb, t) || !l.x.udp || l.st != "dead") continue;
        if (env.now - l.deadAt < kStaleDead) continue;
        if (std::find(b->cands.begin(), b->cands.end(), t) != b->cands.end()) continue;
        stale.push_back(t);
      }
      b->staleOn = true;
      if (!stale.empty()) {
        logf(bal + ": no live UDP leg left to ask — asking the dead " + selJoined(stale, ", ") +
             " too (not probed for " + dur(kStaleDead) + " or more: a dead mark may be stale)");
        b->cands.insert(b->cands.end(), stale.begin(), stale.end());
      }
    }
    if (b->next >= b->cands.size()) break;
    const std::string tag = b->cands[b->next++];
    selLeg* l = legOf(tag);
    if (l == nullptr) continue;
    const Duration to = awgChance(*l, false) ? kUDPCandidateAWG : kUDPCandidateProbe;
    b->inflight++;
    auto p = probeAt(env, kProbeUDP, tag, b->kind == kProbeUDP ? to : kUDPLightProbe, 0,
                     [this, S, bal, tag](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                       stageResult(e, S, bal, tag, r);
                     });
    S->probes.push_back(p);
    // A candidate still silent after 2 s brings in the next one beside it.
    after(kUDPAge, kNeedPolicy | kNeedActive, [this, S, bal, tag, p](selEnv& e) {
      if (stage != S || S->over || p->done) return;
      stageBal* x = S->bal(bal);
      if (x == nullptr || x->done || x->next >= x->cands.size()) return;
      x->aged++;
      logRepeatf(bal + ": no UDP answer from " + tag + " in " + dur(kUDPAge) + " — asking " +
                 x->cands[x->next] + " beside it");
      stageAsk(e, S, bal, 1);
    });
  }
  if (b->inflight == 0 && b->next >= b->cands.size()) b->done = true;
}

void xrayLegSel::stageResult(selEnv& env, const std::shared_ptr<selStage>& S,
                             const std::string& bal, const std::string& tag,
                             const legProbeResult& r) {
  if (stage != S || S->over) return;
  stageBal* b = S->bal(bal);
  if (b == nullptr || b->done) return;
  b->inflight--;
  selLeg* l = legOf(tag);
  if (r.ok && l != nullptr) {
    b->done = true;
    b->taken = true;
    std::string note;
    if (l->st == "dead") {
      l->st = "unknown";
      l->cause.clear();
      l->why.clear();
      b->staleWon = tag;
      note = "; its dead mark was stale: it answered the UDP probe";
    }
    pinLeg(tag, [&](const config::xray::xrayLegBalancer& x) { return x.tag == bal; });
    if (!note.empty()) logf("udp → " + tag + " (" + S->reason + note + ")");
  } else if (l != nullptr && !r.local && !r.cancelled) {
    l->udpDeadAt = env.now;
  }
  if (!b->done) {
    if (b->inflight < kUDPAtOnce) stageAsk(env, S, bal, 1);
  }
  stageOpen = stageUndecided();
  if (!stageUndecided()) stageOver(env, S);
}

void xrayLegSel::stageOver(selEnv& env, const std::shared_ptr<selStage>& S) {
  if (S->over) return;
  S->over = true;
  stop(S->max);
  cancelOpen(S->probes);
  std::string udpTag;
  bool hole = false;
  for (auto& b : S->bals) {
    auto it = pins.find(b.tag);
    const std::string pin = it == pins.end() ? std::string() : it->second;
    if (b.taken || b.keep) {
      if (udpTag.empty()) udpTag = pin;
      continue;
    }
    const selLeg* prev = legOf(b.prev);
    if (prev != nullptr && prev->st != "broken" && stillAnswersUDP(*prev, env.now)) {
      if (pin != b.prev) {
        pinLeg(b.prev, [&](const config::xray::xrayLegBalancer& x) { return x.tag == b.tag; });
      }
      if (udpTag.empty()) udpTag = b.prev;
      continue;
    }
    if (b.next == 0 && b.cands.empty()) {
      // Nothing to ask.
    } else if (b.next < b.cands.size()) {
      logf(b.tag + ": the stage ended (" + dur(env.now - S->t0) + ") before asking " +
           selJoined(std::vector<std::string>(b.cands.begin() + b.next, b.cands.end()), ", "));
    }
    pinHole(b.tag);
    hole = true;
    b.done = true;
  }
  stageOpen = false;
  // A balancer that carries TCP and UDP follows the TCP pin.
  if (udpTag.empty()) {
    for (const auto& b : bals) {
      if (!b.udp || !b.tcp) continue;
      auto it = pins.find(b.tag);
      const selLeg* l = it == pins.end() ? nullptr : legOf(it->second);
      if (l != nullptr && l->x.udp) {
        udpTag = l->tag;
        break;
      }
    }
  }
  const bool anyUDPBal = std::any_of(bals.begin(), bals.end(), [](const auto& b) { return b.udp; });
  if (!anyUDPBal && udpTag.empty()) {
    if (const selLeg* a = legOf(active); a != nullptr && a->x.udp) udpTag = active;
  }
  if (!pol.blockUDP && !udpTag.empty()) {
    resolveUDPLocked(std::nullopt);
    if (d.onUDPRoute) effect([f = d.onUDPRoute, udpTag] { f(udpTag); });
    static const std::map<std::string, std::string> kWhy = {{"failover", "after the switch"},
                                                            {"switch", "after the switch"},
                                                            {"udp", "UDP evidence"},
                                                            {"udpback", "UDP re-check"},
                                                            {"race", "race"},
                                                            {"re-race", "re-race"}};
    auto w = kWhy.find(S->reason);
    if (!S->bals.empty()) {
      logf(w == kWhy.end() ? "udp → " + udpTag : "udp → " + udpTag + " (" + w->second + ")");
    }
  } else {
    resolveUDPLocked(platerrors::asError(platerrors::NewPlatformError(
        platerrors::ProxyServerUDPUnsupported, "no leg of the pool carries UDP now")));
    if (d.onUDPRoute && hole) effect([f = d.onUDPRoute] { f(kSelHole); });
    if (!S->bals.empty() && !pol.blockUDP)
      logf("udp → " + std::string(kSelHole) + " (no leg of the pool carries UDP now)");
  }
  releaseWaiters([](const selWaiter& w) { return w.kind == kWaitStage || w.udp; }, std::nullopt);
  afterUDPPins(false);
  if (hole && !pol.blockUDP && phase == "steady") {
    udpBackStep = 0;
    armUDPBack(false);
  } else if (!hole) {
    stop(udpBackTm);
    udpBackStep = 0;
    udpBackDue = false;
  }
}

void xrayLegSel::endStage() {
  if (stage && !stage->over) {
    stage->over = true;
    stop(stage->max);
    cancelOpen(stage->probes);
  }
  stageOpen = false;
  if (udpSus) {
    if (udpSus->confirm) cancelProbe(udpSus->confirm);
    udpSus.reset();
  }
}

// --- UDP suspects
// ---------------------------------------------------------------------------------

void xrayLegSel::suspectUDP(selEnv& env, const std::string& tag, const std::string& why) {
  if (phase != "steady" || udpSus || offline(env)) return;
  if (tag.empty() || tag != udpLegNow()) return;
  selLeg* l = legOf(tag);
  if (l == nullptr || (l->udpHoldoff != TimePoint{} && env.now < l->udpHoldoff)) return;
  auto S = std::make_shared<selSuspect>();
  S->tag = tag;
  S->cause = "udp";
  S->why = why;
  S->at = env.now;
  S->kind = kProbeUDP;
  udpSus = S;
  logf(tag + " SUSPECT for UDP (" + why + ") — confirm");
  if (l->x.carrierShared && d.carriers) effect([c = d.carriers, tag] { c->retire(tag); });
  S->confirm = probeAt(
      env, kProbeUDP, tag, kUDPConfirm, 0,
      [this, S, tag](selEnv& e, const selProbeRef&, const legProbeResult& r) {
        if (udpSus != S) return;
        udpSus.reset();
        selLeg* x = legOf(tag);
        if (x == nullptr || r.local || r.cancelled || r.notEvidence) return;
        if (r.ok) {
          if (x->udpAlarmAt != TimePoint{} && e.now - x->udpAlarmAt >= kUDPAlarmsForget) {
            x->udpAlarms = 0;
          }
          const Duration hold =
              kUDPAlarmLadder[std::min<std::size_t>(x->udpAlarms, std::size(kUDPAlarmLadder) - 1)];
          x->udpAlarms++;
          x->udpAlarmAt = e.now;
          x->udpHoldoff = e.now + hold;
          logf(tag + " answered its UDP confirm (" +
               std::to_string(std::max<std::int64_t>(1, selMs(r.ttfb))) +
               "ms) — UDP stays on it, hold-off " + dur(hold));
          return;
        }
        logf(tag + " carries no UDP now (" + (r.err ? r.err->text() : std::string("no reply")) +
             ") — moving UDP");
        x->udpDeadAt = e.now;
        beginStage(e, "udp", active);
      });
}

// --- the re-check while UDP is parked
// ---------------------------------------------------------------

void xrayLegSel::armUDPBack(bool afterUser) {
  stop(udpBackTm);
  Duration dly = kUDPBackLadder[std::min<std::size_t>(udpBackStep, std::size(kUDPBackLadder) - 1)];
  if (afterUser) dly = std::min(dly, kUDPBackAfterUser);
  udpBackTm = after(dly, kNeedKey | kNeedPolicy | kNeedActive, [this](selEnv& e) {
    udpBackTm.reset();
    // Nobody uses the tunnel: wait for the next user dial rather than probe into the void.
    if (e.now - lastUser > kUDPBackLadder[0]) {
      udpBackDue = true;
      return;
    }
    udpBackFire(e);
  });
}

void xrayLegSel::udpBackFire(selEnv& env) {
  udpBackDue = false;
  if (phase != "steady" || pol.blockUDP || stageUndecided()) return;
  std::string parked;
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (b.udp && !b.tcp && it != pins.end() && it->second == kSelHole) parked = b.tag;
  }
  if (parked.empty()) return;
  const Duration step =
      kUDPBackLadder[std::min<std::size_t>(udpBackStep, std::size(kUDPBackLadder) - 1)];
  udpBackStep++;
  logf("UDP re-check: " + parked + " in " + dur(step) + " — asking its legs again");
  // Legs that died of no answer and whose fail-back step has not passed stay out.
  for (const auto& [t, l] : legs) {
    if (l.st == "suspect" ||
        (l.st == "dead" && (l.cause == "hello" || l.cause == "rst" || l.cause == "probe") &&
         !failBackPassed(l, env.now))) {
      stageSkip.insert(t);
    }
  }
  beginStage(env, "udpback", active);
  stageSkip.clear();
}

}  // namespace config::legsel
