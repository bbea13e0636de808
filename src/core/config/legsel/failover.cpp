// Suspicion, confirmation and dead-leg failover: a failure signal makes the active leg a suspect,
// the selector's own probe confirms it, a failed confirmation declares it dead and candidates are
// probed a few at a time until one answers; with none the selector stays on the dead leg
// ("stranded") or blocks.
#include <algorithm>
#include <cstdio>

#include "core/config/legsel/bulk_budget.h"
#include "core/config/legsel/sel_record.h"
#include "core/config/xray/legs.h"
#include "util/duration_text.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr Duration kConfirmMin = 1500ms, kConfirmMax = 5s;
constexpr Duration kSinceBack = 6s, kSinceOldest = 36s;
constexpr Duration kAlarmLadder[] = {10s, 30s, 60s, 5min};
constexpr Duration kAlarmsForget = 1h;
constexpr int kPlainAlarms = 4;
constexpr Duration kRequiredRetry = 2s;
constexpr int kRequiredTries = 2;
constexpr int kCandidatesAtOnce = 2;
constexpr Duration kSwitchStep = 1200ms;
constexpr Duration kCandidateProbe = 5s, kCandidateProbeAWG = 8s;
constexpr Duration kFailBackLadder[] = {5min, 10min, 20min, 40min};
constexpr Duration kEarlyProbe = 5s, kEarlyGap = 10s, kEarlyStreak = 3s;
constexpr Duration kBulkProbe = 8s;  // a bulk confirm's download; its wait adds 1 s
constexpr Duration kBulkCandidate = 9s;
constexpr Duration kUplinkBusy = 6s;    // an upload this recent still fills the uplink
constexpr Duration kSlowConfirm = 15s;  // the confirm floor while the uplink drains

std::string dur(Duration d) {
  return util::formatDurationText(d);
}

std::string shortText(const std::optional<util::Error>& e) {
  return e ? config::xray::xrayLegsShown(e->text(), 96) : std::string("no reply");
}

bool udpBased(const selLeg& l) {
  return l.x.klass == "quic" || l.x.klass == "awg";
}
}  // namespace

// --- signals -------------------------------------------------------------------------------------

void xrayLegSel::onSuspect(const std::string& leg, std::string_view kind, const std::string& reason,
                           TimePoint since) {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (kind == "local") {
      // The device's own network: nothing about the leg.
      noteLocal(env, util::Error(reason));
      return;
    }
    if (kind == "udp") {
      suspectUDP(env, leg, reason);
      return;
    }
    if (kind == "udpany") {
      // Judged only when TCP on the same leg heard something lately: read the flow table
      // outside the lock and come back.
      if (!d.flows) return;
      effect([s = shared_from_this(), f = d.flows, leg, reason] {
        const TimePoint rx = f->tcpRxAt(leg);
        s->entry(kNeedKey | kNeedPolicy, Leave::kSync, [&](selEnv& e) {
          if (rx != TimePoint{} && e.now - rx <= 4s) {
            s->suspectUDP(e, leg, reason);
          } else {
            s->logf(leg + ": UDP silent (" + reason + ") — not judged: TCP on " + leg +
                    " heard nothing since either");
          }
        });
      });
      return;
    }
    if (kind == "watchdog") {
      onWatchdog(env, leg, reason, since);
      return;
    }
    if (kind == "freeze") {
      if (auto no = bulkSuspect(env, leg, kBulkBand, reason, since, "signal")) {
        skipLine(bandSkipAt, env.now, leg + ": " + reason + " — not checked: " + *no);
      }
      return;
    }
    suspectFrom(env, leg, kind.empty() ? "hello" : std::string(kind), reason, since, "signal",
                false);
  });
}

bool xrayLegSel::onProbeMiss(const std::string& tag) {
  bool raised = false;
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    raised = suspectFrom(env, tag.empty() ? active : tag, "probe",
                         "the liveness probe through it got no reply", TimePoint{}, "probe", false);
  });
  return raised;
}

void xrayLegSel::onSupervisorDead() {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (offline(env)) return;
    supDead = true;
    if (phase == "steady" && !sus) {
      suspectFrom(env, active, "probe", "the supervisor's probes through it got no reply",
                  TimePoint{}, "supervisor", true);
    } else if (phase == "stranded") {
      const selLeg* l = legOf(active);
      if (sw) endSwitch(sw);
      blockAs(env, false, active, l != nullptr && !l->cause.empty() ? l->cause : "probe",
              TimePoint{});
    }
  });
}

void xrayLegSel::onEarlySilence(const std::string& tag) {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (phase != "steady" || sus || sw || offline(env) || tag != active) return;
    selLeg* l = legOf(tag);
    if (l == nullptr || (l->st != "good" && l->st != "unknown")) return;
    if (l->streakFrom == TimePoint{}) l->streakFrom = env.now - kEarlyStreak;
    if (l->early && !l->early->done) {
      l->earlyMore++;
      return;
    }
    if (l->earlyAt != TimePoint{} && env.now - l->earlyAt < kEarlyGap) return;
    l->earlyAt = env.now;
    l->earlyMore = 0;
    l->early = probeAt(env, kProbeLight, tag, kEarlyProbe, 0,
                       [this, tag](selEnv& e, const selProbeRef& p, const legProbeResult& r) {
                         selLeg* x = legOf(tag);
                         if (x != nullptr && x->early == p) x->early.reset();
                         onEarlyResult(e, tag, r);
                       });
    l->early->early = true;
    // With a short usual confirm the early probe is judged sooner: still open and no other
    // connection heard nothing meanwhile, it counts as silent.
    Duration usual = kConfirmMax;
    if (l->scoreMs > 0) {
      usual = std::clamp(
          Duration(std::chrono::microseconds(static_cast<std::int64_t>(3000 * l->scoreMs))),
          kConfirmMin, kConfirmMax);
    }
    const Duration check = std::max(kEarlyStreak, usual);
    if (!pol.stallOff && check < kEarlyProbe) {
      const selProbeRef p = l->early;
      after(check, kNeedPolicy | kNeedActive, [this, tag, p, check](selEnv& e) {
        selLeg* x = legOf(tag);
        if (x == nullptr || x->early != p || p->done || x->earlyMore > 0) return;
        cancelProbe(p);
        x->early.reset();
        legProbeResult r;
        r.err = util::Error("no reply from the probe target in " + dur(check));
        onEarlyResult(e, tag, r);
      });
    }
  });
}

void xrayLegSel::onEarlyResult(selEnv& env, const std::string& tag, const legProbeResult& r) {
  if (r.ok || r.local || r.cancelled || r.notEvidence) return;
  const std::string fail = shortText(r.err);
  if (!d.flows) {
    earlyJudged(env, tag, fail, TimePoint{});
    return;
  }
  // A probe stuck behind an upload that fills the leg's uplink says nothing about the leg: ask
  // the flow table outside the lock and come back.
  effect([s = shared_from_this(), f = d.flows, tag, fail] {
    const TimePoint up = f->uplinkAt(tag);
    s->entry(kNeedKey | kNeedPolicy, Leave::kSync,
             [&](selEnv& e) { s->earlyJudged(e, tag, fail, up); });
  });
}

void xrayLegSel::earlyJudged(selEnv& env, const std::string& tag, const std::string& fail,
                             TimePoint upAt) {
  const Duration since = upAt == TimePoint{} ? Duration::max() : env.now - upAt;
  if (since <= kUplinkBusy) {
    logf(tag + ": the early confirm failed while an upload fills the leg's uplink (" + fail +
         ") — not a suspect (a queue, not a dead leg)");
    return;
  }
  const bool slow = since <= kSlowConfirm;
  suspectFrom(
      env, tag, "hello",
      "a connection heard nothing for " + dur(kEarlyStreak) +
          " and the early confirm failed: " + fail +
          (slow ? "; an upload " + dur(since) + " ago — a slow confirm (" + dur(kSlowConfirm) + ")"
                : std::string()),
      TimePoint{}, "early", false, upAt);
}

// --- the suspect ---------------------------------------------------------------------------------

bool xrayLegSel::suspectFrom(selEnv& env, const std::string& tag, const std::string& cause,
                             const std::string& why, TimePoint since, const std::string& from,
                             bool sup, std::optional<TimePoint> upAt, int bulk) {
  selLeg* l = legOf(tag);
  if (l == nullptr) return false;
  std::string reason = why;
  // A young early confirm of the same leg takes the plain signal as its own failure.
  if (l->early && !l->early->done && from != "early") {
    cancelProbe(l->early);
    l->early.reset();
    reason = "early confirm silent; " + why;
  }
  if (phase != "steady" || sus || sw || tag != active) return false;
  if (l->st != "good" && l->st != "unknown") return false;
  if (offline(env)) return false;
  if (since != TimePoint{} && stallVoid != TimePoint{} && since < stallVoid) return false;
  // A bulk check answers to its own hold-offs (checked by its caller), a stall to the stall
  // hold-off, any other signal to the alarm hold-off.
  if (bulk >= 0 || from == "stall") {
    if (l->stallHold != TimePoint{} && env.now < l->stallHold) return false;
  } else if (l->holdoff != TimePoint{} && env.now < l->holdoff) {
    return false;
  }
  if (bulk >= 0) {
    if (!legBulkRoom(env.now, false)) return false;
    if (bulk == kBulkOne && !legBulkOneRoom(env.now, true)) return false;
    legBulkRoom(env.now, true);
    bulkSaid = false;
  }
  if (since == TimePoint{}) since = l->streakFrom;
  if (since == TimePoint{} || since > env.now || env.now - since > kSinceOldest) {
    since = env.now - kSinceBack;
  }
  auto S = std::make_shared<selSuspect>();
  S->tag = tag;
  S->cause = cause;
  S->why = reason;
  S->at = env.now;
  S->since = since;
  S->prevSt = l->st;
  S->from = from;
  S->sup = sup;
  S->stall = from == "stall";
  if (bulk >= 0) {
    S->kind = kProbeBulk;
    S->bulk = bulk;
    S->slot = env.now;
  }
  sus = S;
  l->st = "suspect";
  const std::string line = tag + " SUSPECT (" + reason + ") — confirm";
  if (l->alarms < kPlainAlarms) {
    logf(line);
  } else {
    logRepeatf(line);
  }
  // The confirmation rides a fresh carrier, not the one that may be stuck.
  if (l->x.carrierShared && d.carriers && from != "early") {
    effect([c = d.carriers, tag] { c->retire(tag); });
  }
  // The confirm waits longer behind an upload that fills the leg's uplink (a queue, not a dead
  // leg).
  auto slowAfter = [](TimePoint now, TimePoint up) {
    return up != TimePoint{} && now - up <= kSlowConfirm;
  };
  if (upAt || !d.flows) {
    S->slow = upAt && slowAfter(env.now, *upAt);
    startConfirm(env);
    return true;
  }
  // Read the flow table outside the lock first.
  effect([self = shared_from_this(), f = d.flows, S, slowAfter] {
    const TimePoint up = f->uplinkAt(S->tag);
    self->entry(kNeedPolicy | kNeedActive, Leave::kSync, [&](selEnv& e) {
      if (self->sus != S) return;
      S->slow = slowAfter(e.now, up);
      self->startConfirm(e);
    });
  });
  return true;
}

void xrayLegSel::startConfirm(selEnv& env) {
  auto S = sus;
  selLeg* l = legOf(S->tag);
  if (l == nullptr) return;
  S->confirms++;
  Duration to = kConfirmMax;
  if (S->kind == kProbeBulk) {
    to = kBulkProbe;
  } else if (l->scoreMs > 0) {
    to = std::clamp(
        Duration(std::chrono::microseconds(static_cast<std::int64_t>(3000 * l->scoreMs))),
        kConfirmMin, kConfirmMax);
  }
  if (S->slow) to = std::max(to, kSlowConfirm);
  S->waitFor = to;
  S->confirm = probeAt(env, S->kind, S->tag, to, 0,
                       [this, S](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                         confirmResult(e, S, r);
                       });
  // The watchdog's and the fresh-carrier downloads ride a carrier of their own.
  if (S->confirm && (S->bulk == kBulkWd || S->bulk == kBulkFresh)) S->confirm->own = true;
  // The probe's own time-out ends it; the wait only covers a probe that never comes back.
  stop(S->wait);
  S->wait = after(to + 1s, kNeedPolicy | kNeedActive, [this, S](selEnv& e) {
    S->wait.reset();
    if (sus != S) return;
    if (S->confirm) cancelProbe(S->confirm);
    // A bulk suspect holding a first result judges it.
    if (S->kind == kProbeBulk && !S->first.empty()) {
      bulkUnsettled(e, S, S->first + ", then no verdict in time");
      return;
    }
    confirmFailed(e, S, "confirm silent " + dur(S->waitFor));
  });
}

void xrayLegSel::endSuspect(bool restore) {
  auto S = sus;
  if (!S) return;
  sus.reset();
  stop(S->wait);
  if (S->confirm) cancelProbe(S->confirm);
  if (!restore) return;
  if (selLeg* l = legOf(S->tag); l != nullptr && l->st == "suspect") {
    l->st = S->prevSt.empty() ? "good" : S->prevSt;
  }
}

void xrayLegSel::confirmResult(selEnv& env, const std::shared_ptr<selSuspect>& S,
                               const legProbeResult& r) {
  if (sus != S) return;
  selLeg* l = legOf(S->tag);
  if (l == nullptr) {
    endSuspect(false);
    return;
  }
  if (S->kind == kProbeBulk) {
    bulkConfirmResult(env, S, r);
    return;
  }
  if (r.ok && S->stall) {
    stallFalseAlarm(env, S, r.ttfb);
    return;
  }
  if (r.ok && twiceRule(env, S, *l)) return;
  if (r.ok && freshCarrierBulk(env, S, *l, r.ttfb)) return;
  if (r.ok) {
    // A false alarm: the leg stays, and the next alarm must wait longer.
    if (l->lastAlarm != TimePoint{} && env.now - l->lastAlarm >= kAlarmsForget) l->alarms = 0;
    const Duration hold =
        kAlarmLadder[std::min<std::size_t>(l->alarms, std::size(kAlarmLadder) - 1)];
    l->holdoff = env.now + hold;
    l->alarms++;
    l->lastAlarm = env.now;
    const int alarms = l->alarms;
    endSuspect(true);
    l->streakFrom = {};
    const std::string line = S->tag + " answered its confirm probe (" +
                             std::to_string(std::max<std::int64_t>(1, selMs(r.ttfb))) +
                             "ms) — not dead, hold-off " + dur(hold) + "";
    if (alarms <= kPlainAlarms) {
      logf(line);
    } else {
      logRepeatf(line);
    }
    return;
  }
  if (r.local || r.cancelled || r.notEvidence) {
    logf(S->tag + ": the early confirm ended on an error that says nothing about the leg (" +
         shortText(r.err) + ") — no verdict");
    endSuspect(true);
    return;
  }
  confirmFailed(env, S,
                r.hard ? "confirm: " + shortText(r.err) : "confirm silent " + dur(S->waitFor));
}

void xrayLegSel::confirmFailed(selEnv& env, const std::shared_ptr<selSuspect>& S,
                               const std::string& why) {
  if (sus != S) return;
  // A required leg is never declared dead on a single failed confirmation.
  if (!required.empty() && S->confirms < kRequiredTries) {
    stop(S->wait);
    S->wait = after(kRequiredRetry, kNeedKey | kNeedPolicy | kNeedActive, [this, S](selEnv& e) {
      S->wait.reset();
      if (sus != S) return;
      if (offline(e)) {
        endSuspect(true);
        return;
      }
      startConfirm(e);
    });
    return;
  }
  declareDead(env, why);
}

// --- death and failover --------------------------------------------------------------------------

bool xrayLegSel::failBackPassed(const selLeg& l, TimePoint now) const {
  if (l.st != "dead") return true;
  const Duration step =
      kFailBackLadder[std::min<std::size_t>(l.fbStep, std::size(kFailBackLadder) - 1)];
  return now - l.deadAt >= step;
}

std::vector<std::string> xrayLegSel::candidates(const std::string& dead, bool withDead) const {
  const TimePoint now = lastNow;
  std::set<std::string> set;
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (!b.tcp || it == pins.end() || it->second != dead) continue;
    set.insert(b.members.begin(), b.members.end());
  }
  std::vector<std::string> pool;
  for (const auto& t : served) {
    const selLeg& l = legs.at(t);
    if (set.empty() ? raceEligible(l) : set.count(t) != 0) pool.push_back(t);
  }
  std::vector<const selLeg*> good, unknown, deadOnes;
  for (const auto& t : pool) {
    const selLeg& l = legs.at(t);
    if (t == dead || l.st == "broken") continue;
    if (!required.empty() && !l.x.required) continue;
    if (l.st == "good") {
      good.push_back(&l);
    } else if (l.st == "unknown" || l.st == "suspect") {
      unknown.push_back(&l);
    } else if (l.st == "dead" && withDead && failBackPassed(l, now)) {
      deadOnes.push_back(&l);
    }
  }
  std::stable_sort(good.begin(), good.end(),
                   [](const selLeg* a, const selLeg* b) { return a->lastGood > b->lastGood; });
  std::vector<std::string> out;
  for (auto* v : {&good, &unknown, &deadOnes}) {
    for (const selLeg* l : *v) out.push_back(l->tag);
  }
  // Legs on the dead leg's server (and, after a UDP-based leg died, the other UDP-based legs) are
  // likely down with it: they go last.
  if (const selLeg* dl = legs.count(dead) ? &legs.at(dead) : nullptr) {
    std::stable_partition(out.begin(), out.end(), [&](const std::string& t) {
      const selLeg& l = legs.at(t);
      if (!dl->x.fate.empty() && l.x.fate == dl->x.fate) return false;
      return !(udpBased(*dl) && udpBased(l));
    });
  }
  return out;
}

void xrayLegSel::declareDead(selEnv& env, const std::string& why) {
  auto S = sus;
  sus.reset();
  stop(S->wait);
  if (S->confirm) cancelProbe(S->confirm);
  if (S->light) cancelProbe(S->light);
  selLeg* l = legOf(S->tag);
  if (l == nullptr) return;
  if (S->cause == "freeze") {
    // A frozen leg's earlier passes and streaks say nothing any more.
    if (!l->x.id.empty()) {
      effect([id = l->x.id, k = env.netKey, keep = S->firstFrozen] {
        if (!keep) legBulkForgetPass(id, k);
        legBulkEndStreaks(id, k);
      });
    }
    if (fresh) {
      stop(fresh->tm);
      fresh.reset();
    }
  }
  markDead(env, *l, S->cause, why);
  if (d.flows) effect([f = d.flows, t = S->tag] { f->markDead(t); });
  beginSwitch(env, S->tag, S->cause, why, S->since, candidates(S->tag, true), false);
}

void xrayLegSel::beginSwitch(selEnv& env, const std::string& from, const std::string& cause,
                             const std::string& why, TimePoint since,
                             std::vector<std::string> cands, bool recheck) {
  auto W = std::make_shared<selSwitch>();
  W->from = from;
  W->cause = cause;
  W->why = why;
  W->since = since;
  W->t0 = env.now;
  W->cands = std::move(cands);
  W->recheck = recheck;
  // A frozen leg is left only for one that passes the same download.
  W->kind = cause == "freeze" ? kProbeBulk : kProbeLight;
  sw = W;
  if (!recheck) phase = "switching";
  if (W->cands.empty()) {
    switchFailed(env, W);
    return;
  }
  switchMore(env, W, kCandidatesAtOnce);
}

void xrayLegSel::switchMore(selEnv& env, const std::shared_ptr<selSwitch>& W, int n) {
  for (int i = 0; i < n && W->next < W->cands.size(); ++i) {
    const std::string tag = W->cands[W->next++];
    selLeg* l = legOf(tag);
    if (l == nullptr) continue;
    const Duration to = W->kind == kProbeBulk  ? kBulkCandidate
                        : awgChance(*l, false) ? kCandidateProbeAWG
                                               : kCandidateProbe;
    W->inflight++;
    W->probed++;
    W->probes.push_back(
        probeAt(env, W->kind, tag, to, 0,
                [this, W, tag](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                  switchResult(e, W, tag, r);
                }));
  }
  stop(W->step);
  if (W->next < W->cands.size()) {
    W->step = after(kSwitchStep, kNeedPolicy | kNeedActive, [this, W](selEnv& e) {
      W->step.reset();
      if (sw == W && !W->over) switchMore(e, W, kCandidatesAtOnce);
    });
  }
}

void xrayLegSel::switchResult(selEnv& env, const std::shared_ptr<selSwitch>& W,
                              const std::string& tag, const legProbeResult& r) {
  if (sw != W || W->over) return;
  W->inflight--;
  if (r.ok) {
    switchWon(env, W, tag, r.ttfb);
    return;
  }
  W->failed.push_back(tag);
  selLeg* l = legOf(tag);
  // A download that came back partly is no evidence that the candidate is dead.
  const bool bulkUnjudged = W->kind == kProbeBulk && !r.hard && !r.frozen;
  if (l != nullptr && !r.local && !r.cancelled && !r.notEvidence && !bulkUnjudged &&
      tag != W->from && failBackPassed(*l, env.now)) {
    if (r.frozen) {
      markDead(env, *l, "freeze",
               "candidate: frozen " + legBulkVerdict(r).second + " (bulk probe)");
    } else {
      markDead(env, *l, r.hard ? "rst" : "hello", "candidate: " + shortText(r.err));
    }
    W->missed.push_back(tag);
  }
  if (W->inflight < kCandidatesAtOnce && W->next < W->cands.size()) {
    switchMore(env, W, kCandidatesAtOnce - W->inflight);
  }
  if (W->inflight == 0 && W->next >= W->cands.size()) switchFailed(env, W);
}

void xrayLegSel::endSwitch(const std::shared_ptr<selSwitch>& W) {
  W->over = true;
  stop(W->step);
  cancelOpen(W->probes);
  if (sw == W) sw.reset();
}

void xrayLegSel::switchWon(selEnv& env, const std::shared_ptr<selSwitch>& W, const std::string& tag,
                           Duration ttfb) {
  endSwitch(W);
  selLeg& win = legs.at(tag);
  markGood(win);
  const std::string from = W->from;
  std::string balancer;
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (b.tcp && it != pins.end() && it->second == from) {
      balancer = b.tag;
      break;
    }
  }
  active = tag;
  lastPinned = tag;
  pinnedAt = env.now;
  phase = "steady";
  supDead = false;
  pinLeg(tag);
  memLight(env, win, ttfb);
  commitPending(env, tag);
  clearDown(tag);
  const std::int64_t ms = std::max<std::int64_t>(1, selMs(ttfb));
  if (tag == from) {
    // The dead leg itself answered (a stranded selector asking again): it is the way again.
    logf(tag + " answers again (" + std::to_string(ms) + "ms) — back to steady");
  } else {
    noteSwitch(env, from, tag, W->cause);
    const std::string line = "[sel] " + from + " DEAD (" + W->cause + ": " + W->why +
                             ") → pinned " + (balancer.empty() ? std::string("pool") : balancer) +
                             " → " + tag + " (" + std::to_string(ms) + "ms, " +
                             std::to_string(W->probed) + " candidate(s) probed)";
    // Only connections stuck on the dead leg are closed; those still receiving keep going.
    const bool frozen = W->cause == "freeze";
    effect([f = d.flows, log = d.log, from, line, since = W->since, frozen, at = env.now] {
      const int n = f ? f->abortWaiting(from, since) : 0;
      std::string out = line + "; " + std::to_string(n) + " waiting connection(s) closed";
      if (f && frozen) {
        const auto [inBand, past] = f->abortFrozen(from);
        const auto [later, spared] = f->abortFrozenFresh(from, since, at);
        (void)spared;
        if (inBand > 0) out += ", " + std::to_string(inBand) + " more inside the freeze band";
        if (past > 0) {
          out += ", " + std::to_string(past) + " more past the band, silent for " +
                 dur(config::xray::kFlowStallMin) + " or more";
        }
        if (later > 0) {
          out += ", " + std::to_string(later) + " more opened after the freeze began, silent for " +
                 dur(config::xray::kFlowFreshRx) + " or more";
        }
      }
      if (log) log(out);
    });
    if (frozen) {
      fresh = std::make_shared<selFresh>();
      fresh->from = from;
      fresh->since = W->since;
      fresh->pinAt = env.now;
      freshRecheck(env);
    }
  }
  routeDec.why = "this failover: " + std::to_string(W->probed) + " candidate(s) probed";
  routeDec.note.clear();
  routeDec.ms = ms;
  routeDec.race = false;
  routeOwed = true;
  releaseWaiters([](const selWaiter& w) { return w.kind == kWaitSwitch && !w.udp; }, std::nullopt);
  diedOwed = true;
  beginStage(env, "failover", tag);
  if (stageUndecided()) afterUDPPins(true);  // else the stage's end published them
}

void xrayLegSel::switchFailed(selEnv& env, const std::shared_ptr<selSwitch>& W) {
  if (W->recheck) {
    endSwitch(W);
    armRecheck();
    return;
  }
  if (!W->lastResort) {
    // Dead legs still inside their fail-back step and legs silent only in the connect race are
    // asked once before giving up.
    std::vector<std::string> last;
    std::vector<std::string> words;
    for (const auto& t : served) {
      const selLeg& l = legs.at(t);
      if (t == W->from || l.st != "dead" || !raceEligible(l)) continue;
      if (std::find(W->cands.begin(), W->cands.end(), t) != W->cands.end()) continue;
      last.push_back(t);
      words.push_back(t + (l.raceOnly ? " (silent only in the connect race)"
                                      : " (dead earlier, still inside the fail-back step)"));
    }
    if (!last.empty()) {
      W->lastResort = true;
      logf(W->kind == kProbeBulk
               ? W->from + " frozen — no candidate passed the bulk probe; asking " +
                     selJoined(words, ", ") + " with the same probe"
               : W->from + " DEAD — no candidate answered; asking " + selJoined(words, ", "));
      W->cands.insert(W->cands.end(), last.begin(), last.end());
      switchMore(env, W, kCandidatesAtOnce);
      return;
    }
  }
  endSwitch(W);
  std::vector<std::string> asked;
  for (const auto& p : W->probes) {
    asked.push_back(p->tag + " " + (!p->stage.empty() ? p->stage : p->outcome));
  }
  logf("failover: no candidate answered (" + std::to_string(W->probed) + " asked, " +
       selSeconds1(env.now - W->t0) + ")" + (asked.empty() ? "" : ": " + selJoined(asked, "; ")));
  if (W->kind == kProbeBulk) {
    freezeStay(env, W);
    return;
  }
  releaseWaiters([](const selWaiter& w) { return w.kind == kWaitSwitch; }, std::nullopt);
  if (!required.empty() || supDead) {
    logf(W->from + " DEAD (" + W->cause + ": " + W->why + ") and no other leg answers");
    blockAs(env, false, W->from, W->cause, W->since);
    return;
  }
  phase = "stranded";
  logf(W->from + " DEAD but no other leg answers — staying on it (the supervisor decides)");
  recheckStep = 0;
  armRecheck();
}

}  // namespace config::legsel
