// The connect race and its re-races: light probes one leg after another in the order learned on
// this network, the first answer pinned; a race that finds nothing blocks the tunnel until a
// re-check; network changes, the re-dial hold and the announcement.
#include <algorithm>
#include <cstdio>

#include "core/config/legsel/sel_record.h"
#include "core/config/legsel/stage_words.h"
#include "core/config/xray/json.h"
#include "core/platerrors/platerrors.h"
#include "util/duration_text.h"
#include "util/fnv.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr Duration kRaceDeadline = 20s;
constexpr Duration kRaceProbe = 8s;
constexpr Duration kHeadDefault = 800ms;
constexpr Duration kHeadMin = 400ms, kHeadMax = 1500ms;
constexpr Duration kRaceStepGap = 500ms;  // between later starts and before a hard retry
constexpr Duration kSecondAttempt = 4s;
constexpr Duration kSilentAfter = 250ms;  // in flight this long unanswered counts as silent
constexpr std::size_t kRetryEligible = 2;
constexpr Duration kLocalDelays[] = {300ms, 700ms, 1500ms, 2s};
constexpr Duration kNearLocal = 1s;
constexpr Duration kAbortWaitingBack = 6s;
constexpr Duration kReqStampAfter = 20s;
constexpr Duration kRecheckLadder[] = {15s, 30s, 60s, 120s, 300s};
constexpr Duration kNetOwed = 60s;
constexpr Duration kHoldEpisode = 35s, kHoldEpisodeGap = 120s;
constexpr std::size_t kRaceLegsShown = 8;

bool isBlockedPhase(const std::string& p) {
  return p == "noLeg" || p == "requiredDown";
}

// A hard error that says nothing of substance: an empty text or a bare end of stream.
bool legBlankErr(const std::optional<util::Error>& e) {
  if (!e) return true;
  const std::string t = e->text();
  return t.empty() || t == "EOF" || t == "end of stream" || t == "unexpected EOF";
}

// One line, ";" turned into ",", at most `cap` characters with "…" in the last place.
std::string oneLine(std::string_view s, std::size_t cap) {
  std::string safe = config::xray::xraySafeText(s);
  std::replace(safe.begin(), safe.end(), ';', ',');
  std::size_t chars = 0, cut = std::string::npos;
  for (std::size_t i = 0; i < safe.size(); ++i) {
    if ((static_cast<unsigned char>(safe[i]) & 0xC0) == 0x80) continue;
    if (chars == cap - 1) cut = i;
    if (++chars > cap) return safe.substr(0, cut) + "\u2026";
  }
  return safe;
}

std::string shortErr(const std::optional<util::Error>& e) {
  return e ? oneLine(e->text(), 96) : std::string();
}

std::string dur(Duration d) {
  return util::formatDurationText(d);
}

std::string wholeSeconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

std::string head4(const std::string& key) {
  return key.substr(0, std::min<std::size_t>(4, key.size()));
}

}  // namespace

std::string selSeconds1(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fs", std::chrono::duration<double>(d).count());
  return buf;
}

// --- announcement --------------------------------------------------------------------------------

// Server addresses never reach a line in clear: each shows as a short hash, so legs that share a
// server still read alike.
std::string xrayLegSel::serversNote() const {
  std::string out;
  for (const auto& t : served) {
    const selLeg& l = legs.at(t);
    if (l.x.addr.empty()) continue;
    char h[16];
    std::snprintf(h, sizeof h, "#%04x", util::fnv1a32(l.x.addr) & 0xffffu);
    out += (out.empty() ? "" : " ") + oneLine(t, 40) + "=" + h;
  }
  return out.empty() ? out : ", servers " + out;
}

void xrayLegSel::announce(selEnv& env) {
  std::string kinds, order;
  for (const auto& t : served) {
    kinds += (kinds.empty() ? "" : " ") + legs.at(t).x.kind;
    order += (order.empty() ? "" : " > ") + oneLine(t, 40);
  }
  logf("pool: " + std::to_string(served.size()) + " legs (" + kinds + "), engine " + pickMode() +
       ", order " + order + ", net " + head4(env.netKey) + serversNote());
  for (const auto& t : required) {
    const selLeg* l = legOf(t);
    if (l != nullptr && l->st == "broken") {
      logf("REQUIRED leg " + t + " cannot be used (build: " + l->why + ") — tunnel blocks");
    }
  }
}

void xrayLegSel::startLocked(selEnv& env, const std::string& why) {
  if (started) return;
  started = true;
  t0 = env.now;
  announce(env);
  beginRace(env, false, why);
}

// --- order ---------------------------------------------------------------------------------------

bool xrayLegSel::raceEligible(const selLeg& leg) const {
  if (leg.st == "broken") return false;
  // The plan narrows balancers to required legs; should one slip through, it still never races.
  if (!required.empty() && !leg.x.required) return false;
  bool anyTCP = false;
  for (const auto& b : bals) {
    if (!b.tcp) continue;
    anyTCP = true;
    if (std::find(b.members.begin(), b.members.end(), leg.tag) != b.members.end()) return true;
  }
  if (!plan->defaultTag.empty() && leg.tag == plan->defaultTag) return true;
  return !anyTCP && leg.x.required;
}

std::vector<std::string> xrayLegSel::raceOrder(const legMemOrder* mo, Duration& head) {
  std::vector<std::string> set;
  for (const auto& t : served) {
    selLeg& l = legs.at(t);
    if (!raceEligible(l)) continue;
    set.push_back(t);
    l.memCooled = false;
    l.memCause.clear();
    l.memAtMs = l.memUntilMs = 0;
  }
  head = kHeadDefault;
  std::vector<std::string> out;
  if (mo != nullptr) {
    for (const auto& id : mo->ids) {
      for (const auto& t : set) {
        if (legs.at(t).x.id == id && std::find(out.begin(), out.end(), t) == out.end()) {
          out.push_back(t);
        }
      }
    }
    const std::int64_t nowMs = clock->wallNowNs() / 1000000;
    for (const auto& c : mo->cooled) {
      for (const auto& t : set) {
        selLeg& l = legs.at(t);
        if (l.x.id != c.id) continue;
        l.memCooled = true;
        l.memCause = c.cause;
        l.memAtMs = nowMs;
        l.memUntilMs = c.untilMs;
      }
    }
    if (mo->headDelay > Duration::zero()) head = mo->headDelay;
  }
  for (const auto& t : set) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  // Until confirmation arrives, a leg under suspicion is asked last.
  std::stable_partition(out.begin(), out.end(),
                        [&](const std::string& t) { return legs.at(t).st != "suspect"; });
  head = std::clamp(head, kHeadMin, kHeadMax);
  return out;
}

// --- beginning and ending ------------------------------------------------------------------------

void xrayLegSel::cancelProcedures() {
  if (race && !race->over) {
    race->cut = true;
    race->err = util::Error("xray: the leg race was superseded");
    endRace(race);
  }
  endSuspect(true);
  if (sw) endSwitch(sw);
  endStage();
  std::vector<selProbeRef> open(probes.begin(), probes.end());
  for (const auto& p : open) cancelProbe(p);
  demand.reset();
  postBulk.reset();
  if (fresh) {
    stop(fresh->tm);
    fresh.reset();
  }
  for (auto& [t, l] : legs) {
    l.early.reset();
    l.earlyRes.reset();
    l.fbBusy = false;
  }
}

void xrayLegSel::beginRace(selEnv& env, bool blocked, const std::string& reason) {
  cancelProcedures();
  auto R = std::make_shared<selRace>();
  R->reason = reason;
  R->t0 = env.now;
  R->refuse = blocked;
  R->connect = reason == "connect" || reason == "connect retry";
  R->prev = racePrev;
  racePrev.clear();
  R->done = util::Signal::make(d.executor);
  race = R;
  raceEver = true;
  verdictErr.reset();
  verdictKnown = false;
  verdictTaken = false;
  touched.clear();
  for (auto& [t, l] : legs) l.raceSilent = l.raceHard = l.raceOnly = false;
  R->deadline = after(kRaceDeadline, kNeedPolicy | kNeedActive, [this, R](selEnv& e) {
    if (race == R && !R->over) raceLost(e);
  });
  if (!d.mem || env.netKey.empty()) {
    raceOrdered(env, R, nullptr);
    return;
  }
  // The memory reads its file: ask it outside the lock and come back with its order.
  std::vector<config::xray::xrayLeg> xs;
  for (const auto& t : served) xs.push_back(legs.at(t).x);
  effect([s = shared_from_this(), R, key = env.netKey, xs = std::move(xs)] {
    legMemOrder mo = s->d.mem->order(key, xs);
    s->entry(kNeedPolicy, Leave::kSync, [&](selEnv& e) {
      if (s->race == R && !R->over) s->raceOrdered(e, R, &mo);
    });
  });
}

void xrayLegSel::raceOrdered(selEnv& env, const std::shared_ptr<selRace>& R,
                             const legMemOrder* mo) {
  R->ordered = true;
  R->queue = raceOrder(mo, R->head);
  if (R->queue.empty()) {
    raceLost(env);
    return;
  }
  const std::size_t n = required.empty() ? kRetryEligible : R->queue.size();
  for (std::size_t i = 0; i < R->queue.size() && i < n; ++i) R->retry.insert(R->queue[i]);
  raceNext(env, R);
  if (!R->over) armRaceStep(R, R->head);
}

void xrayLegSel::armRaceStep(const std::shared_ptr<selRace>& R, Duration dly) {
  stop(R->step);
  R->step = after(dly, kNeedPolicy | kNeedActive, [this, R](selEnv& e) {
    R->step.reset();
    if (race == R && !R->over) raceStep(e, R);
  });
}

void xrayLegSel::endRace(const std::shared_ptr<selRace>& R) {
  R->over = true;
  stop(R->step);
  stop(R->deadline);
  for (auto& [t, rl] : R->legs) {
    stop(rl.retryTm);
    stop(rl.localTm);
  }
  effect([R] {
    R->done->fire();
    for (const auto& w : R->wakers) w->fire();
  });
}

// --- attempts ------------------------------------------------------------------------------------

void xrayLegSel::raceNext(selEnv& env, const std::shared_ptr<selRace>& R) {
  if (R->queue.empty()) return;
  const std::string tag = R->queue.front();
  R->queue.erase(R->queue.begin());
  R->started.push_back(tag);
  touched.insert(tag);
  raceLeg& rl = R->legs[tag];
  rl.t0 = env.now;
  rl.last = R->queue.empty();
  if (R->retry.count(tag) != 0) {
    rl.retryTm = after(kSecondAttempt, kNeedPolicy | kNeedActive, [this, R, tag](selEnv& e) {
      if (race != R || R->over) return;
      raceLeg& l = R->legs[tag];
      l.retryTm.reset();
      if (l.ok || l.retried || l.inflight == 0) return;
      l.retried = true;
      raceAttempt(e, R, tag, false);
    });
  }
  raceAttempt(env, R, tag, false);
}

void xrayLegSel::raceAttempt(selEnv& env, const std::shared_ptr<selRace>& R, const std::string& tag,
                             bool localRe) {
  selLeg* leg = legOf(tag);
  if (leg == nullptr) return;
  raceLeg& rl = R->legs[tag];
  rl.attempts++;
  rl.attemptAt = env.now;
  rl.inflight++;
  R->inflight++;
  if (localRe) {
    rl.localInflight++;
    R->localInflight++;
  }
  awgChance(*leg, localRe ? rl.last : rl.attempts == 1 && R->queue.empty());
  auto p = probeAt(env, kProbeLight, tag, kRaceProbe, 0,
                   [this, R, tag, localRe](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                     raceResult(e, R, tag, localRe, r);
                   });
  p->localRetry = localRe;
  R->probes.push_back(p);
}

void xrayLegSel::raceStep(selEnv& env, const std::shared_ptr<selRace>& R) {
  // Legs still unanswered are silent so far; legs on the same server (or, after a silent UDP leg,
  // every UDP-based leg) are likely to be silent too and go behind the others.
  std::set<std::string> fates;
  bool udpSilent = false;
  auto fateOf = [](const selLeg& l) {
    return !l.x.fate.empty() ? l.x.fate : l.x.klass + "|" + l.x.addr;
  };
  for (const auto& t : R->started) {
    raceLeg& rl = R->legs[t];
    // An attempt that began a moment ago (a retry falling on the step) has not had the time to
    // be silent.
    if (rl.ok || rl.inflight - rl.localInflight <= 0 || env.now - rl.attemptAt < kSilentAfter) {
      continue;
    }
    rl.silent = true;
    if (const selLeg* l = legOf(t)) {
      fates.insert(fateOf(*l));
      if (l->x.klass == "quic" || l->x.klass == "awg") udpSilent = true;
    }
  }
  if (R->queue.size() > 1 && !fates.empty()) {
    std::stable_partition(R->queue.begin(), R->queue.end(), [&](const std::string& t) {
      const selLeg* l = legOf(t);
      if (l == nullptr) return true;
      if (fates.count(fateOf(*l)) != 0) return false;
      return !(udpSilent && (l->x.klass == "quic" || l->x.klass == "awg"));
    });
  }
  raceNext(env, R);
  if (R->over) return;
  if (R->queue.empty() && R->inflight == R->localInflight) return;
  armRaceStep(R, kRaceStepGap);
}

bool xrayLegSel::nearLocal(const selRace& R, TimePoint at) const {
  return std::any_of(R.localAts.begin(), R.localAts.end(),
                     [&](TimePoint l) { return (l > at ? l - at : at - l) <= kNearLocal; });
}

void xrayLegSel::raceResult(selEnv& env, const std::shared_ptr<selRace>& R, const std::string& tag,
                            bool localRe, const legProbeResult& r) {
  if (race != R || R->over) return;
  raceLeg& rl = R->legs[tag];
  rl.inflight--;
  R->inflight--;
  if (localRe) {
    rl.localInflight--;
    R->localInflight--;
  }
  if (r.ok) {
    rl.ok = true;
    raceWon(env, tag, r.ttfb);
    return;
  }
  if (!r.cancelled) {
    R->results++;
    rl.err = r.err;
    R->lastErr = r.err;
    if (r.local) {
      R->locals++;
      R->localAts.push_back(env.now);
      R->lastLocal = r.err;
      if (rl.inflight == 0 && !rl.timedOut) rl.silent = false;
      if (rl.localTries < 4 && !rl.localTm) {
        const Duration dly = kLocalDelays[rl.localTries++];
        R->pending++;
        R->localPending++;
        rl.localTm = after(dly, kNeedKey | kNeedPolicy | kNeedActive, [this, R, tag](selEnv& e) {
          R->pending--;
          R->localPending--;
          raceLeg& l = R->legs[tag];
          l.localTm.reset();
          if (race != R || R->over) return;
          if (l.inflight == 0) l.t0 = e.now;
          raceAttempt(e, R, tag, true);
        });
      }
    } else if (r.hard) {
      rl.hard = true;
      rl.blank = legBlankErr(r.err);
      if (rl.blank) {
        rl.blankAt = env.now;
        R->blankAts.push_back(env.now);
        R->lastBlank = r.err;
      } else {
        R->lastRemote = r.err;
      }
      if (R->retry.count(tag) != 0 && !rl.retried && !localRe) {
        rl.retried = true;
        R->pending++;
        after(kRaceStepGap, kNeedPolicy | kNeedActive, [this, R, tag](selEnv& e) {
          R->pending--;
          if (race == R && !R->over) raceAttempt(e, R, tag, false);
        });
      }
    } else {
      rl.silent = true;
      rl.timedOut = true;
      R->lastRemote = r.err;
    }
  }
  if (rl.inflight == 0) stop(rl.retryTm);
  if (R->inflight - R->localInflight > 0) return;
  if (!R->queue.empty()) {
    raceNext(env, R);
    if (!R->over) armRaceStep(R, kRaceStepGap);
    return;
  }
  // A re-attempt still scheduled (a local one included) may yet answer before the deadline.
  if (R->inflight == 0 && R->pending == 0) raceLost(env);
}

// --- won and lost --------------------------------------------------------------------------------

void xrayLegSel::raceWon(selEnv& env, const std::string& winner, Duration ttfb) {
  auto R = race;
  R->win = true;
  R->winner = winner;
  R->err.reset();
  cancelOpen(R->probes);
  endRace(R);

  selLeg& win = legs.at(winner);
  markGood(win);

  std::vector<std::string> refused, silent;
  for (const auto& t : R->started) {
    if (t == winner) continue;
    selLeg* l = legOf(t);
    if (l == nullptr) continue;
    const raceLeg& rl = R->legs[t];
    const bool silentLong = rl.inflight - rl.localInflight > 0 && env.now - rl.t0 >= 2 * ttfb;
    if (rl.timedOut || silentLong) {
      l->raceSilent = true;
      l->raceOnly = true;
      markDead(env, *l, "hello", "silent in the race");
      // Asked only just before the winner answered: not evidence enough to remember.
      if (!rl.timedOut && env.now - rl.t0 < R->head) pending.erase(t);
      silent.push_back(t);
    } else if (rl.hard && rl.inflight == 0 && (!rl.blank || !nearLocal(*R, rl.blankAt))) {
      l->raceHard = true;
      markDead(env, *l, "rst", shortErr(rl.err));
      refused.push_back(l->why.empty() ? t + " refused" : t + " refused (" + l->why + ")");
    }
  }
  const auto at = [&](const std::string& t) {
    return std::find(served.begin(), served.end(), t) - served.begin();
  };
  for (const auto& t : served) {
    selLeg& l = legs.at(t);
    if (t == winner || !l.memCooled || at(t) > at(winner) || l.st != "unknown") continue;
    markDead(env, l, "memory", "cooling on this network (" + l.memCause + ")");
  }
  for (auto& [t, l] : legs) {
    if (t != winner && l.st == "suspect") l.st = "unknown";
  }

  const std::string prevActive = active;
  active = winner;
  lastPinned = winner;
  pinnedAt = env.now;
  pinLeg(winner);
  // Balancers the winner is not a member of take their first usable member, so no balancer is
  // left to the engine's own strategy.
  for (const auto& b : bals) {
    auto it = pins.find(b.tag);
    if (it != pins.end() && !it->second.empty()) continue;
    for (const auto& m : b.members) {
      const selLeg* l = legOf(m);
      if (l == nullptr || l->st == "broken" || l->st == "dead") continue;
      if (b.udp && !b.tcp && !l->x.udp) continue;
      pinLeg(m, [&](const config::xray::xrayLegBalancer& x) { return x.tag == b.tag; });
      break;
    }
  }
  phase = "steady";
  verdictErr.reset();
  verdictKnown = true;
  raceMs = selMs(env.now - R->t0);
  memLight(env, win, ttfb);
  commitPending(env, winner);
  clearDown(winner);
  if (!prevActive.empty() && prevActive != winner) noteSwitch(env, prevActive, winner, R->reason);

  if (R->reason == "re-dial") {
    logf("same-config re-dial: carriers released, re-race → " + winner);
  } else {
    std::string pre = selJoined(refused, ", ");
    if (!silent.empty()) pre += (pre.empty() ? "" : ", ") + selJoined(silent, ", ") + " silent";
    if (!pre.empty()) pre += " → ";
    logf("race: " + pre + "winner " + winner + " " + std::to_string(selMs(ttfb)) + "ms (" +
         std::to_string(touched.size()) + " touched" +
         (R->queue.empty() ? std::string()
                           : ", " + std::to_string(R->queue.size()) + " spare not tried") +
         ")");
  }
  releaseWaiters(
      [](const selWaiter& w) {
        return (w.kind == kWaitRace && !w.udp) || w.kind == kWaitSwitch || w.kind == kWaitDemand;
      },
      std::nullopt);
  const int others = static_cast<int>(touched.size()) - 1;
  routeDec.why = others > 0
                     ? "race winner after " + std::to_string(others) + " other leg(s) were tried"
                     : "race winner";
  if (R->reason != "connect") routeDec.why += " (" + R->reason + ")";
  routeDec.note.clear();
  routeDec.ms = std::max<std::int64_t>(1, selMs(ttfb));
  routeDec.race = true;
  routeOwed = true;
  beginStage(env, R->connect ? "connect" : "race", winner);
  if (stageUndecided()) afterUDPPins(false);  // else the stage's end published them
  // A winner that answers small requests may still freeze downloads: one bulk check of it.
  bulkCheck(env, winner, 0);
}

void xrayLegSel::raceLost(selEnv& env) {
  auto R = race;
  if (!R || R->over) return;
  cutProbes(env, R->probes);
  endRace(R);

  const int blanks = static_cast<int>(R->blankAts.size());
  const bool blanksNearLocal = std::all_of(R->blankAts.begin(), R->blankAts.end(),
                                           [&](TimePoint t) { return nearLocal(*R, t); });
  const bool allLocal =
      R->results > 0 && R->locals > 0 && R->results - R->locals - blanks == 0 && blanksNearLocal;
  const bool allCancelled = R->results == 0 && !R->started.empty();
  const bool off = noRoute && !allCancelled;
  const bool nothing = allLocal || allCancelled || off;

  std::optional<util::Error> cause = R->lastErr;
  if (allLocal) {
    cause = R->lastLocal;
  } else if (allCancelled) {
    cause = util::Error("every probe of the race was cancelled (transport closed)");
  } else if (off) {
    cause = util::Error(
        "the device has no route toward the first hop: connect: network is unreachable");
  }

  int hard = 0, silentN = 0, localN = 0;
  for (const auto& t : R->started) {
    const raceLeg& rl = R->legs[t];
    if (rl.hard) hard++;
    if (rl.silent) silentN++;
    if (rl.localTries > 0) localN++;
    selLeg* l = legOf(t);
    if (nothing || l == nullptr) continue;
    if (rl.hard && !rl.silent) {
      l->raceHard = true;
      markDead(env, *l, "rst", shortErr(rl.err));
    } else if (rl.silent) {
      l->raceSilent = true;
      l->raceOnly = true;
      markDead(env, *l, "hello", "silent in the race");
    }
  }
  const std::string word = silentN > 0 ? "hello" : "rst";
  raceMs = selMs(env.now - R->t0);
  const int tried = static_cast<int>(R->started.size());
  if (required.empty() || nothing) {
    R->err = platerrors::asError(platerrors::MakePlatformError(
        platerrors::ProxyServerUnreachable,
        "no leg of the pool answered (" + std::to_string(tried) + " tried)", {},
        cause ? platerrors::ToPlatformError(*cause) : nullptr));
  } else {
    std::string why = word;
    if (tried == 0) {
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
        "required leg " + selJoined(required, ",") + " unavailable (" + why + ")"));
  }

  if (nothing && (R->prev == "steady" || R->prev == "stranded")) {
    // A re-race that could judge nothing leaves the pins where they were.
    phase = R->prev;
    verdictErr.reset();
    verdictKnown = true;
    releaseWaiters([](const selWaiter& w) { return w.kind == kWaitSwitch; }, std::nullopt);
    logf(allCancelled ? "re-race: every probe was cancelled — nothing is judged"
                      : "re-race: the device has no route — nothing is judged");
    return;
  }
  verdictErr = R->err;
  verdictKnown = true;
  verdictTaken = false;

  const std::string tag = !lastPinned.empty()   ? lastPinned
                          : !R->started.empty() ? R->started.front()
                          : !required.empty()   ? required.front()
                                                : std::string();
  const std::string secs = selSeconds1(env.now - R->t0);
  bool quiet = false;
  if (allCancelled) {
    logf("race: every probe was cancelled (" + std::to_string(tried) +
         " tried) — no leg verified, nothing judged");
    quiet = true;
  } else if (off) {
    logf("race: the device has no route (" + std::to_string(tried) + " tried, " + secs +
         ") — no leg verified, nothing judged");
  } else if (allLocal) {
    logf("race: the device refused every leg's connection (" + legLocalMark(R->lastLocal) + "; " +
         std::to_string(tried) + " tried, " + secs + ") — no leg verified, nothing judged");
  } else {
    logf("race: no leg answered (" + std::to_string(tried) + " tried, " + secs + "; local " +
         std::to_string(localN) + ", hard " + std::to_string(hard) + ", silent " +
         std::to_string(silentN) + ")" + raceLegsSuffix(*R));
  }
  const bool noneStarted = tried == 0;
  blockAs(env, quiet, tag, noneStarted && !required.empty() ? "build" : word, TimePoint{});
  // A re-check of a blocked pool that found nothing weighs like a failed demand probe.
  if (R->refuse && !nothing) {
    reqFails++;
    maybeStamp(env);
  }
}

// Each leg of the race with its verdict, its probes and where they stopped.
std::string xrayLegSel::raceLegsSuffix(const selRace& R) const {
  std::vector<std::string> entries;
  const auto secs = [&](TimePoint t) { return std::chrono::duration<double>(t - R.t0).count(); };
  for (const auto& t : R.started) {
    auto it = legs.find(t);
    const raceLeg& rl = R.legs.at(t);
    std::string word = rl.hard ? (rl.silent || rl.timedOut ? "hard after silence" : "hard")
                       : rl.silent || rl.timedOut ? "silent"
                       : rl.localTries > 0        ? "local"
                       : rl.inflight > 0          ? "cut"
                                                  : "cancelled";
    int n = 0;
    TimePoint first{}, last{};
    std::vector<std::string> stages;
    for (const auto& p : R.probes) {
      if (p->tag != t) continue;
      n++;
      if (first == TimePoint{} || p->started < first) first = p->started;
      const TimePoint end = p->endAt != TimePoint{} ? p->endAt : p->started;
      if (end > last) last = end;
      std::string st = !p->stage.empty()     ? p->stage
                       : !p->outcome.empty() ? p->outcome
                                             : "no result";
      if (std::find(stages.begin(), stages.end(), st) == stages.end()) stages.push_back(st);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, " x%d %.1f-%.1fs ", n, n ? secs(first) : 0.0,
                  n ? secs(last) : 0.0);
    std::string e = oneLine(t, 40) + " " + (it != legs.end() ? it->second.x.kind : "") + " " +
                    word + buf + (stages.empty() ? "no result" : stages.front());
    if (stages.size() > 1) e += " then " + stages.back();
    if (stages.size() > 2) e += " (+" + std::to_string(stages.size() - 2) + ")";
    entries.push_back(std::move(e));
  }
  for (const auto& t : R.queue) entries.push_back(oneLine(t, 40) + " not started");
  if (entries.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i < entries.size() && i < kRaceLegsShown; ++i) {
    out += (i ? "; " : "") + entries[i];
  }
  if (entries.size() > kRaceLegsShown) {
    out += "; … " + std::to_string(entries.size() - kRaceLegsShown) + " more";
  }
  return ": " + out;
}

// --- blocking ------------------------------------------------------------------------------------

void xrayLegSel::blockAs(selEnv& env, bool quiet, const std::string& tag, const std::string& cause,
                         TimePoint since) {
  const bool was = isBlockedPhase(phase);
  phase = required.empty() ? "noLeg" : "requiredDown";
  if (!was) {
    downAt = env.now;
    reqFails = 0;
    refAns = false;
    reqStamped = false;
  }
  downTag = tag;
  downCause = cause;
  releaseWaiters({}, blockingError());
  resolveUDPLocked(platerrors::asError(platerrors::NewPlatformError(
      platerrors::ProxyServerUDPUnsupported, "no leg of the pool is available")));
  if (!quiet && d.flows && !pins.empty() && !tag.empty()) {
    const TimePoint cut = since != TimePoint{} ? since : env.now - kAbortWaitingBack;
    effect([f = d.flows, tag, cut] { f->abortWaiting(tag, cut); });
  }
  if (phase == "requiredDown") {
    if (cause == "build") {
      reqStamped = true;
    } else if (!(was && reqStamped)) {
      reqStamped = false;
    }
  }
  if (!quiet) {
    deadPublished = true;
    publishVerdict(false, phase == "requiredDown" && reqStamped, tag, cause);
  }
  if (phase == "requiredDown" && !reqStamped) {
    stop(reqTm);
    reqTm = after(kReqStampAfter, kNeedKey | kNeedPolicy, [this](selEnv& e) {
      reqTm.reset();
      maybeStamp(e);
    });
  }
  const Duration next =
      kRecheckLadder[std::min<std::size_t>(recheckStep, std::size(kRecheckLadder) - 1)];
  if (phase == "requiredDown" && cause == "build") {
    std::string why = "no usable leg";
    for (const auto& t : required) {
      const selLeg* l = legOf(t);
      if (l != nullptr && l->st == "broken") {
        why = l->why;
        break;
      }
    }
    logf("REQUIRED leg " + selJoined(required, ",") + " cannot be used (build: " + why +
         ") — tunnel blocks");
  } else if (phase == "requiredDown") {
    logf("REQUIRED leg " + selJoined(required, ",") + " unavailable (" + cause +
         ") — tunnel kept up and blocking, re-check in " + wholeSeconds(next));
  } else {
    logf("NO LEG — refusing new connections, re-check in " + wholeSeconds(next));
  }
  armRecheck();
}

void xrayLegSel::maybeStamp(selEnv& env) {
  if (phase != "requiredDown" || reqStamped || offline(env)) return;
  if (refAns || (env.now - downAt >= kReqStampAfter && reqFails >= 1)) {
    reqStamped = true;
    deadPublished = true;
    publishVerdict(false, true, downTag, downCause);
  }
}

void xrayLegSel::clearDown(const std::string& winner) {
  stop(recheckTm);
  stop(reqTm);
  recheckStep = 0;
  downAt = {};
  downCause.clear();
  downTag.clear();
  reqFails = 0;
  refAns = false;
  reqStamped = false;
  if (deadPublished) {
    deadPublished = false;
    const selLeg* w = legOf(winner);
    publishVerdict(true, w != nullptr && w->x.required, winner, "");
  }
}

// The re-check of a blocked selector races the pool again on a widening ladder; the recovery
// rounds of the next layer replace it.
void xrayLegSel::armRecheck() {
  stop(recheckTm);
  const Duration dly =
      kRecheckLadder[std::min<std::size_t>(recheckStep, std::size(kRecheckLadder) - 1)];
  recheckStep++;
  recheckTm = after(dly, kNeedKey | kNeedPolicy | kNeedActive, [this](selEnv& e) {
    recheckTm.reset();
    recheckNow(e);
  });
}

void xrayLegSel::recheckNow(selEnv& env) {
  if (phase == "stranded") {
    // Staying on a dead leg: ask it and the others again; the first that answers is the way.
    if (sw || offline(env)) {
      if (!sw) armRecheck();
      return;
    }
    const selLeg* l = legOf(active);
    std::vector<std::string> cands{active};
    for (const auto& t : candidates(active, true)) cands.push_back(t);
    beginSwitch(env, active, l != nullptr ? l->cause : std::string(),
                l != nullptr ? l->why : std::string(), TimePoint{}, std::move(cands), true);
    return;
  }
  if (!isBlockedPhase(phase) || (race && !race->over)) return;
  if (demand && !demand->done) {
    // A user's demand probe is asking already; its answer counts, so look again shortly after.
    stop(recheckTm);
    recheckTm = after(1s, kNeedKey | kNeedPolicy | kNeedActive, [this](selEnv& e) {
      recheckTm.reset();
      recheckNow(e);
    });
    return;
  }
  if (offline(env)) {
    armRecheck();
    return;
  }
  beginRace(env, true, "re-check");
}

// --- network changes and the re-dial hold --------------------------------------------------------

void xrayLegSel::resetLegJudgement(selLeg& l) {
  l.alarms = 0;
  l.holdoff = l.lastAlarm = l.streakFrom = {};
  l.staleAskAt = {};
  l.s1 = l.s2 = {};
  l.degRefMs = 0;
  l.earlyAt = {};
  l.earlyMore = 0;
  l.udpAnyAlarms = 0;
  l.udpAnyHold = l.udpHoldoff = {};
  l.memCooled = false;
  l.memCause.clear();
  l.memAtMs = l.memUntilMs = 0;
}

void xrayLegSel::networkChanged(selEnv& env, const std::string& newKey) {
  logf("network changed (" + head4(netKey) + " → " + head4(newKey) + ") — re-checking now");
  netKey = newKey;
  netOwedUntil = env.now + kNetOwed;
  holdTag.clear();
  holdFrom = holdLast = {};
  holdPastSaid = false;
  stallVoid = env.now;
  offlineUntil = {};
  offlineSaid = false;
  pending.clear();
  for (auto& [t, l] : legs) {
    resetLegJudgement(l);
    if (l.st == "dead" && l.cause == "memory") {
      l.st = "unknown";
      l.cause.clear();
      l.why.clear();
    }
  }
  if (d.awg) effect([a = d.awg] { a->cooldownReset(); });
  if (phase == "steady" && !pol.blockUDP) {
    for (const auto& b : bals) {
      auto it = pins.find(b.tag);
      if (b.udp && !b.tcp && it != pins.end() && it->second == kSelHole) {
        udpBackStep = 0;
        udpBackFire(env);
        break;
      }
    }
  }
  if ((phase == "noLeg" || phase == "requiredDown" || phase == "stranded") &&
      !(race && !race->over)) {
    reqFails = 0;
    stop(recheckTm);
    recheckStep = 0;
    recheckNow(env);
  }
}

std::string xrayLegSel::redialDeciding() const {
  if (race && !race->over) return "a race runs";
  if (sw && !sw->recheck) return "a failover from " + sw->from + " is asking its candidates";
  if (sus) return "its confirm runs";
  if (const auto it = legs.find(active); it != legs.end() && it->second.early) {
    return "its early confirm runs";
  }
  if (stageOpen) return "a UDP stage runs";
  return {};
}

std::pair<bool, std::string> xrayLegSel::redialHold(const std::string& from) {
  std::pair<bool, std::string> out{false, {}};
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (!started || pol.stallOff || !required.empty() || isBlockedPhase(phase) ||
        phase == "stranded" || offline(env) || env.now < netOwedUntil) {
      return;
    }
    if (!from.empty() && from != active) {
      out = {true, "the leg selector moved from " + from + " to " + active + " after they began"};
      return;
    }
    const std::string words = redialDeciding();
    if (words.empty()) return;
    if (holdTag != active || holdLast == TimePoint{} || env.now - holdLast >= kHoldEpisodeGap) {
      holdTag = active;
      holdFrom = env.now;
      holdPastSaid = false;
    }
    const Duration since = env.now - holdFrom;
    if (since < kHoldEpisode) {
      holdLast = env.now;
      out = {true, "the leg selector is deciding about " + active + " (" + words + "; " +
                       dur(since) + " since the first hold, the re-dials go from " +
                       (from.empty() ? active : from) + " on)"};
      return;
    }
    if (!holdPastSaid) {
      holdPastSaid = true;
      logf(active + ": " + dur(since) +
           " since the first hold of the re-dials, its verdict still not in (" + words +
           ") — they go now");
    }
  });
  return out;
}

// --- re-race and adoption ------------------------------------------------------------------------

util::Task<bool> xrayLegSel::reRace(std::string reason, bool fresh) {
  std::shared_ptr<selRace> R;
  std::shared_ptr<util::Signal> wake;
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (!(race && !race->over)) {
      if (!started || phase == "requiredDown" || offline(env)) return;
      netOwedUntil = {};
      cancelProcedures();
      for (auto& [t, l] : legs) {
        resetLegJudgement(l);
        if (l.st == "dead" || l.st == "suspect") {
          l.st = "unknown";
          l.cause.clear();
          l.why.clear();
          stop(l.fbTimer);
        }
        if (fresh && l.st != "broken") {
          if (d.carriers) {
            effect([c = d.carriers, t = t] {
              c->retire(t);
              c->release(t);
            });
          }
          if (d.awg && l.x.kind == "awg") effect([a = d.awg, t = t] { a->reset(t); });
        }
      }
      racePrev = phase;
      const bool wasNoLeg = phase == "noLeg";
      if (!wasNoLeg) phase = "switching";
      beginRace(env, wasNoLeg, reason);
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
  reRaceCutLast = R->cut;
  co_return !closed && R->win;
}

void xrayLegSel::adopt(std::shared_ptr<const config::xray::xrayLegPlan> p,
                       std::shared_ptr<legRouter> router) {
  entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    const std::string wasPhase = phase;
    const bool wasBlocked = isBlockedPhase(wasPhase);
    cancelProcedures();
    std::string activeId;
    if (const selLeg* a = legOf(active)) activeId = a->x.id;
    std::map<std::string, std::string> oldPinIds;  // balancer -> leg id (or "qv-hole")
    for (const auto& [b, t] : pins) {
      const selLeg* l = legOf(t);
      oldPinIds[b] = t == kSelHole ? std::string(kSelHole) : l != nullptr ? l->x.id : std::string();
    }
    for (auto& [t, l] : legs) stop(l.fbTimer);
    auto earlier = std::move(legs);
    loadPlan(std::move(p), &earlier);
    adopted = std::move(router);
    pins.clear();

    std::string newActive;
    for (const auto& t : served) {
      const selLeg& l = legs.at(t);
      if (!activeId.empty() && l.x.id == activeId && l.st != "broken") newActive = t;
    }
    if (!newActive.empty() && (wasPhase == "steady" || wasPhase == "stranded")) {
      active = newActive;
      std::vector<std::string> carried, changed;
      for (const auto& b : bals) {
        const bool member =
            std::find(b.members.begin(), b.members.end(), newActive) != b.members.end();
        std::string to;
        if (b.udp && !b.tcp) {
          const std::string was = oldPinIds.count(b.tag) ? oldPinIds[b.tag] : std::string();
          if (was == kSelHole) {
            to = kSelHole;
          } else {
            for (const auto& m : b.members) {
              const selLeg* l = legOf(m);
              if (l != nullptr && !was.empty() && l->x.id == was && l->st != "broken" &&
                  l->st != "dead") {
                to = m;
              }
            }
          }
          if (to.empty() && member) to = newActive;
        } else if (member) {
          to = newActive;
        }
        if (to.empty()) continue;
        pins[b.tag] = to;
        pinsPending++;
        changed.push_back(b.tag);
        carried.push_back(b.tag + "=" + to);
      }
      if (!changed.empty()) effect([s = shared_from_this(), changed] { s->applyPins(changed); });
      if (wasPhase == "stranded") armRecheck();
      logf("fresh config adopted: " + std::to_string(legs.size()) + " legs, pins carried (" +
           selJoined(carried, ", ") + ")" + serversNote());
      afterUDPPins(false);
      return;
    }
    std::string why = !newActive.empty() ? newActive + " stays in the plan, but the selector was " +
                                               wasPhase + " (no pins carried)"
                      : !active.empty() ? std::string("the pinned leg is gone")
                                        : std::string("nothing was pinned");
    active.clear();
    if (wasPhase != "noLeg") phase = "racing";
    logf("fresh config adopted: " + std::to_string(legs.size()) + " legs, " + why + " — race" +
         serversNote());
    beginRace(env, wasBlocked, "adopt");
  });
}

}  // namespace config::legsel
