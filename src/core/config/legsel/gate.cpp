// The dial gate, the demand gate while blocked, and the connect and UDP verdicts.
#include <algorithm>

#include "core/config/legsel/sel_record.h"
#include "core/platerrors/platerrors.h"
#include "util/duration_text.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr Duration kRaceWait = 21s;  // the race deadline of 20 s plus 1 s
constexpr Duration kSwitchWait = 2500ms;
constexpr Duration kStageWait = 6500ms;
constexpr Duration kDemandProbe = 5s;
constexpr Duration kDemandProbeAWG = 8s;
// A leg whose last probe began or ended within this span is not probed again for a blocked dial.
constexpr Duration kDemandRecent = 5s;
}  // namespace

util::Error xrayLegSel::blockingError() const {
  // With required legs configured, any phase but "noLeg" gives the required-down error; "noLeg"
  // gives the no-leg error even then.
  if (phase == "requiredDown" || (!required.empty() && phase != "noLeg")) {
    return util::Error(kSelRequiredDown);
  }
  return util::Error(kSelNoLeg);
}

selWaiterRef xrayLegSel::addWaiter(bool udp, int kind, Duration timeout,
                                   std::optional<util::Error> err) {
  // Being in the waiters set decides who may fire the signal: the time-out and the releases first
  // erase the waiter and give up if it is already gone. An empty err means the time-out opens the
  // gate instead of failing the dial.
  auto w = std::make_shared<selWaiter>();
  w->ch = util::Signal::make(d.executor);
  w->udp = udp;
  w->kind = kind;
  waiters.insert(w);
  // A weak pointer, so that the timer's callback does not keep the waiter that holds the timer
  // alive.
  std::weak_ptr<selWaiter> ww = w;
  w->tm = after(timeout, 0, [this, ww, err](selEnv&) {
    auto wr = ww.lock();
    if (!wr || waiters.erase(wr) == 0) return;
    effect([ch = wr->ch, err] { ch->fire(err); });
  });
  return w;
}

void xrayLegSel::releaseWaiters(const std::function<bool(const selWaiter&)>& filter,
                                std::optional<util::Error> err) {
  std::vector<std::shared_ptr<util::Signal>> chs;
  for (auto it = waiters.begin(); it != waiters.end();) {
    // An empty filter releases every waiter.
    if (filter && !filter(**it)) {
      ++it;
      continue;
    }
    // Copied before the erase, which drops the set's own reference; the timer and signal are still
    // needed below.
    selWaiterRef w = *it;
    it = waiters.erase(it);
    stop(w->tm);
    chs.push_back(w->ch);
  }
  if (chs.empty()) return;
  effect([chs = std::move(chs), err] {
    for (const auto& ch : chs) ch->fire(err);
  });
}

void xrayLegSel::userTraffic(selEnv& env) {
  lastUser = env.now;
  // A UDP re-check that fell due while nobody used the tunnel runs now. The rank pass belongs to
  // a later layer; it reads lastUser when it comes.
  if (phase == "steady" && udpBackDue) udpBackFire(env);
  armScan(env);
}

// Decides under entry() whether a dial passes, fails or waits, then does the waiting outside it.
// When decide leaves both w and fail empty, the dial passes at once.
util::Task<util::Result<void>> xrayLegSel::gate(util::Context ctx, bool udp, bool background) {
  if (ctx.done()) co_return util::fail(*ctx.err());
  selWaiterRef w;
  std::optional<util::Error> fail;
  bool needBlocked = false;
  auto decide = [&](selEnv& env, bool blockedRead) {
    if (phase == "racing") {
      // Running out of time here fails the dial, whereas the switch, pin and stage waits below let
      // it through.
      w = addWaiter(udp, kWaitRace, kRaceWait, util::Error(kSelNoLegInTime));
      return;
    }
    if (phase == "switching") {
      w = addWaiter(udp, kWaitSwitch, kSwitchWait, std::nullopt);
      return;
    }
    if (phase == "noLeg" || phase == "requiredDown") {
      // UDP and background dials fail at once while blocked; just a foreground non-UDP dial may go
      // on to start or join a demand probe.
      if (udp || background) {
        fail = blockingError();
        return;
      }
      if (!blockedRead) {
        needBlocked = true;  // enter again with the network key and the policy
        return;
      }
      w = demandGate(env, fail);
      return;
    }
    if (pinsPending > 0) {
      // Effects run in order: this release follows the pin applications already queued.
      w = addWaiter(udp, kWaitSwitch, kSwitchWait, std::nullopt);
      effect([s = shared_from_this(), w] {
        {
          std::lock_guard lk(s->opMu);
          // The time-out or a cancelled dial may have removed the waiter before this effect ran;
          // then there is nothing left to release.
          if (s->waiters.erase(w) == 0) return;
          s->stop(w->tm);
        }
        w->ch->fire(std::nullopt);
      });
      return;
    }
    if (udp && stageOpen && env.now < stageBegan + kStageWait) {
      // Waits for what is left of the stage: if it began 2 s ago, 4.5 s of the 6.5 s remain.
      w = addWaiter(udp, kWaitStage, stageBegan + kStageWait - env.now, std::nullopt);
      return;
    }
    if (!background) userTraffic(env);
  };
  bool open = entry(0, Leave::kAsync, [&](selEnv& env) { decide(env, false); });
  if (open && needBlocked) {
    // The phase may have changed between the two entries, so the whole decision is taken again and
    // not just the blocked branch.
    open = entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
      needBlocked = false;
      decide(env, true);
    });
  }
  if (!open) co_return util::fail(util::Error(kSelClosed));
  if (fail) co_return util::fail(*fail);
  if (!w) co_return util::Result<void>{};

  // The dial's own context may end the wait first.
  auto reg = ctx.onCancel([w](const util::Error& e) {
    if (w->ch->fired()) return;
    // The hook only marks the waiter and wakes the dial. Removing it from the set needs entry(),
    // so that is done after the wait.
    w->byCtx = true;
    w->ch->fire(e);
  });
  std::shared_ptr<util::Signal> ch = w->ch;
  std::optional<util::Error> got = co_await ch->wait();
  reg.reset();
  if (w->byCtx) {
    entry(0, Leave::kAsync, [&](selEnv&) {
      if (waiters.erase(w) != 0) stop(w->tm);
    });
  }
  if (got) co_return util::fail(*got);
  co_return util::Result<void>{};
}

// Returns a waiter, or null with fail set. At most one demand probe is in flight: later dials join
// it, and a running race or a recent probe of the same leg makes the dial fail at once.
selWaiterRef xrayLegSel::demandGate(selEnv& env, std::optional<util::Error>& fail) {
  const util::Error blockErr = blockingError();
  if (demand && !demand->done) {
    return addWaiter(false, kWaitDemand, kSwitchWait, blockErr);
  }
  if (race && !race->over) {
    fail = blockErr;
    return nullptr;
  }
  selLeg* leg = nullptr;
  // The last pinned leg is preferred unless broken; otherwise the first race-eligible leg in
  // served order is taken.
  if (selLeg* lp = legOf(lastPinned); lp != nullptr && lp->st != "broken") leg = lp;
  if (leg == nullptr) {
    for (const auto& t : served) {
      selLeg* l = legOf(t);
      if (l != nullptr && raceEligible(*l)) {
        leg = l;
        break;
      }
    }
  }
  if (leg == nullptr) {
    fail = blockErr;
    return nullptr;
  }
  const bool lightOpen = std::any_of(probes.begin(), probes.end(), [&](const selProbeRef& p) {
    return p->tag == leg->tag && p->kind == kProbeLight;
  });
  if (lightOpen || (leg->lastProbe != TimePoint{} && env.now - leg->lastProbe < kDemandRecent)) {
    fail = blockErr;
    return nullptr;
  }
  // The dial waits 2.5 s at most, less than the 5 s or 8 s the probe is given. A slower success
  // can still revive the leg for later dials.
  auto w = addWaiter(false, kWaitDemand, kSwitchWait, blockErr);
  if (leg->x.carrierShared && d.carriers) {
    effect([c = d.carriers, t = leg->tag] { c->retire(t); });
  }
  const Duration to =
      awgChance(*leg, false) ? std::max(kDemandProbe, kDemandProbeAWG) : kDemandProbe;
  const std::string tag = leg->tag;
  demand = probeAt(env, kProbeLight, tag, to, 0,
                   [this, tag](selEnv& e, const selProbeRef& p, const legProbeResult& r) {
                     if (demand == p) demand.reset();
                     // The phase is read again because it may have changed during the probe; a leg
                     // is revived only if the gate is still blocked.
                     const bool blockedNow = phase == "noLeg" || phase == "requiredDown";
                     if (r.ok && blockedNow) {
                       revive(e, tag, "demand");
                     } else if (!r.ok && !r.local && !r.cancelled) {
                       reqFails++;
                       maybeStamp(e);
                     }
                     // Fails the demand waiters still in the set, with an error worked out afresh
                     // from the current phase.
                     releaseWaiters([](const selWaiter& x) { return x.kind == kWaitDemand; },
                                    blockingError());
                   });
  return w;
}

// Joins the running race, starts one, or answers from a verdict already known. A known success is
// returned each time, but a known failure is handed out once: verdictTaken makes the next call
// race again.
util::Task<util::Result<void>> xrayLegSel::connectVerdict(util::Duration timeout) {
  std::shared_ptr<selRace> R;
  std::optional<util::Error> now;
  bool answered = false;
  const bool open = entry(kNeedKey | kNeedPolicy, Leave::kAsync, [&](selEnv& env) {
    if (!race || race->over) {
      if (!started) {
        startLocked(env, "connect");
      } else if (verdictKnown && !verdictErr) {
        answered = true;
        return;
      } else if (verdictKnown && !verdictTaken) {
        verdictTaken = true;
        now = verdictErr;
        answered = true;
        return;
      } else {
        // A failure already reported: try again from scratch.
        if ((phase == "noLeg" || phase == "requiredDown") && pins.empty()) phase = "racing";
        for (auto& [tag, leg] : legs) {
          // Dead legs go back to "unknown" with their cause and timer cleared, so the retry does
          // not start from the old failure.
          if (leg.st != "dead") continue;
          leg.st = "unknown";
          leg.cause.clear();
          leg.why.clear();
          stop(leg.fbTimer);
        }
        pending.clear();
        beginRace(env, true, "connect retry");
      }
      // The race can already be over when the start returns; its result is then given without
      // waiting.
      if (race && race->over) {
        verdictTaken = true;
        now = race->err;
        answered = true;
        return;
      }
    }
    R = race;
  });
  if (!open) co_return util::fail(util::Error(kSelClosed));
  if (answered) {
    if (now) co_return util::fail(*now);
    co_return util::Result<void>{};
  }
  // Wait for the race's end or the caller's time-out, whichever comes first. A race superseded
  // meanwhile (a re-race, an adopted configuration) hands the wait to the race that replaced it.
  const TimePoint until = clock->now() + timeout;
  std::optional<util::Error> out;
  bool isClosed = false;
  for (int hop = 0; hop < 16; ++hop) {
    auto wake = util::Signal::make(d.executor);
    {
      std::lock_guard lk(opMu);
      // Checked and registered under one lock, so a race ending at this moment cannot miss the
      // waker.
      if (R->over) {
        wake->fire();
      } else {
        R->wakers.push_back(wake);
      }
    }
    auto tm = clock->schedule(until - clock->now(), [wake] { wake->fire(); });
    co_await wake->wait();
    tm->cancel();

    std::lock_guard lk(opMu);
    if (closed) {
      isClosed = true;
      break;
    }
    // A race that was cut short has no verdict of its own, so the wait moves to its successor
    // while time remains.
    if (R->over && R->cut && race && race != R && clock->now() < until) {
      R = race;
      continue;
    }
    if (R->over) {
      out = R->err;
      // Marked as taken only if this is still the current race; an older race's result must not
      // use up the verdict of a newer one.
      if (R == race) verdictTaken = true;
    } else {
      out = platerrors::asError(platerrors::NewPlatformError(
          platerrors::ProxyServerUnreachable,
          "no leg of the pool answered within " + util::formatDurationText(timeout) + " (" +
              std::to_string(R->started.size()) + " tried so far)"));
    }
    break;
  }
  if (isClosed) co_return util::fail(util::Error(kSelClosed));
  if (out) co_return util::fail(*out);
  co_return util::Result<void>{};
}

std::shared_ptr<util::Signal> xrayLegSel::udpVerdict() {
  auto ch = util::Signal::make(d.executor);
  std::lock_guard lk(opMu);
  // Tested before closed, so a verdict already reached is still reported after closing. The signal
  // is returned already fired in both cases.
  if (udpDone) {
    ch->fire(udpErr);
  } else if (closed) {
    ch->fire(util::Error(kSelClosed));
  } else {
    udpChans.push_back(ch);
  }
  return ch;
}

void xrayLegSel::resolveUDPLocked(std::optional<util::Error> err) {
  // The first verdict stands and later calls change nothing. Runs with opMu held, as udpVerdict
  // reads the same fields under it; channels added before this point are fired through effect,
  // later callers get the stored result.
  if (udpDone) return;
  udpDone = true;
  udpErr = err;
  auto chans = std::move(udpChans);
  udpChans.clear();
  if (chans.empty()) return;
  effect([chans = std::move(chans), err] {
    for (const auto& c : chans) c->fire(err);
  });
}

}  // namespace config::legsel
