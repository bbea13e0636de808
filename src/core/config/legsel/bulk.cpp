// Bulk checks, stalls and freezes: a leg can answer small requests and still freeze large
// responses after a few kilobytes. The stall scan watches the active leg's flows; suspicious legs
// are judged with a bulk download instead of a light probe, under hold-offs and the process-wide
// bulk budget, and a frozen leg is left for one that passes the same download.
#include <fmt/format.h>

#include <algorithm>

#include "core/config/legsel/bulk_budget.h"
#include "core/config/legsel/sel_record.h"
#include "core/config/xray/legs.h"
#include "util/duration_text.h"

namespace config::legsel {

using namespace std::chrono_literals;

namespace {
constexpr Duration kScanEvery = 5s;
constexpr Duration kStallQuiet = 10s;  // evidence is void this long after a sleep or change
constexpr Duration kStalledFor = 6s;
constexpr int kDeepKiB = 24;
constexpr Duration kSkipEvery = 10min;
constexpr Duration kPassLadder[] = {10min, 30min, 2h};
constexpr Duration kPassCapWhileOther = 30min;
constexpr Duration kStallLadder[] = {10s, 30s, 60s, 5min};
constexpr Duration kStallForget = 15min;
constexpr int kReserve = 2;  // starts kept for the other checks
constexpr Duration kUploadTail = 15s;
constexpr Duration kUplinkBusy = 6s;
constexpr Duration kFreshFirst = 1s, kFreshEvery = 2s;
constexpr int kFreshPasses = 3;
constexpr Duration kPostLimit = 8s, kPostRetry = 6s;
constexpr Duration kPairedLight = 5s;
constexpr Duration kTwiceWithin = 60s;
constexpr Duration kStayFirstLook = 15s;
constexpr Duration kBudgetWindow = 1h;

std::string dur(Duration d) {
  return util::formatDurationText(d);
}

std::string ordinal(int n) {
  const int t = n % 100;
  const char* suffix = "th";
  if (t < 11 || t > 13) {
    if (n % 10 == 1) suffix = "st";
    if (n % 10 == 2) suffix = "nd";
    if (n % 10 == 3) suffix = "rd";
  }
  return std::to_string(n) + suffix;
}

// "%d B" or "%d B (%d B of the body)"
std::string frozenAt(const legProbeResult& r) {
  if (r.body > 0 && r.body != r.rx) return fmt::format("{} B ({} B of the body)", r.rx, r.body);
  return fmt::format("{} B", r.rx);
}

bool sharedCarriers(const selLeg& l) {
  return (l.x.kind == "xhttp" || l.x.muxTCP) && (l.x.klass == "tls" || l.x.klass == "tcp");
}

// A bulk result that stopped before the response began: the stall before its answer.
bool stalledBeforeAnswer(const legProbeResult& r) {
  return !r.ok && !r.frozen && r.noResp && !r.hard && !r.local && !r.cancelled;
}
}  // namespace

const char* selBulkWords(int kind) {
  static constexpr const char* kWords[kBulkKinds] = {
      "the stall band's bulk checks",     "the stalled connections' bulk checks",
      "the fresh-carrier bulk checks",    "the one-destination stall band's bulk checks",
      "the XHTTP watchdog's bulk checks", "the twice rule's bulk checks",
      "the DNS-carrier bulk checks",
  };
  return kind >= 0 && kind < kBulkKinds ? kWords[kind] : "the bulk checks";
}

std::pair<std::string, std::string> legBulkVerdict(const legProbeResult& r) {
  if (r.ok) return {"passed", fmt::format("{} B", r.body > 0 ? r.body : r.rx)};
  if (r.cancelled) return {"cancelled", "no result"};
  if (r.local) return {"local", "the device's own refusal"};
  if (r.frozen) return {"frozen", "after " + frozenAt(r)};
  if (r.cut) return {"cut", fmt::format("after {} B", r.rx)};
  if (r.noResp) return {"unanswered", fmt::format("after {} B", r.rx)};
  if (r.silent) return {"silent", "nothing came back"};
  if (!r.inconclusive) return {"silent", "no result in its time"};
  return {"inconclusive", fmt::format("{} B", r.rx)};
}

// --- hold-offs and budget ------------------------------------------------------------------------

Duration xrayLegSel::bulkHeldFor(const selLeg& l, int kind, TimePoint now) const {
  const TimePoint until = kind >= 0 && kind < kBulkKinds ? l.bulk[kind].hold : l.stallHold;
  return until > now ? until - now : Duration::zero();
}

std::string xrayLegSel::budgetNote(TimePoint now, bool reserve) const {
  const int left = legBulkLeft(now);
  if (left <= 0) {
    return fmt::format(
        "the process's bulk budget is spent ({} started within {}), room again in {}",
        kLegBulkPerHour, dur(kBudgetWindow), dur(legBulkNextRoom(now)));
  }
  if (reserve && left <= kReserve) {
    return fmt::format(
        "the process's bulk budget is nearly spent ({} of {} left within {}, kept for the other "
        "checks)",
        left, kLegBulkPerHour, dur(kBudgetWindow));
  }
  return {};
}

void xrayLegSel::skipLine(TimePoint& at, TimePoint now, const std::string& line) {
  if (at != TimePoint{} && now - at < kSkipEvery) return;
  at = now;
  logf(line);
}

Duration xrayLegSel::stallLadder(selLeg& l, TimePoint now) {
  if (l.stallAt != TimePoint{} && now - l.stallAt >= kStallForget) l.stallAlarms = 0;
  const Duration hold =
      kStallLadder[std::min<std::size_t>(l.stallAlarms, std::size(kStallLadder) - 1)];
  l.stallAlarms++;
  l.stallAt = now;
  return hold;
}

std::optional<std::string> xrayLegSel::bulkSuspect(selEnv& env, const std::string& tag, int kind,
                                                   const std::string& why, TimePoint since,
                                                   const std::string& from) {
  selLeg* l = legOf(tag);
  if (l == nullptr) return std::string("the leg is gone");
  if (!pol.bulk) return std::string("bulk checks are off");
  if (const Duration h = bulkHeldFor(*l, kind, env.now); h > Duration::zero()) {
    return "its own bulk hold-off (" + dur(h) + " left)";
  }
  if (const Duration h = bulkHeldFor(*l, -1, env.now); h > Duration::zero()) {
    return "the leg's stall hold-off (" + dur(h) + " left)";
  }
  const bool reserve = kind == kBulkWd || kind == kBulkDns || kind == kBulkOne;
  if (std::string no = budgetNote(env.now, reserve); !no.empty()) {
    if (legBulkLeft(env.now) <= 0 && !bulkSaid) {
      bulkSaid = true;
      logf(fmt::format("bulk probe: {} started within {} — no more until the oldest is that old",
                       kLegBulkPerHour, dur(kBudgetWindow)));
    }
    return no;
  }
  if (kind == kBulkOne && !legBulkOneRoom(env.now, false)) {
    return fmt::format("its own cap ({} started within {})", kLegBulkOnePerHour,
                       dur(kBudgetWindow));
  }
  if (!suspectFrom(env, tag, "freeze", why, since, from, false, std::nullopt, kind)) {
    if (phase != "steady") return "the selector is " + phase;
    if (offline(env)) return std::string("the device is offline");
    if (sus) return std::string("a suspect of the leg is being confirmed");
    return "the leg is " + l->st;
  }
  return std::nullopt;
}

// --- the stall scan ------------------------------------------------------------------------------

void xrayLegSel::armScan(selEnv&) {
  if (scanTm || closed || (!pol.bulk && pol.stallOff)) return;
  scanTm = after(kScanEvery, kNeedKey | kNeedPolicy | kNeedActive, [this](selEnv& e) {
    scanTm.reset();
    scanNow(e);
  });
}

void xrayLegSel::scanNow(selEnv& env) {
  // Armed by user traffic: with no flow open it waits for the next dial.
  if (!env.active) return;
  armScan(env);
  if (offline(env) || phase != "steady" || sus || sw || active.empty() || !d.flows) return;
  if (stallVoid != TimePoint{} && env.now - stallVoid < kStallQuiet) return;
  // The flow table is read outside the lock.
  effect([s = shared_from_this(), f = d.flows, tag = active, now = env.now, plain = !pol.stallOff,
          deep = pol.bulk, from = stallVoid] {
    auto st = f->stalledReply(tag, now, plain, deep);
    const auto band = f->stallBand(tag, now, from);
    const int one = f->stallBandOne(tag, now, from);
    s->entry(kNeedKey | kNeedPolicy, Leave::kSync,
             [&](selEnv& e) { s->scanJudged(e, tag, std::move(st), band, one); });
  });
}

void xrayLegSel::scanJudged(selEnv& env, const std::string& tag, config::xray::legStall st,
                            std::pair<int, int> band, int one) {
  if (tag != active || phase != "steady" || sus || sw || offline(env)) return;
  selLeg* l = legOf(tag);
  if (l == nullptr) return;
  const bool voided = st.since != TimePoint{} && stallVoid != TimePoint{} && st.since < stallVoid;
  if (st.flows > 0 && !voided) {
    if (st.freeze && st.deep > 0 && pol.bulk) {
      const std::string why = fmt::format(
          "{} connection(s) that had carried {} KiB or more wrote and heard nothing for {} while "
          "the leg answered only small replies",
          st.deep, kDeepKiB, dur(kStalledFor));
      auto no = bulkSuspect(env, tag, kBulkDeep, why, st.since, "stall");
      effect(st.commit);
      if (!no) return;
      skipLine(deepSkipAt, env.now,
               fmt::format("{}: {} connection(s) that had carried {} KiB or more stalled while the "
                           "leg answered only small replies — not checked: {}",
                           tag, st.deep, kDeepKiB, *no));
    } else if (!st.freeze && !pol.stallOff) {
      std::string why = fmt::format(
          "{} connection(s) that had carried data wrote and heard nothing for {}, the "
          "leg silent as long",
          st.flows, dur(kStalledFor));
      if (st.upAt != TimePoint{} && env.now - st.upAt <= kUploadTail) {
        why += "; an upload " + dur(env.now - st.upAt) + " ago — a slow confirm (" +
               dur(kUploadTail) + ")";
      }
      if (suspectFrom(env, tag, "hello", why, st.since, "stall", false, st.upAt)) {
        effect(st.commit);
        return;
      }
    }
  }
  if (!pol.bulk) return;
  if (band.first >= 2 && band.second >= 2) {
    const std::string what = fmt::format(
        "{} connections over {} destinations stopped after 4–24 KiB", band.first, band.second);
    if (auto no = bulkSuspect(env, tag, kBulkBand, what, TimePoint{}, "band")) {
      skipLine(bandSkipAt, env.now, tag + ": stall band (" + what + ") not checked — " + *no);
    }
    return;
  }
  if (one >= 2) {
    const std::string what = fmt::format(
        "{} connections to one destination stopped inside a response after 4–24 KiB", one);
    if (auto no = bulkSuspect(env, tag, kBulkOne, what, TimePoint{}, "one")) {
      skipLine(oneSkipAt, env.now, tag + ": stall band (" + what + ") not checked — " + *no);
    }
  }
}

// --- judging a bulk confirmation -----------------------------------------------------------------

void xrayLegSel::bulkConfirmResult(selEnv& env, const std::shared_ptr<selSuspect>& S,
                                   const legProbeResult& r) {
  selLeg* l = legOf(S->tag);
  if (l == nullptr) {
    endSuspect(false);
    return;
  }
  if (r.ok) {
    bulkPassed(env, S, r);
    return;
  }
  if (r.local || r.cancelled || r.notEvidence) {
    if (r.cancelled && S->slot != TimePoint{}) legBulkRefund(S->slot);
    logf(S->tag + ": the bulk confirm ended on an error that says nothing about the leg (" +
         (r.err ? config::xray::xrayLegsShown(r.err->text(), 96) : std::string("no result")) +
         ") — no verdict");
    endSuspect(true);
    return;
  }
  if (r.hard) {
    confirmFailed(env, S,
                  "confirm: " + (r.err ? config::xray::xrayLegsShown(r.err->text(), 96)
                                       : std::string("refused")));
    return;
  }
  const auto [word, detail] = legBulkVerdict(r);
  if (r.frozen || stalledBeforeAnswer(r)) {
    if (!S->again) {
      S->again = true;
      S->firstFrozen = r.frozen;
      S->first = word + " " + detail;
      logf(r.frozen ? S->tag + " frozen after " + frozenAt(r) +
                          " (bulk probe) — once more on a new connection"
                    : S->tag + ": the bulk probe stalled before its answer (" + detail +
                          ") — once more on a new connection");
      if (d.carriers && l->x.carrierShared) effect([c = d.carriers, t = S->tag] { c->retire(t); });
      startConfirm(env);
      return;
    }
    const std::string verdict = word + " " + detail;
    logf(S->tag + " frozen (bulk probe: " + verdict + ")");
    confirmFailed(env, S, "bulk probe: " + verdict);
    return;
  }
  if (word == "silent") {
    bulkPaired(env, S, "silent " + dur(S->waitFor));
    return;
  }
  bulkUnsettled(env, S, word + " " + detail);
}

void xrayLegSel::bulkPassed(selEnv& env, const std::shared_ptr<selSuspect>& S,
                            const legProbeResult& r) {
  selLeg& l = legs.at(S->tag);
  const int k = std::clamp(S->bulk, 0, kBulkKinds - 1);
  selBulkLedger& led = l.bulk[k];
  Duration hold = kPassLadder[std::min<std::size_t>(led.passes, std::size(kPassLadder) - 1)];
  std::string capNote;
  if (hold > kPassCapWhileOther) {
    for (int j = 0; j < kBulkKinds; ++j) {
      if (j != k && l.bulk[j].passUntil > env.now) {
        hold = kPassCapWhileOther;
        capNote =
            std::string(" (at most this while ") + selBulkWords(j) + " are held off by a pass too)";
        break;
      }
    }
  }
  led.hold = env.now + hold;
  led.passUntil = led.hold;
  led.passes++;
  led.unsettled = 0;
  logf(S->tag + ": bulk confirm passed — no freeze; " + selBulkWords(k) + " held off " + dur(hold) +
       capNote);
  if (!l.x.id.empty() && !env.netKey.empty()) {
    effect([id = l.x.id, k2 = env.netKey, now = env.now] { legBulkNotePass(id, k2, now); });
    if (d.mem)
      effect([m = d.mem, k2 = env.netKey, id = l.x.id, t = r.ttfb] { m->noteBulk(k2, id, t); });
  }
  endSuspect(true);
  l.streakFrom = {};
}

void xrayLegSel::bulkUnsettled(selEnv& env, const std::shared_ptr<selSuspect>& S,
                               const std::string& detail) {
  selLeg& l = legs.at(S->tag);
  const int k = std::clamp(S->bulk, 0, kBulkKinds - 1);
  selBulkLedger& led = l.bulk[k];
  const std::string key =
      l.x.id.empty() ? std::string() : legBulkStreakKey(l.x.id, env.netKey, kLegStreakKinds[k]);
  if (!key.empty()) {
    if (auto st = legBulkStreakOf(key, env.now)) led.unsettled = std::max(led.unsettled, st->n);
  }
  const int n = led.unsettled;  // inconclusive results before this one
  const Duration hold = n == 0 ? 30s
                        : n == 1
                            ? 5min
                            : kPassLadder[std::min<std::size_t>(static_cast<std::size_t>(n - 2),
                                                                std::size(kPassLadder) - 1)];
  std::string held = dur(hold);
  if (led.hold > env.now + hold) {
    held = "— a longer hold-off kept (" + dur(led.hold - env.now) + " left)";
  } else {
    led.hold = env.now + hold;
  }
  led.unsettled = n + 1;
  const std::string inRow =
      led.unsettled >= 2 ? "; " + ordinal(led.unsettled) + " inconclusive in a row" : std::string();
  logf(S->tag + ": bulk confirm inconclusive (" + detail + inRow +
       ") — neither a freeze nor a pass; " + selBulkWords(k) + " held off " + held);
  if (!key.empty()) {
    effect([key, n2 = led.unsettled, until = led.hold, now = env.now] {
      legBulkNoteStreak(key, n2, until, now);
    });
  }
  if (S->stall) l.stallHold = env.now + stallLadder(l, env.now);
  endSuspect(true);
}

void xrayLegSel::bulkPaired(selEnv& env, const std::shared_ptr<selSuspect>& S,
                            const std::string& bulkWord) {
  // A silent download says little alone: a light probe that fails too makes it a death.
  stop(S->wait);
  S->light = probeAt(env, kProbeLight, S->tag, kPairedLight, 0,
                     [this, S, bulkWord](selEnv& e, const selProbeRef&, const legProbeResult& r) {
                       if (sus != S) return;
                       if (r.ok) {
                         bulkUnsettled(e, S, bulkWord + ", the light probe answered");
                         return;
                       }
                       if (r.local || r.cancelled || r.notEvidence) {
                         endSuspect(true);
                         return;
                       }
                       const std::string light =
                           r.hard && r.err ? config::xray::xrayLegsShown(r.err->text(), 96)
                                           : "silent " + dur(kPairedLight);
                       confirmFailed(e, S, "bulk confirm: " + bulkWord + ", light probe: " + light);
                     });
  S->wait = after(kPairedLight + 1s, kNeedPolicy | kNeedActive, [this, S](selEnv& e) {
    S->wait.reset();
    if (sus != S) return;
    if (S->light) cancelProbe(S->light);
    confirmFailed(e, S, "bulk confirm: silent, light probe: silent " + dur(kPairedLight));
  });
}

// --- false alarms of stall suspects and the twice rule -------------------------------------------

void xrayLegSel::stallFalseAlarm(selEnv& env, const std::shared_ptr<selSuspect>& S, Duration ttfb) {
  selLeg& l = legs.at(S->tag);
  const std::string ms = std::to_string(std::max<std::int64_t>(1, selMs(ttfb)));
  const std::string tag = S->tag;
  endSuspect(true);
  l.streakFrom = {};
  // The connections had carried data before they stalled: a download may be frozen where small
  // replies still pass.
  if (pol.bulk && bulkHeldFor(l, kBulkDeep, env.now) == Duration::zero() &&
      budgetNote(env.now, false).empty()) {
    logf(tag + " answered its confirm probe (" + ms +
         "ms), but a connection that had carried data stalled on it — bulk probe");
    if (!bulkSuspect(env, tag, kBulkDeep, S->why, S->since, "stall")) return;
  }
  const Duration hold = stallLadder(l, env.now);
  l.stallHold = env.now + hold;
  std::string heldNote;
  for (int k = 0; k < kBulkKinds; ++k) {
    if (const Duration h = bulkHeldFor(l, k, env.now); h > Duration::zero()) {
      heldNote = std::string("; ") + selBulkWords(k) + " held off (" + dur(h) + " left)";
      break;
    }
  }
  logf(tag + " answered its confirm probe (" + ms +
       "ms) — a stalled connection, not a dead leg; stall hold-off " + dur(hold) + heldNote);
  if (l.x.carrierShared && d.flows) {
    effect([f = d.flows, log = d.log, tag] {
      const int n = f->abortStalled(tag);
      if (n > 0 && log) {
        log("[sel] " + tag + ": " + std::to_string(n) +
            " stalled connection(s) on its old carriers closed — a fresh carrier answers");
      }
    });
  }
}

bool xrayLegSel::twiceRule(selEnv& env, const std::shared_ptr<selSuspect>& S, selLeg& l) {
  // A second false alarm soon after the first on shared carriers: small replies pass on a fresh
  // carrier while the shared ones may be frozen.
  if (!pol.bulk || !sharedCarriers(l) || l.lastAlarm == TimePoint{} ||
      env.now - l.lastAlarm > kTwiceWithin) {
    return false;
  }
  if (legBulkLeft(env.now) <= kReserve || bulkHeldFor(l, kBulkPair, env.now) > Duration::zero()) {
    return false;
  }
  const std::string tag = S->tag;
  const std::string why = "a second alarm within " + dur(kTwiceWithin) +
                          " answered on a fresh carrier (" + S->why + ")";
  endSuspect(true);
  return !bulkSuspect(env, tag, kBulkPair, why, S->since, "twice");
}

bool xrayLegSel::freshCarrierBulk(selEnv& env, const std::shared_ptr<selSuspect>& S, selLeg& l,
                                  Duration ttfb) {
  // The confirm rode a fresh carrier (the shared ones were retired first): the open carriers may
  // be the frozen ones, which a download of its own shows.
  if (!pol.bulk || !l.x.carrierShared || S->from == "early") return false;
  if (bulkHeldFor(l, kBulkFresh, env.now) > Duration::zero() ||
      !budgetNote(env.now, true).empty()) {
    return false;
  }
  const std::string tag = S->tag;
  // Still a false alarm of its light confirm: the twice rule counts it.
  if (l.lastAlarm != TimePoint{} && env.now - l.lastAlarm >= 1h) l.alarms = 0;
  l.alarms++;
  l.lastAlarm = env.now;
  logf(tag + " answered its confirm probe (" +
       std::to_string(std::max<std::int64_t>(1, selMs(ttfb))) +
       "ms) on a fresh carrier, not on its open ones — bulk probe on a carrier of its own");
  endSuspect(true);
  bulkSuspect(env, tag, kBulkFresh, "its confirm answered only on a fresh carrier (" + S->why + ")",
              S->since, "fresh");
  return true;
}

// --- watchdog evidence ---------------------------------------------------------------------------

void xrayLegSel::onWatchdog(selEnv& env, const std::string& tag, const std::string& why,
                            TimePoint since) {
  if (tag != active) return;
  const std::string head = tag + ": " + why;
  if (phase != "steady") {
    skipLine(wdSkipAt, env.now, head + " — not checked: the selector is " + phase);
    return;
  }
  if (offline(env)) {
    skipLine(wdSkipAt, env.now, head + " — not checked: the device is offline");
    return;
  }
  const bool quiet = stallVoid != TimePoint{} && (env.now - stallVoid < kStallQuiet ||
                                                  (since != TimePoint{} && since < stallVoid));
  if (quiet) {
    skipLine(wdSkipAt, env.now,
             head +
                 " — not checked: void — it began before a network change or a device wake, "
                 "or within the quiet after one");
    return;
  }
  if (sus) {
    if (sus->tag == tag) {
      logf(head +
           " — not checked on its own: a suspect of the leg is being confirmed (a pass of its "
           "confirm on a fresh carrier escalates on the watchdog's hold-off too)");
    }
    return;
  }
  selLeg* l = legOf(tag);
  if (l == nullptr) return;
  if (l->st != "good" && l->st != "unknown") {
    skipLine(wdSkipAt, env.now, head + " — not checked: the leg is " + l->st);
    return;
  }
  if (const Duration h = bulkHeldFor(*l, kBulkWd, env.now); h > Duration::zero()) {
    skipLine(wdSkipAt, env.now,
             std::string(selBulkWords(kBulkWd)) + " held off (" + dur(h) + " left)");
    return;
  }
  if (std::string no = budgetNote(env.now, true); !no.empty()) {
    if (legBulkLeft(env.now) > 0) {
      skipLine(wdSkipAt, env.now, std::string(selBulkWords(kBulkWd)) + " held back: " + no);
    } else {
      skipLine(wdSkipAt, env.now, no);
    }
    return;
  }
  if (!d.flows) {
    bulkSuspect(env, tag, kBulkWd, why + "; bulk probe on a carrier of its own", since, "watchdog");
    return;
  }
  // An upload that fills the uplink explains a silent stream: read the flow table first.
  effect([s = shared_from_this(), f = d.flows, tag, why, since, head] {
    const TimePoint up = f->uplinkAt(tag);
    s->entry(kNeedKey | kNeedPolicy, Leave::kSync, [&](selEnv& e) {
      if (up != TimePoint{} && e.now - up <= kUplinkBusy) {
        s->logf(head +
                " while an upload fills the leg's uplink — not a suspect (a queue, not a "
                "dead leg)");
        return;
      }
      if (auto no = s->bulkSuspect(e, tag, kBulkWd, why + "; bulk probe on a carrier of its own",
                                   since, "watchdog")) {
        s->skipLine(s->wdSkipAt, e.now, head + " — not checked: " + *no);
      }
    });
  });
}

// --- the post-connect check ----------------------------------------------------------------------

void xrayLegSel::bulkCheck(selEnv& env, const std::string& tag, int attempt) {
  if (!pol.bulk || tag != active || phase != "steady" || postBulk) return;
  if (!legBulkRoom(env.now, true)) return;  // the budget is kept for the checks that judge
  postTries = attempt;
  postBulk = probeAt(
      env, kProbeBulk, tag, kPostLimit, 0,
      [this, tag](selEnv& e, const selProbeRef& p, const legProbeResult& r) {
        if (postBulk == p) postBulk.reset();
        if (tag != active || phase != "steady") return;
        selLeg* l = legOf(tag);
        if (l == nullptr) return;
        const auto [word, detail] = legBulkVerdict(r);
        if (r.ok) {
          if (!l->x.id.empty() && !e.netKey.empty()) {
            effect([id = l->x.id, k = e.netKey, now = e.now] { legBulkNotePass(id, k, now); });
            if (d.mem) {
              effect(
                  [m = d.mem, k = e.netKey, id = l->x.id, t = r.ttfb] { m->noteBulk(k, id, t); });
            }
          }
          return;
        }
        if (r.frozen) {
          const std::string why = tag + " frozen after " + frozenAt(r) + " (bulk probe)";
          logf(why);
          // The first download is the first result: the confirm is the second, on a new
          // connection.
          if (suspectFrom(e, tag, "freeze", why, TimePoint{}, "post", false, std::nullopt,
                          kBulkBand)) {
            sus->first = word + " " + detail;
            sus->firstFrozen = true;
            sus->again = true;
          }
          return;
        }
        if (stalledBeforeAnswer(r) && postTries == 0) {
          logf(tag + ": the bulk probe stalled before its answer (" + detail +
               ") — once more on a new connection");
          after(kPostRetry, kNeedKey | kNeedPolicy | kNeedActive,
                [this, tag](selEnv& e2) { bulkCheck(e2, tag, 1); });
          return;
        }
        if (r.local || r.cancelled) return;
        logf(tag + ": bulk probe inconclusive (" + word + " " + detail + ") — treated as pass");
      });
}

// --- after a freeze failover ---------------------------------------------------------------------

void xrayLegSel::freshRecheck(selEnv& env) {
  auto F = fresh;
  if (!F) return;
  F->tm = after(F->pass == 0 ? kFreshFirst : kFreshEvery, kNeedPolicy, [this, F](selEnv& e) {
    F->tm.reset();
    if (fresh != F) return;
    F->pass++;
    const int pass = F->pass;
    effect([f = d.flows, log = d.log, F, pass, at = e.now] {
      if (!f) return;
      const auto [closed, spared] = f->abortFrozenFresh(F->from, F->since, F->pinAt);
      (void)spared;
      if (closed > 0 && log) {
        log(
            fmt::format("[sel] {}: {} more connection(s) opened after its freeze began closed {} "
                        "after the switch (re-check {}/{}), silent for {} or more",
                        F->from, closed, dur(at - F->pinAt), pass, kFreshPasses,
                        dur(config::xray::kFlowFreshRx)));
      }
    });
    if (pass < kFreshPasses) {
      freshRecheck(e);
    } else {
      fresh.reset();
    }
  });
}

void xrayLegSel::freezeStay(selEnv& env, const std::shared_ptr<selSwitch>& W) {
  // Switching would not help when no other leg passes the same download: the frozen leg is kept.
  selLeg* l = legOf(W->from);
  releaseWaiters([](const selWaiter& w) { return w.kind == kWaitSwitch; }, std::nullopt);
  if (l == nullptr) return;
  if (W->probed == 0) {
    std::vector<std::string> why;
    for (const auto& t : served) {
      if (t == W->from) continue;
      const selLeg& o = legs.at(t);
      std::string w = o.st == "broken"                        ? "broken"
                      : o.st == "dead" && o.cause == "freeze" ? "dead of a freeze"
                      : o.st == "dead" && o.cause == "memory" ? "cooling on this network"
                      : o.st == "dead"                        ? "dead"
                      : !raceEligible(o)                      ? "not usable"
                                                              : o.st;
      why.push_back(t + " " + w);
    }
    logRepeatf(W->from + " frozen (bulk probe) but no other leg could be asked: " +
               (why.empty() ? std::string("none") : selJoined(why, ", ")) +
               " — staying on it, next check in " + dur(kStayFirstLook));
  } else {
    logRepeatf(W->from +
               " frozen (bulk probe) but no other leg passes the same probe — staying on it, "
               "next check in " +
               dur(kStayFirstLook));
  }
  pending.erase(W->from);
  l->st = "good";
  l->cause.clear();
  l->why.clear();
  l->stallHold = env.now + kStayFirstLook;
  phase = "steady";
  if (d.flows) effect([f = d.flows, t = W->from] { f->unmark(t); });
}

}  // namespace config::legsel
