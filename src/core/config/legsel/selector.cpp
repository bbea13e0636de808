// The selector's serialization, timers, probes, pins, dead marks and network presence.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cmath>

#include "core/config/legsel/sel_record.h"
#include "core/config/legsel/stage_words.h"
#include "util/fault.h"

namespace config::legsel {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// --- serialization -------------------------------------------------------------------------------

void xrayLegSel::leaveSync(std::unique_lock<std::mutex>& lk) {
  if (draining) return;  // the leaver already draining picks up what was queued
  draining = true;
  while (!fx.empty()) {
    std::vector<std::function<void()>> q;
    q.swap(fx);
    lk.unlock();
    for (auto& f : q) runEffect(f);
    lk.lock();
  }
  draining = false;
}

void xrayLegSel::leaveAsync(std::unique_lock<std::mutex>& lk) {
  if (fx.empty() || draining || drainer) return;
  drainer = true;
  asio::post(d.executor, [s = shared_from_this()] {
    std::unique_lock l(s->opMu);
    s->drainer = false;
    s->leaveSync(l);
  });
  (void)lk;
}

void xrayLegSel::runEffect(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    util::FaultLogger::global().report("leg selector effect",
                                       util::describeException(std::current_exception()), {},
                                       util::currentStack());
  }
}

void xrayLegSel::faultLocked(const char* what) {
  util::FaultLogger::global().report(what, util::describeException(std::current_exception()), {},
                                     util::currentStack());
  if (!closed) {
    try {
      closeLocked("internal error");
    } catch (...) {
      closed = true;
    }
  }
}

void xrayLegSel::settle(selEnv&) {
  if (!pinRetry.empty() && !closed) {
    std::vector<std::string> again(pinRetry.begin(), pinRetry.end());
    pinRetry.clear();
    pinsPending++;
    effect([s = shared_from_this(), again] { s->applyPins(again); });
  }
  for (auto it = probed.begin(); it != probed.end();) {
    const std::string tag = *it;
    const bool open = std::any_of(probes.begin(), probes.end(),
                                  [&](const selProbeRef& p) { return p->tag == tag; });
    if (open) {
      ++it;
      continue;
    }
    it = probed.erase(it);
    // Carriers opened only for probing go once the leg's probes are over.
    if (legOf(tag) != nullptr && tag != active && !isPinTarget(tag) && d.carriers) {
      effect([c = d.carriers, tag] { c->release(tag); });
    }
  }
}

void xrayLegSel::logf(std::string line) {
  if (!d.log) return;
  effect([log = d.log, l = "[sel] " + std::move(line)] { log(l); });
}

void xrayLegSel::logRepeatf(std::string line) {
  auto passed = config::diag::gateLine(repeatGate, "[sel] " + line);
  if (!passed || !d.log) return;
  effect([log = d.log, l = std::move(*passed)] { log(l); });
}

// --- timers --------------------------------------------------------------------------------------

selTimerRef xrayLegSel::after(Duration dly, int flags, std::function<void(selEnv&)> fn) {
  auto t = std::make_shared<selTimer>();
  timers.insert(t);
  std::weak_ptr<xrayLegSel> w = weak_from_this();
  std::weak_ptr<selTimer> wt = t;
  t->t = clock->schedule(std::max(dly, Duration::zero()), [w, wt, flags, fn = std::move(fn)] {
    auto s = w.lock();
    auto tm = wt.lock();
    if (!s || !tm) return;
    s->entry(flags, Leave::kSync, [&](selEnv& env) {
      if (tm->dead) return;
      tm->dead = true;
      s->timers.erase(tm);
      fn(env);
    });
  });
  return t;
}

void xrayLegSel::stop(selTimerRef& t) {
  if (!t || t->dead) return;
  t->dead = true;
  if (t->t) t->t->cancel();
  timers.erase(t);
}

// --- probes --------------------------------------------------------------------------------------

selProbeRef xrayLegSel::probeAt(selEnv& env, int kind, const std::string& tag, Duration timeout,
                                int attempt, selProbeFn on) {
  selLeg* leg = legOf(tag);
  if (leg == nullptr) return nullptr;
  auto p = std::make_shared<selProbe>();
  p->tag = tag;
  p->kind = kind;
  p->ctx = util::Context::withCancel(util::Context::background());
  leg->seq++;
  p->attempt = attempt > 0 ? attempt : leg->seq;
  p->started = env.now;
  p->on = std::move(on);
  if (kind == kProbeLight) p->trace = std::make_shared<legProbeTrace>();
  if (kind == kProbeBulk && (leg->x.carrierShared || leg->x.kind == "xhttp" || leg->x.muxTCP) &&
      (leg->x.klass == "tls" || leg->x.klass == "tcp")) {
    p->own = true;  // the download asks for a carrier of its own
  }
  probes.insert(p);
  probed.insert(tag);
  leg->lastProbe = env.now;
  std::weak_ptr<selProbe> wp = p;
  p->to = after(timeout, kNeedPolicy | kNeedActive, [this, wp](selEnv& e) {
    auto pr = wp.lock();
    if (!pr || pr->done) return;
    pr->timedOut = true;
    pr->stage = liveStageOf(*pr);
    legProbeResult r;
    r.err = util::Error(kProbeNoReply, util::ErrorFlag::kTimeout);
    finish(e, pr, r);
  });
  effect([s = shared_from_this(), p] {
    asio::co_spawn(s->d.executor, s->runProbe(p), asio::detached);
  });
  return p;
}

util::Task<void> xrayLegSel::runProbe(selProbeRef p) {
  util::Context ctx = p->ctx;
  if (p->early) ctx = util::Context::withValue(ctx, legBulkEarlyKey, true);
  if (p->own) ctx = util::Context::withValue(ctx, legOwnCarrierKey, true);
  if (p->trace) ctx = util::Context::withValue(ctx, legProbeTraceKey, p->trace);
  legProbeResult r;
  std::string fault;
  if (d.prober) {
    auto prober = d.prober;
    const std::string tag = p->tag;
    const int kind = p->kind, attempt = p->attempt;
    try {
      auto task = prober->probe(ctx, tag, kind, attempt);
      r = co_await std::move(task);
    } catch (...) {
      fault = util::describeException(std::current_exception());
      util::FaultLogger::global().report("leg probe", fault, {}, util::currentStack());
    }
  } else {
    util::Error e = co_await ctx.wait();
    r.cancelled = true;
    r.err = e;
  }
  if (!fault.empty()) {
    r = legProbeResult{};
    r.cancelled = true;
    r.err = util::Error("probe panicked: " + fault);
  }
  const bool open = entry(kNeedPolicy | kNeedActive, Leave::kSync, [&](selEnv& env) {
    if (!p->done) finish(env, p, std::move(r));
  });
  if (!open) p->ctx.cancel();
}

void xrayLegSel::finish(selEnv& env, const selProbeRef& p, legProbeResult r) {
  p->done = true;
  stop(p->to);
  p->ctx.cancel();
  probes.erase(p);
  if (p->timedOut) {
    r = legProbeResult{};
    r.err = util::Error(kProbeNoReply, util::ErrorFlag::kTimeout);
  }
  p->outcome = r.ok          ? "ok"
               : r.cancelled ? "cancelled"
               : r.local     ? "local"
               : r.hard      ? "hard"
                             : "silent";
  p->endAt = env.now;
  if (p->trace) {
    if (!p->timedOut) p->stage = endStageOf(*p, r);
    p->trace->drop();
    p->trace.reset();
  }
  if (r.ok) {
    p->localRetry = false;
  }
  selLeg* leg = legOf(p->tag);
  if (p->kind == kProbeUDP) {
    if (r.ok && !r.full.empty()) {
      logRepeatf(p->tag + " UDP: full-size check " + r.full + " — the DNS answer decides");
    } else if (!r.ok && r.err &&
               r.err->text().find("full-size datagrams lost on the leg") != std::string::npos) {
      logRepeatf(p->tag + " UDP: " + r.err->text() + " — not a UDP leg now");
    }
  }
  if (r.ok) {
    noRoute = false;
    if (env.now >= offlineUntil) offlineSaid = false;
  }
  if (leg != nullptr) {
    if (r.ok && !p->staleAsk) {
      leg->lastGood = env.now;
      leg->streakFrom = {};
    }
    if (r.ok && p->kind == kProbeLight) {
      const double sample = std::max<double>(1.0, static_cast<double>(selMs(r.ttfb)));
      leg->scoreMs = leg->scoreMs == 0 ? sample : 0.7 * leg->scoreMs + 0.3 * sample;
      leg->s1 = leg->s2;
      leg->s2 = {sample, env.now};
    }
    if (r.ok && p->kind == kProbeUDP) {
      leg->udpMs = std::max<double>(1.0, static_cast<double>(selMs(r.ttfb)));
      leg->udpOkAt = env.now;
    }
    if (r.ok && p->kind != kProbeUDP) pending.erase(p->tag);
    if (!r.ok && r.local && !p->localRetry && !p->staleAsk && !p->standby) noteLocal(env, r.err);
    if (p->kind == kProbeLight && !r.local && !r.cancelled) leg->heardAt = p->started;
    if (p->kind == kProbeLight && r.local) leg->localAt = p->started;
  }
  // The callback runs once and is dropped: it often holds the record that holds the probe (a
  // switch, a suspect, a race), and keeping it would keep both alive for good.
  if (auto on = std::move(p->on)) {
    p->on = nullptr;
    on(env, p, r);
  }
}

void xrayLegSel::cancelProbe(const selProbeRef& p) {
  if (!p || p->done) return;
  p->done = true;
  stop(p->to);
  p->ctx.cancel();
  probes.erase(p);
  p->on = nullptr;  // a cancelled probe never calls back
  if (p->trace) {
    p->trace->drop();
    p->trace.reset();
  }
}

void xrayLegSel::cancelOpen(const std::vector<selProbeRef>& list) {
  // A copy: cancelling edits the lists the probes came from.
  const std::vector<selProbeRef> open = list;
  for (const auto& p : open) {
    if (p && !p->done) cancelProbe(p);
  }
}

void xrayLegSel::markGood(selLeg& leg) {
  leg.st = "good";
  leg.cause.clear();
  leg.why.clear();
  stop(leg.fbTimer);
}

void xrayLegSel::cutProbes(selEnv& env, const std::vector<selProbeRef>& list) {
  for (const auto& p : list) {
    if (!p || p->done) continue;
    p->cut = true;
    p->outcome = "cut";
    p->endAt = env.now;
    p->stage = "cut, " + liveStageOf(*p);
  }
}

std::string xrayLegSel::liveStageOf(const selProbe& p) const {
  auto it = legs.find(p.tag);
  const std::string kind = it == legs.end() ? std::string() : it->second.x.kind;
  return legLiveStage(kind, p.trace.get());
}

std::string xrayLegSel::endStageOf(const selProbe& p, const legProbeResult& r) const {
  auto it = legs.find(p.tag);
  const std::string kind = it == legs.end() ? std::string() : it->second.x.kind;
  return legEndStage(kind, p.trace.get(), r);
}

// --- pins ----------------------------------------------------------------------------------------

xrayLegSel::pinChange xrayLegSel::pinLeg(
    const std::string& tag,
    const std::function<bool(const config::xray::xrayLegBalancer&)>& filter) {
  pinChange ch;
  bool tcpChanged = false;
  std::vector<std::string> closeUDPOf;
  for (const auto& b : bals) {
    if (std::find(b.members.begin(), b.members.end(), tag) == b.members.end()) continue;
    if (filter && !filter(b)) continue;
    std::string& pin = pins[b.tag];
    if (pin == tag) continue;
    const std::string prev = pin;
    pin = tag;
    pinsPending++;
    effect([s = shared_from_this(), bt = b.tag] { s->applyPins({bt}); });
    ch.balancers.push_back(b.tag);
    if (b.tcp) tcpChanged = true;
    if (b.udp && !b.tcp) {
      ch.udpOnlyChanged = true;
      udpRouted = true;
      // UDP flows move at once rather than ride the old leg until they idle out.
      if (!prev.empty() && prev != kSelHole && prev != tag) closeUDPOf.push_back(prev);
    }
  }
  if (d.flows) {
    for (const auto& prev : closeUDPOf) effect([f = d.flows, prev] { f->closeUDP(prev); });
    if (tcpChanged) effect([f = d.flows, tag] { f->unmark(tag); });
  }
  return ch;
}

void xrayLegSel::applyPins(const std::vector<std::string>& balancers) {
  std::vector<std::pair<std::string, std::string>> want;
  std::shared_ptr<legRouter> second;
  {
    std::lock_guard lk(opMu);
    if (closed) {
      pinsPending--;
      return;
    }
    for (const auto& b : balancers) {
      auto it = pins.find(b);
      want.emplace_back(b, it == pins.end() ? std::string() : it->second);
    }
    second = adopted;
  }
  std::shared_ptr<legRouter> r = d.router ? d.router() : nullptr;
  std::vector<std::string> failures;
  std::vector<std::string> failed;
  for (const auto& [b, leg] : want) {
    for (const auto& rt : {r, second == r ? nullptr : second}) {
      if (!rt) continue;
      auto res = rt->SetOverrideTarget(b, leg);
      if (!res) {
        failures.push_back("[sel] pin " + b + " → " + leg + " failed: " + res.error().text());
        failed.push_back(b);
      }
    }
  }
  if (d.log) {
    // Retried on every decision: a router that keeps refusing must not flood the log.
    for (const auto& f : failures) {
      if (auto line = config::diag::gateLine(repeatGate, f)) d.log(*line);
    }
  }
  std::lock_guard lk(opMu);
  pinsPending--;
  // The next decision applies them again: a router that refused once may take them later.
  pinRetry.insert(failed.begin(), failed.end());
}

void xrayLegSel::syncHold() {
  if (!d.awg) return;
  std::set<std::string> want;
  for (const auto& [tag, leg] : legs) {
    if (leg.x.kind != "awg") continue;
    if ((leg.x.required && leg.st != "broken") || isPinTarget(tag)) want.insert(tag);
  }
  for (auto it = held.begin(); it != held.end();) {
    if (want.count(it->first) == 0) {
      effect([a = d.awg, t = it->first] { a->hold(t, false); });
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& t : want) {
    if (held.count(t) != 0) continue;
    effect([a = d.awg, t] { a->hold(t, true); });
    held[t] = true;
  }
}

void xrayLegSel::afterUDPPins(bool died) {
  // A failover's death is told with the first publication after it, whoever makes it.
  died = died || diedOwed;
  diedOwed = false;
  syncHold();
  effect([s = shared_from_this()] { s->selfCheck(); });
  publishPins(died);
}

void xrayLegSel::selfCheck() {
  std::shared_ptr<legRouter> r = d.router ? d.router() : nullptr;
  if (!r) return;
  std::vector<std::string> req;
  std::map<std::string, std::string> pinOf;  // network -> pin of the first balancer carrying it
  {
    std::lock_guard lk(opMu);
    if (closed) return;
    req = required;
    for (const auto& b : bals) {
      auto it = pins.find(b.tag);
      const std::string pin = it == pins.end() ? std::string() : it->second;
      if (b.tcp && pinOf.count("tcp") == 0) pinOf["tcp"] = pin;
      if (b.udp && pinOf.count("udp") == 0) pinOf["udp"] = pin;
    }
  }
  static const std::pair<const char*, std::uint16_t> kChecks[] = {
      {"tcp", 443}, {"tcp", 80}, {"udp", 53}, {"udp", 443}};
  std::vector<std::string> lines;
  for (const auto& [net, port] : kChecks) {
    auto pick = r->PickTag(net, port);
    if (!pick) continue;
    const std::string where = std::string(net) + ":" + std::to_string(port);
    if (!req.empty()) {
      if (*pick != kSelHole && std::find(req.begin(), req.end(), *pick) == req.end()) {
        lines.push_back("[sel] route check: " + where + " → " + *pick +
                        ", which is not a required leg — BUG");
      }
      continue;
    }
    auto it = pinOf.find(net);
    if (it != pinOf.end() && !it->second.empty() && *pick != it->second) {
      lines.push_back("[sel] route check: " + where + " → " + *pick + ", pinned " + it->second);
    }
  }
  if (lines.empty()) return;
  {
    std::lock_guard lk(opMu);
    mismatch += static_cast<int>(lines.size());
  }
  if (d.log) {
    for (const auto& l : lines) d.log(l);
  }
  if (req.empty()) return;
  // Traffic must not take a leg outside the required ones: block until a decision fixes it.
  entry(kNeedKey | kNeedPolicy, Leave::kSync, [&](selEnv& env) {
    if (phase == "requiredDown" || phase == "noLeg") return;
    blockAs(env, false, active, "route check", TimePoint{});
  });
}

void xrayLegSel::noteSwitch(selEnv& env, const std::string& from, const std::string& to,
                            const std::string& why) {
  legSnapSwitch sw;
  sw.T = std::chrono::duration_cast<std::chrono::seconds>(env.now - t0).count();
  sw.From = from;
  sw.To = to;
  sw.Why = why;
  switches.push_back(std::move(sw));
  if (switches.size() > 8) switches.erase(switches.begin());
}

// --- dead marks and memory -----------------------------------------------------------------------

void xrayLegSel::markDead(selEnv& env, selLeg& leg, const std::string& cause,
                          const std::string& why) {
  leg.st = "dead";
  leg.cause = cause;
  leg.why = why;
  leg.deadAt = env.now;
  leg.fbStep = 0;
  leg.fbPassAt = {};
  leg.fbDue = false;
  leg.fbBusy = false;
  leg.fbGen++;
  if (cause != "memory" && cause != "build") pending[leg.tag] = cause;
}

void xrayLegSel::commitPending(selEnv& env, const std::string& except) {
  auto was = std::move(pending);
  pending.clear();
  if (!d.mem || env.netKey.empty()) return;
  for (const auto& [tag, cause] : was) {
    if (tag == except) continue;
    selLeg* leg = legOf(tag);
    if (leg == nullptr || leg->st != "dead" || leg->x.id.empty()) continue;
    effect([m = d.mem, k = env.netKey, id = leg->x.id, c = cause] { m->noteDead(k, id, c); });
  }
}

void xrayLegSel::memGood(selEnv& env, const selLeg& leg, Duration ttfb) {
  if (!d.mem || env.netKey.empty() || leg.x.id.empty()) return;
  effect([m = d.mem, k = env.netKey, id = leg.x.id, ttfb] { m->noteGood(k, id, ttfb); });
}

void xrayLegSel::memLight(selEnv& env, const selLeg& leg, Duration ttfb) {
  if (!d.mem || env.netKey.empty() || leg.x.id.empty()) return;
  // Without bulk checks a light pass is the whole verdict.
  if (!pol.bulk) {
    memGood(env, leg, ttfb);
    return;
  }
  effect([m = d.mem, k = env.netKey, id = leg.x.id, ttfb] { m->noteLight(k, id, ttfb); });
}

bool xrayLegSel::awgChance(selLeg& leg, bool force) {
  if (leg.x.kind != "awg" || !d.awg) return false;
  int eligible = 0;
  for (const auto& [t, l] : legs) {
    if (raceEligible(l)) eligible++;
  }
  const bool granted = force || leg.x.required || eligible < 2;
  effect([a = d.awg, t = leg.tag, granted] { a->secondChance(t, granted); });
  return granted;
}

void xrayLegSel::publishPins(bool died) {
  effect([s = shared_from_this(), died] {
    legPinsJob job;
    {
      std::lock_guard lk(s->opMu);
      if (s->closed) return;
      if (s->d.epochNow && s->d.epochNow() != s->d.epoch) return;
      job.snap = s->pinsSnapshot();
    }
    job.epoch = s->d.epoch;
    job.transport = s->d.transport;
    job.died = died;
    legPinsPublish(std::move(job), s->d.executor);
  });
}

void xrayLegSel::publishVerdict(bool alive, bool req, const std::string& tag,
                                const std::string& cause) {
  if (!d.verdict) return;
  effect([s = shared_from_this(), alive, req, tag, cause] {
    {
      std::lock_guard lk(s->opMu);
      if (s->closed) return;
    }
    if (s->d.epochNow && s->d.epochNow() != s->d.epoch) return;
    s->d.verdict(alive, req, tag, cause);
  });
}

// --- network presence ----------------------------------------------------------------------------

void xrayLegSel::netSeen(selEnv& env, const std::string& key) {
  if (key.empty()) {
    if (!noRoute) {
      noRoute = true;
      if (!offlineSaid) {
        logf("the device has no route — nothing is judged");
        offlineSaid = true;
      }
    }
    return;
  }
  noRoute = false;
  if (env.now >= offlineUntil) offlineSaid = false;
  if (!netKnown) {
    netKnown = true;
    netKey = key;
    return;
  }
  if (key != netKey) {
    if (started) {
      networkChanged(env, key);
    } else {
      netKey = key;
    }
  }
}

void xrayLegSel::noteLocal(selEnv& env, const std::optional<util::Error>& err) {
  offlineUntil = env.now + 10s;
  if (offlineSaid) return;
  offlineSaid = true;
  logf("the device has no route (" + legLocalMark(err) + ") — nothing is judged");
}

bool xrayLegSel::offline(const selEnv& env) const {
  return noRoute || env.now < offlineUntil;
}

// --- lookups -------------------------------------------------------------------------------------

selLeg* xrayLegSel::legOf(const std::string& tag) {
  auto it = legs.find(tag);
  return it == legs.end() ? nullptr : &it->second;
}

const config::xray::xrayLegBalancer* xrayLegSel::balancerOf(const std::string& tag) const {
  for (const auto& b : bals) {
    if (b.tag == tag) return &b;
  }
  return nullptr;
}

bool xrayLegSel::isPinTarget(const std::string& tag) const {
  for (const auto& [b, t] : pins) {
    if (t == tag) return true;
  }
  return false;
}

}  // namespace config::legsel
