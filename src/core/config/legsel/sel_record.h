// The selector's record and its serialization: every decision runs under one mutex with one
// reading of the clock, and whatever it needs done outside (the engine, the prober, the flow
// table, the memory, the log) is queued as an effect that runs, in order, after the lock is
// released. Internal to the selector's files.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/diag/log_gate.h"
#include "core/config/legsel/selector.h"

namespace config::legsel {

// Small text helpers of the selector's lines.
inline constexpr const char* kSelHole = kSelHoleTag;
inline std::int64_t selMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}
inline std::string selJoined(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}
// "%.1fs"
std::string selSeconds1(Duration d);

// The kinds of bulk check, each with its own ledger in the leg.
enum selBulkKind : int {
  kBulkBand = 0,  // the stall band over many destinations
  kBulkDeep,      // stalled connections that had carried much
  kBulkFresh,     // a confirm that answered only on a fresh carrier
  kBulkOne,       // the stall band of one destination
  kBulkWd,        // the stream watchdog
  kBulkPair,      // the twice rule
  kBulkDns,       // a DNS query on the leg's carrier went unanswered
  kBulkKinds
};
// "the stall band's bulk checks", ...
const char* selBulkWords(int kind);

struct selBulkLedger {
  TimePoint hold{};
  int passes = 0, unsettled = 0;
  TimePoint passUntil{};  // a pass hold runs until then
};

// The word and detail of a bulk result for the lines: ("frozen", "after 8192 B"), ...
std::pair<std::string, std::string> legBulkVerdict(const legProbeResult& r);

struct selEnv {
  TimePoint now{};
  std::string netKey;
  bool hasNet = false;
  bool active = false;  // user flows are open
};

struct selSample {
  double ms = 0;
  TimePoint at{};
};

struct selTimer {
  std::shared_ptr<util::Timer> t;
  bool dead = false;
};
using selTimerRef = std::shared_ptr<selTimer>;

struct selProbe;
using selProbeRef = std::shared_ptr<selProbe>;
using selProbeFn = std::function<void(selEnv&, const selProbeRef&, const legProbeResult&)>;

struct selProbe {
  std::string tag;
  int kind = kProbeLight;
  int attempt = 0;
  TimePoint started{};
  util::Context ctx = util::Context::background();
  selTimerRef to;
  bool done = false, timedOut = false;
  selProbeFn on;
  bool localRetry = false, staleAsk = false, stageAged = false, early = false;
  std::shared_ptr<legProbeTrace> trace;
  std::string stage, outcome;
  TimePoint endAt{};
  bool cut = false, standby = false, own = false;
};

struct selWaiter {
  std::shared_ptr<util::Signal> ch;
  bool udp = false;
  int kind = 0;  // 0 race wait, 1 switch or pin wait, 2 UDP-stage wait, 3 demand wait
  selTimerRef tm;
  std::atomic<bool> byCtx{false};  // the dial's own context ended the wait
};
using selWaiterRef = std::shared_ptr<selWaiter>;

inline constexpr int kWaitRace = 0, kWaitSwitch = 1, kWaitStage = 2, kWaitDemand = 3;

struct selLeg {
  config::xray::xrayLeg x;
  std::string tag, st = "unknown", cause, why;
  TimePoint deadAt{};
  int seq = 0;
  double scoreMs = 0, udpMs = 0, degRefMs = 0;
  selSample s1, s2;
  TimePoint lastGood{}, lastProbe{}, staleAskAt{}, heardAt{}, localAt{};
  int alarms = 0;
  TimePoint holdoff{}, lastAlarm{}, streakFrom{};
  selProbeRef early;
  std::optional<legProbeResult> earlyRes;
  TimePoint earlyAt{};
  selProbeRef b0For;
  int earlyMore = 0;
  // Fail-back state.
  int fbStep = 0;
  selTimerRef fbTimer;
  bool fbDue = false, fbBusy = false;
  int fbGen = 0;
  TimePoint fbPassAt{};
  TimePoint bulkAt{};
  // UDP state.
  TimePoint udpDeadAt{}, udpHoldoff{};
  int udpAnyAlarms = 0;
  TimePoint udpAnyHold{}, udpAnyAt{};
  int udpAlarms = 0;
  TimePoint udpAlarmAt{}, udpOkAt{};
  // Leg memory.
  bool memCooled = false;
  std::string memCause;
  std::int64_t memAtMs = 0, memUntilMs = 0;
  // Race marks.
  bool raceSilent = false, raceHard = false, raceOnly = false;
  // Bulk checks and stalls.
  std::array<selBulkLedger, kBulkKinds> bulk{};
  int stallAlarms = 0;
  TimePoint stallHold{}, stallAt{};
};

// One leg in a race.
struct raceLeg {
  TimePoint t0{};  // start of its current attempt series
  int attempts = 0, inflight = 0;
  bool silent = false, timedOut = false, hard = false, retried = false;
  selTimerRef retryTm;
  std::optional<util::Error> err;
  bool ok = false;
  int localTries = 0;
  selTimerRef localTm;
  int localInflight = 0;
  bool last = false;   // it was the last of the queue when started
  bool blank = false;  // its hard error said nothing of substance
  TimePoint blankAt{};
  TimePoint attemptAt{};  // when its latest attempt began
};

// One race of the pool's legs: light probes one after another in the learned order, the first
// answer wins.
struct selRace {
  std::string reason;
  TimePoint t0{};
  std::vector<std::string> queue, started;
  std::map<std::string, raceLeg> legs;
  std::set<std::string> retry;
  int inflight = 0, pending = 0;
  std::vector<selProbeRef> probes;
  selTimerRef step, deadline;
  std::optional<util::Error> lastErr;
  int results = 0, locals = 0;
  bool refuse = false, connect = false;
  std::string handoff;
  Duration head{};
  std::string prev;
  std::shared_ptr<util::Signal> done;
  std::vector<std::shared_ptr<util::Signal>> wakers;  // connect verdicts and re-races waiting
  bool over = false, win = false, cut = false;
  std::optional<util::Error> err;
  int localPending = 0, localInflight = 0;
  std::vector<TimePoint> localAts, blankAts;
  std::optional<util::Error> lastLocal, lastRemote, lastBlank;
  std::string winner;
  bool ordered = false;  // the order arrived (the memory is read outside the lock)

  bool wasStarted(const std::string& tag) const {
    return std::find(started.begin(), started.end(), tag) != started.end();
  }
};

// One UDP balancer in a UDP stage.
struct stageBal {
  std::string tag;
  int kind = kProbeUDP;
  std::vector<std::string> cands;
  std::size_t next = 0;
  int inflight = 0, aged = 0;
  bool done = false;
  std::string prev;  // the pin before the stage
  bool keep = false, taken = false;
  bool staleOn = false;
  std::string staleWon;
};

// One UDP stage: UDP candidates probed per UDP-only balancer, the first answer pinned.
struct selStage {
  std::string reason;
  TimePoint t0{}, end{};
  std::vector<stageBal> bals;
  std::vector<selProbeRef> probes;
  selTimerRef max;
  bool over = false;
  stageBal* bal(const std::string& tag) {
    for (auto& b : bals) {
      if (b.tag == tag) return &b;
    }
    return nullptr;
  }
};

// A failure signal against the active leg being confirmed by a probe of the selector's own.
struct selSuspect {
  std::string tag, cause, why;
  TimePoint at{}, since{};
  int kind = kProbeLight;
  selProbeRef confirm;
  int confirms = 0;
  selTimerRef wait;
  Duration waitFor{};
  std::string prevSt;
  std::string from;  // which procedure raised it
  int attempt = 0;
  bool sup = false;      // raised by the supervisor's verdict
  bool slow = false;     // an upload fills the leg's uplink: the confirm gets more time
  std::string slowNote;  // "; an upload %s ago — a slow confirm (%s)"
  // Bulk confirmations.
  int bulk = -1;             // the kind of bulk check that raised it; -1: none
  bool stall = false;        // raised by the stall scan
  bool again = false;        // the bulk probe runs once more on a new connection
  bool firstFrozen = false;  // the first bulk result was frozen
  std::string first;         // the first bulk verdict
  TimePoint slot{};          // the bulk budget entry it took
  selProbeRef light;         // the light probe paired with a silent bulk result
};

// One failover: candidates probed a few at a time, the first that answers is pinned.
struct selSwitch {
  std::string from, cause, why;
  TimePoint since{}, t0{};
  int kind = kProbeLight;
  std::vector<std::string> cands;
  std::size_t next = 0;
  int inflight = 0, probed = 0;
  selTimerRef step;
  std::vector<selProbeRef> probes;
  bool lastResort = false;
  bool recheck = false;  // a stranded selector asking again
  std::vector<std::string> missed, failed;
  bool over = false;
};

// After a freeze failover: connections opened on the old leg after the freeze began are closed at
// the re-check's steps while they stay silent.
struct selFresh {
  std::string from;
  TimePoint since{}, pinAt{};
  int pass = 0;
  selTimerRef tm;
};

struct selDecision {
  std::string why, note;
  std::int64_t ms = 0;
  bool race = false;
};

class xrayLegSel final : public legSelector, public std::enable_shared_from_this<xrayLegSel> {
 public:
  xrayLegSel(std::shared_ptr<const config::xray::xrayLegPlan> plan, legSelDeps deps);
  ~xrayLegSel() override;

  // legSelector
  util::Task<util::Result<void>> gate(util::Context ctx, bool udp, bool background) override;
  void onEarlySilence(const std::string& leg) override;
  void onSuspect(const std::string& leg, std::string_view kind, const std::string& reason,
                 TimePoint since) override;
  std::string activeTCP() override;
  void adopt(std::shared_ptr<const config::xray::xrayLegPlan> plan,
             std::shared_ptr<legRouter> router) override;
  std::int64_t badRTT(const std::string& tag) override;
  bool blocked() override;
  void close(const std::string& reason) override;
  util::Task<util::Result<void>> connectVerdict(util::Duration timeout) override;
  bool onDegraded(const std::string& tag, std::int64_t rttMs) override;
  bool onProbeMiss(const std::string& tag) override;
  void onReferenceAnswered() override;
  void onSameConfigAnswered() override;
  void onSample(const std::string& tag, std::int64_t rttMs, bool ok) override;
  void onSupervisorDead() override;
  util::Task<bool> reRace(std::string reason, bool flag) override;
  std::pair<bool, std::string> redialHold(const std::string& reason) override;
  bool requiredDown() override;
  std::vector<std::string> requiredTags() override;
  legSelSnapshot snapshot() override;
  void start() override;
  std::shared_ptr<util::Signal> udpVerdict() override;
  bool isClosed() override;
  bool reRaceWasCut() override;

  const config::reconnect::liveTransport* transportOf() const { return d.transport.lock().get(); }

  // Called by the UDP stage once it knows (the first call decides).
  void resolveUDPLocked(std::optional<util::Error> err);

  // Entry flags: what to gather before taking the lock.
  static constexpr int kNeedKey = 1, kNeedPolicy = 2, kNeedActive = 4;
  enum class Leave { kSync, kAsync };

  // One critical section: gathers what `flags` ask for, locks, reads the clock once, runs
  // `work(env)`, settles and leaves. False when the selector is (or became) closed.
  template <typename F>
  bool entry(int flags, Leave mode, F&& work);

 private:
  friend struct selTestAccess;

  // --- serialization
  // -------------------------------------------------------------------------------
  void effect(std::function<void()> fn) { fx.push_back(std::move(fn)); }
  void leaveSync(std::unique_lock<std::mutex>& lk);
  void leaveAsync(std::unique_lock<std::mutex>& lk);
  void runEffect(const std::function<void()>& fn);
  void faultLocked(const char* what);
  void settle(selEnv& env);
  void logf(std::string line);
  void logRepeatf(std::string line);

  // --- timers and probes
  // ---------------------------------------------------------------------------
  selTimerRef after(Duration d, int flags, std::function<void(selEnv&)> fn);
  void stop(selTimerRef& t);
  selProbeRef probeAt(selEnv& env, int kind, const std::string& tag, Duration timeout, int attempt,
                      selProbeFn on);
  util::Task<void> runProbe(selProbeRef p);
  void finish(selEnv& env, const selProbeRef& p, legProbeResult r);
  void cancelProbe(const selProbeRef& p);
  void cutProbes(selEnv& env, const std::vector<selProbeRef>& list);
  // Cancels the probes of `list` still open (without their completions).
  void cancelOpen(const std::vector<selProbeRef>& list);
  // The leg answered: "good", its cause and reason cleared, its fail-back over.
  void markGood(selLeg& leg);
  std::string liveStageOf(const selProbe& p) const;
  std::string endStageOf(const selProbe& p, const legProbeResult& r) const;

  // --- waiters
  // -------------------------------------------------------------------------------------
  selWaiterRef addWaiter(bool udp, int kind, Duration timeout, std::optional<util::Error> err);
  void releaseWaiters(const std::function<bool(const selWaiter&)>& filter,
                      std::optional<util::Error> err);
  void userTraffic(selEnv& env);
  selWaiterRef demandGate(selEnv& env, std::optional<util::Error>& fail);
  util::Error blockingError() const;

  // --- pins, dead marks, memory
  // --------------------------------------------------------------------
  struct pinChange {
    std::vector<std::string> balancers;
    bool udpOnlyChanged = false;
  };
  pinChange pinLeg(const std::string& tag,
                   const std::function<bool(const config::xray::xrayLegBalancer&)>& filter = {});
  void applyPins(const std::vector<std::string>& balancers);
  void syncHold();
  void afterUDPPins(bool died);
  void selfCheck();
  void noteSwitch(selEnv& env, const std::string& from, const std::string& to,
                  const std::string& why);
  void markDead(selEnv& env, selLeg& leg, const std::string& cause, const std::string& why);
  void commitPending(selEnv& env, const std::string& except);
  void memGood(selEnv& env, const selLeg& leg, Duration ttfb);
  void memLight(selEnv& env, const selLeg& leg, Duration ttfb);
  bool awgChance(selLeg& leg, bool force);
  void publishPins(bool died);
  void publishVerdict(bool alive, bool required, const std::string& tag, const std::string& cause);

  // --- network
  // -------------------------------------------------------------------------------------
  void netSeen(selEnv& env, const std::string& key);
  void noteLocal(selEnv& env, const std::optional<util::Error>& err);
  bool offline(const selEnv& env) const;

  // --- plan, race, lifecycle
  // -----------------------------------------------------------------------
  void loadPlan(std::shared_ptr<const config::xray::xrayLegPlan> plan,
                const std::map<std::string, selLeg>* earlier);
  void startLocked(selEnv& env, const std::string& why);
  void announce(selEnv& env);
  std::string serversNote() const;
  // Ends whatever decides about legs now: the race ("superseded"), probes, the demand probe.
  void cancelProcedures();
  void beginRace(selEnv& env, bool blocked, const std::string& reason);
  void raceOrdered(selEnv& env, const std::shared_ptr<selRace>& R, const legMemOrder* mo);
  void raceNext(selEnv& env, const std::shared_ptr<selRace>& R);
  void raceAttempt(selEnv& env, const std::shared_ptr<selRace>& R, const std::string& tag,
                   bool localRe);
  void raceStep(selEnv& env, const std::shared_ptr<selRace>& R);
  void armRaceStep(const std::shared_ptr<selRace>& R, Duration d);
  void raceResult(selEnv& env, const std::shared_ptr<selRace>& R, const std::string& tag,
                  bool localRe, const legProbeResult& r);
  void endRace(const std::shared_ptr<selRace>& R);
  void raceWon(selEnv& env, const std::string& tag, Duration ttfb);
  void raceLost(selEnv& env);
  std::string raceLegsSuffix(const selRace& R) const;
  bool nearLocal(const selRace& R, TimePoint at) const;
  // --- the UDP stage ---
  void beginStage(selEnv& env, const std::string& reason, const std::string& winner);
  void stageAsk(selEnv& env, const std::shared_ptr<selStage>& S, const std::string& bal, int n);
  void stageResult(selEnv& env, const std::shared_ptr<selStage>& S, const std::string& bal,
                   const std::string& tag, const legProbeResult& r);
  void stageOver(selEnv& env, const std::shared_ptr<selStage>& S);
  bool stageUndecided() const;
  void pinHole(const std::string& balancer);
  std::string udpLegNow() const;
  bool stillAnswersUDP(const selLeg& l, TimePoint now) const;
  void armUDPBack(bool afterUser);
  void udpBackFire(selEnv& env);
  void suspectUDP(selEnv& env, const std::string& tag, const std::string& why);
  void endStage();
  void revive(selEnv& env, const std::string& tag, const std::string& why);
  // Blocks new connections: "requiredDown" with required legs, else "noLeg".
  void blockAs(selEnv& env, bool quiet, const std::string& tag, const std::string& cause,
               TimePoint since);
  void maybeStamp(selEnv& env);
  void clearDown(const std::string& winner);
  void armRecheck();
  void recheckNow(selEnv& env);
  void networkChanged(selEnv& env, const std::string& newKey);
  void resetLegJudgement(selLeg& leg);
  std::string redialDeciding() const;
  // --- bulk checks, stalls and freezes
  // --------------------------------------------------------------
  void armScan(selEnv& env);
  void scanNow(selEnv& env);
  void scanJudged(selEnv& env, const std::string& tag, config::xray::legStall st,
                  std::pair<int, int> band, int one);
  // The time left of a hold-off of the kind (or the stall hold-off); zero: none.
  Duration bulkHeldFor(const selLeg& l, int kind, TimePoint now) const;
  // A freeze suspect with a bulk confirmation; the reason it was not raised otherwise.
  std::optional<std::string> bulkSuspect(selEnv& env, const std::string& tag, int kind,
                                         const std::string& why, TimePoint since,
                                         const std::string& from);
  std::string budgetNote(TimePoint now, bool reserve) const;
  void bulkConfirmResult(selEnv& env, const std::shared_ptr<selSuspect>& S,
                         const legProbeResult& r);
  void bulkPassed(selEnv& env, const std::shared_ptr<selSuspect>& S, const legProbeResult& r);
  void bulkUnsettled(selEnv& env, const std::shared_ptr<selSuspect>& S, const std::string& detail);
  void bulkPaired(selEnv& env, const std::shared_ptr<selSuspect>& S, const std::string& bulkWord);
  void stallFalseAlarm(selEnv& env, const std::shared_ptr<selSuspect>& S, Duration ttfb);
  Duration stallLadder(selLeg& l, TimePoint now);
  void onWatchdog(selEnv& env, const std::string& tag, const std::string& why, TimePoint since);
  bool twiceRule(selEnv& env, const std::shared_ptr<selSuspect>& S, selLeg& l);
  bool freshCarrierBulk(selEnv& env, const std::shared_ptr<selSuspect>& S, selLeg& l,
                        Duration ttfb);
  void bulkCheck(selEnv& env, const std::string& tag, int attempt);
  void freshRecheck(selEnv& env);
  void freezeStay(selEnv& env, const std::shared_ptr<selSwitch>& W);
  void skipLine(TimePoint& at, TimePoint now, const std::string& line);
  // --- suspicion, confirmation and failover
  // --------------------------------------------------------
  // `upAt`: the leg's last upload when the caller read it already (else it is read here).
  bool suspectFrom(selEnv& env, const std::string& tag, const std::string& cause,
                   const std::string& why, TimePoint since, const std::string& from, bool sup,
                   std::optional<TimePoint> upAt = std::nullopt, int bulk = -1);
  void startConfirm(selEnv& env);
  void confirmResult(selEnv& env, const std::shared_ptr<selSuspect>& S, const legProbeResult& r);
  void confirmFailed(selEnv& env, const std::shared_ptr<selSuspect>& S, const std::string& why);
  void endSuspect(bool restore);
  void declareDead(selEnv& env, const std::string& why);
  std::vector<std::string> candidates(const std::string& dead, bool withDead) const;
  bool failBackPassed(const selLeg& l, TimePoint now) const;
  void beginSwitch(selEnv& env, const std::string& from, const std::string& cause,
                   const std::string& why, TimePoint since, std::vector<std::string> cands,
                   bool recheck);
  void switchMore(selEnv& env, const std::shared_ptr<selSwitch>& W, int n);
  void switchResult(selEnv& env, const std::shared_ptr<selSwitch>& W, const std::string& tag,
                    const legProbeResult& r);
  void switchWon(selEnv& env, const std::shared_ptr<selSwitch>& W, const std::string& tag,
                 Duration ttfb);
  void switchFailed(selEnv& env, const std::shared_ptr<selSwitch>& W);
  void endSwitch(const std::shared_ptr<selSwitch>& W);
  void onEarlyResult(selEnv& env, const std::string& tag, const legProbeResult& r);
  void earlyJudged(selEnv& env, const std::string& tag, const std::string& fail, TimePoint upAt);
  bool raceEligible(const selLeg& leg) const;
  std::vector<std::string> raceOrder(const legMemOrder* mo, Duration& head);
  void closeLocked(const std::string& reason);
  legSelSnapshot snapshotLocked();
  legSelSnapshot pinsSnapshot();
  std::string pickMode() const;

  selLeg* legOf(const std::string& tag);
  const config::xray::xrayLegBalancer* balancerOf(const std::string& tag) const;
  bool isPinTarget(const std::string& tag) const;

  // --- the record
  // ----------------------------------------------------------------------------------
  legSelDeps d;
  std::unique_ptr<util::Clock> ownClock;
  util::Clock* clock;
  std::mutex opMu;
  std::vector<std::function<void()>> fx;
  bool draining = false, drainer = false;
  int pinsPending = 0;
  std::set<std::string> pinRetry;  // balancers whose pin the router refused
  bool closed = false, started = false;

  std::shared_ptr<const config::xray::xrayLegPlan> plan;
  std::map<std::string, selLeg> legs;
  std::vector<std::string> served;  // tags in plan order
  std::vector<config::xray::xrayLegBalancer> bals;
  std::vector<std::string> required;
  bool follow = false;
  std::shared_ptr<legRouter> adopted;

  legPolicy pol;
  bool polSeen = false;
  std::string phase = "racing";
  std::map<std::string, std::string> pins;
  std::string active, lastPinned;
  TimePoint pinnedAt{}, t0{};

  std::string netKey;
  bool netKnown = false;
  bool noRoute = false;
  TimePoint offlineUntil{};
  bool offlineSaid = false;

  std::map<std::string, std::string> pending;
  std::set<selTimerRef> timers;
  std::set<selProbeRef> probes;
  std::set<std::string> probed;
  std::set<selWaiterRef> waiters;

  std::shared_ptr<selRace> race;
  std::shared_ptr<selSuspect> sus;
  std::shared_ptr<selSwitch> sw;
  bool supDead = false;
  bool diedOwed = false;
  bool raceEver = false;
  bool reRaceCutLast = false;
  std::optional<util::Error> verdictErr;
  bool verdictTaken = false;
  bool verdictKnown = false;
  std::int64_t raceMs = 0;
  std::set<std::string> touched;
  int mismatch = 0;
  std::string racePrev;

  std::shared_ptr<selStage> stage;
  bool stageOpen = false;  // a UDP stage with undecided balancers runs
  TimePoint stageBegan{};
  std::shared_ptr<selSuspect> udpSus;
  std::set<std::string> stageSkip;  // legs the next stage leaves out
  selTimerRef udpBackTm;
  int udpBackStep = 0;
  bool udpBackDue = false;
  bool udpRouted = false;
  selProbeRef demand;
  TimePoint downAt{};
  std::string downCause, downTag;
  int reqFails = 0;
  bool refAns = false, reqStamped = false, deadPublished = false;
  selTimerRef reqTm, recheckTm;
  int recheckStep = 0;
  TimePoint netOwedUntil{};
  // The re-dial hold episode the liveness supervisor asks for.
  std::string holdTag;
  TimePoint holdFrom{}, holdLast{};
  bool holdPastSaid = false;
  TimePoint lastUser{};
  TimePoint stallVoid{};
  selTimerRef scanTm;
  bool bulkSaid = false;  // the budget's cap line was logged
  TimePoint bandSkipAt{}, deepSkipAt{}, oneSkipAt{}, wdSkipAt{}, dnsSkipAt{};
  selProbeRef postBulk;
  int postTries = 0;
  std::shared_ptr<selFresh> fresh;
  bool routeOwed = false;
  selDecision routeDec;
  std::vector<legSnapSwitch> switches;
  std::string closeWhy;

  std::map<std::string, bool> held;
  TimePoint lastNow{};
  Duration lastBoot{};
  bool udpDone = false;
  std::optional<util::Error> udpErr;
  std::vector<std::shared_ptr<util::Signal>> udpChans;
  config::diag::logGate repeatGate;
};

}  // namespace config::legsel

namespace config::legsel {

template <typename F>
bool xrayLegSel::entry(int flags, Leave mode, F&& work) {
  std::string key;
  bool haveKey = false;
  legPolicy p;
  bool havePol = false;
  bool act = false;
  if ((flags & kNeedKey) && d.netKey) {
    key = d.netKey();
    haveKey = true;
  }
  if ((flags & kNeedPolicy) && d.policy) {
    p = d.policy();
    havePol = true;
  }
  if ((flags & kNeedActive) && d.flows) act = d.flows->active();
  const bool moved = d.epochNow && d.epochNow() != d.epoch;

  std::unique_lock lk(opMu);
  if (closed) return false;
  if (moved) {
    closeLocked("the connection epoch moved");
    leaveAsync(lk);
    return false;
  }
  const std::size_t before = fx.size();
  try {
    selEnv env;
    env.now = clock->now();
    const Duration boot = clock->bootNow();
    if (lastNow != TimePoint{}) {
      // Boot time keeps counting while the machine sleeps; the monotonic clock does not.
      const Duration slept = (boot - lastBoot) - (env.now - lastNow);
      if (slept > std::chrono::seconds(1)) stallVoid = env.now;
    }
    lastNow = env.now;
    lastBoot = boot;
    if (havePol) {
      pol = p;
      polSeen = true;
    }
    if (haveKey) netSeen(env, key);
    env.netKey = netKey;
    env.hasNet = netKnown && !noRoute;
    env.active = act;
    work(env);
    settle(env);
  } catch (...) {
    // Only this decision's effects go; releases queued by earlier decisions still run.
    fx.resize(before);
    faultLocked("leg selector");
    leaveAsync(lk);
    return false;
  }
  if (mode == Leave::kSync) {
    leaveSync(lk);
  } else {
    leaveAsync(lk);
  }
  return true;
}

}  // namespace config::legsel
