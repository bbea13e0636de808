/*
 * Runs a leg selector in a simulated world: one io_context, a manual clock, and fakes for its
 * prober, router and memory. World::make() builds a plan and a selector wired to the fakes through
 * deps(); it must come before anything that dials, asks for a verdict or starts the selector.
 * Tests or a script change the shared leg states, which the prober reads as each probe begins.
 * World::run() alternates between running ready handlers and jumping the clock to the next timer,
 * checking invariants on the way, while pins, verdicts and log lines are collected as notes for
 * the tests to compare.
 */
#include "sel_sim.h"

#include <algorithm>

namespace config::legsel::sim {

namespace {

std::string modeName(Mode m) {
  switch (m) {
    case Mode::kUp:
      return "up";
    case Mode::kRefused:
      return "refused";
    case Mode::kSilent:
      return "silent";
    case Mode::kLocal:
      return "local";
    case Mode::kClosed:
      return "closed";
  }
  return "?";
}

// Keeps empty parts: "a;;b" gives three strings and an empty input gives one empty string, so
// callers skip blanks themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

}  // namespace

// Reads a number and then a suffix; a suffix other than "ms", "min" or "h", or none, means
// seconds. "300ms" becomes 300 * 1e6 ns and "1.5s" becomes 1.5e9 ns. Text without a leading number
// makes std::stod throw.
Duration parseDuration(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
  const double v = std::stod(s.substr(0, i));
  const std::string unit = s.substr(i);
  double ns = v * 1e9;
  if (unit == "ms") ns = v * 1e6;
  if (unit == "min") ns = v * 60e9;
  if (unit == "h") ns = v * 3600e9;
  return Duration(static_cast<std::int64_t>(ns));
}

util::Task<legProbeResult> Prober::probe(util::Context ctx, std::string tag, int kind, int) {
  expectUnlocked(w_.sel, "a probe");
  calls.emplace_back(w_.t(), tag);
  if (w_.recordProbes) w_.note("probe", tag + "/" + std::to_string(kind));
  // A copy taken as the probe starts: changing the leg's mode while the probe sleeps affects only
  // later probes.
  LegState st = w_.legs[tag];
  // A leg may behave differently for UDP, for example up for TCP but silent for UDP probes.
  if (kind == kProbeUDP && st.udp) st.mode = *st.udp;
  legProbeResult r;
  switch (st.mode) {
    case Mode::kUp:
    case Mode::kRefused:
    case Mode::kClosed: {
      // A refusal comes after half the round trip: a leg with 100 ms refuses at 50 ms.
      const Duration wait = st.mode == Mode::kRefused ? st.rtt / 2 : st.rtt;
      auto slept = co_await w_.clock.sleep(ctx, wait);
      if (!slept) {
        r.cancelled = true;
        r.err = slept.error();
        co_return r;
      }
      // Must precede the plain kUp branch, which would otherwise report a freezing leg as a
      // success. Other probe kinds still succeed on such a leg.
      if (st.mode == Mode::kUp && kind == kProbeBulk && st.freezeAfter > 0) {
        // The download's first bytes come, then nothing until the probe's stall check.
        auto stalled = co_await w_.clock.sleep(ctx, 4s);
        if (!stalled) {
          r.cancelled = true;
          r.err = stalled.error();
          co_return r;
        }
        r.frozen = true;
        r.rx = st.freezeAfter;
        // The body count stays 300 below the received count and is clamped at zero: freezeAfter
        // 16000 gives 15700, freezeAfter 200 gives 0.
        r.body = std::max<std::int64_t>(0, st.freezeAfter - 300);
        r.err = util::Error("the download stalled");
      } else if (st.mode == Mode::kUp) {
        r.ok = true;
        r.ttfb = st.rtt;
        if (kind == kProbeBulk) r.rx = r.body = 32768;
      } else if (st.mode == Mode::kClosed) {
        // Reported as cancelled although the context is still live, so it differs from kRefused,
        // which sets `hard`.
        r.cancelled = true;
        r.err = util::Error("transport closed");
      } else {
        r.hard = true;
        r.err = util::Error("connection refused");
      }
      co_return r;
    }
    case Mode::kSilent: {
      // Nothing but the context ends this probe; the caller has to cancel it or let it expire.
      util::Error e = co_await ctx.wait();
      r.cancelled = true;
      r.err = e;
      co_return r;
    }
    case Mode::kLocal:
      // Returns without sleeping, so no simulated time passes before the error.
      r.local = true;
      r.err = util::Error("network is unreachable", util::ErrorFlag::kLocalNetwork);
      co_return r;
  }
  co_return r;
}

util::Result<void> Router::SetOverrideTarget(const std::string& b, const std::string& leg) {
  expectUnlocked(w_.sel, "a pin");
  // Counts attempts, including those that fail below; a failed one leaves the old override in
  // place and adds no pin note.
  sets++;
  if (failing) return util::fail("the router is gone");
  overrides[b] = leg;
  w_.note("pin", b + "=" + leg);
  return {};
}

// Answers from the first balancer serving the network: its override if one was set, otherwise its
// first member. The result is empty without a plan, a matching balancer or members.
util::Result<std::string> Router::PickTag(std::string_view network, std::uint16_t) {
  expectUnlocked(w_.sel, "a route check");
  if (!w_.plan) return std::string();
  for (const auto& b : w_.plan->balancers) {
    if ((network == "udp" && b.udp) || (network == "tcp" && b.tcp)) {
      auto it = overrides.find(b.tag);
      return it == overrides.end() ? (b.members.empty() ? std::string() : b.members.front())
                                   : it->second;
    }
  }
  return std::string();
}

// Puts remembered good legs first, unknown ones next and cooled ones last, keeping plan order
// inside each group. With A "dead:rst", B unknown and C "good", the order is C, B, A.
legMemOrder Memory::order(const std::string& k, const std::vector<config::xray::xrayLeg>& legs) {
  expectUnlocked(w_.sel, "a memory read");
  legMemOrder o;
  o.headDelay = 800ms;
  std::vector<std::string> good, rest, cooled;
  for (const auto& l : legs) {
    auto it = last.find(k + "|" + l.id);
    if (it != last.end() && it->second.rfind("dead", 0) == 0) {
      cooled.push_back(l.id);
      // Cuts the five characters of "dead:", leaving the cause; entries need that colon, as
      // noteDead() writes it.
      o.cooled.push_back({l.id, it->second.substr(5), 0});
    } else if (it != last.end()) {
      good.push_back(l.id);
    } else {
      rest.push_back(l.id);
    }
  }
  for (auto* v : {&good, &rest, &cooled}) o.ids.insert(o.ids.end(), v->begin(), v->end());
  return o;
}

void Memory::noteGood(const std::string& k, const std::string& id, Duration) {
  expectUnlocked(w_.sel, "a memory note");
  last[k + "|" + id] = "good";
}
// order() ranks a "light" entry with the good ones, since it singles out only "dead".
void Memory::noteLight(const std::string& k, const std::string& id, Duration) {
  expectUnlocked(w_.sel, "a memory note");
  last[k + "|" + id] = "light";
}
void Memory::noteDead(const std::string& k, const std::string& id, const std::string& cause) {
  expectUnlocked(w_.sel, "a memory note");
  last[k + "|" + id] = "dead:" + cause;
  w_.note("memdead", id + ":" + cause);
}

// Leg ids carry the position, A@1000 then B@1001, so a leg moved to another place in the list gets
// another id and no longer matches its memory entries.
std::shared_ptr<config::xray::xrayLegPlan> planOf(const std::vector<PlanLeg>& legs, bool splitUDP) {
  auto p = std::make_shared<config::xray::xrayLegPlan>();
  config::xray::xrayLegBalancer pool, udp;
  pool.tag = "pool";
  pool.tcp = true;
  // With splitUDP the pool gives up UDP to a second balancer, which holds only the legs that have
  // `udp` set.
  pool.udp = !splitUDP;
  udp.tag = "udp";
  udp.udp = true;
  int order = 0;
  for (const auto& l : legs) {
    config::xray::xrayLeg x;
    x.tag = l.tag;
    x.kind = "vless";
    x.klass = "tls";
    x.addr = l.tag + ".example:443";
    x.fate = l.fate;
    x.muxTCP = l.mux;
    x.carrierShared = l.mux;
    x.id = l.tag + "@" + std::to_string(1000 + order);
    x.udp = l.udp;
    x.required = l.required;
    x.broken = l.broken;
    if (l.broken) x.brokenWhy = "its settings cannot be used";
    x.order = order++;
    // Taken before push_back, so the size is the index the leg is about to get.
    p->byTag[x.tag] = p->legs.size();
    p->legs.push_back(x);
    pool.members.push_back(l.tag);
    if (l.udp) udp.members.push_back(l.tag);
    if (l.required) p->meta.Required.push_back(l.tag);
  }
  std::sort(p->meta.Required.begin(), p->meta.Required.end());
  p->balancers.push_back(pool);
  if (splitUDP) p->balancers.push_back(udp);
  return p;
}

// Closing first and then polling lets suspended tasks finish while the members they point to still
// exist.
World::~World() {
  if (sel) sel->close("test over");
  io.restart();
  io.poll();
}

legSelDeps World::deps() {
  legSelDeps d;
  d.epoch = epoch;
  d.epochNow = [this] { return epochNow; };
  // Holds the router of this moment; one created later reaches the selector through adopt(), not
  // through here.
  d.router = [r = router] { return std::static_pointer_cast<legRouter>(r); };
  d.prober = prober;
  d.flows = flows;
  d.mem = mem;
  d.clock = &clock;
  d.executor = io.get_executor();
  d.netKey = [this] { return netKey; };
  d.policy = [this] { return policy; };
  d.onUDPRoute = [this](const std::string& t) { note("udp", t); };
  d.log = [this](const std::string& l) {
    expectUnlocked(sel, "a log line");
    note("log", l);
  };
  d.verdict = [this](bool alive, bool req, const std::string& tag, const std::string& cause) {
    expectUnlocked(sel, "a verdict");
    note("verdict", std::string(alive ? "alive" : "down") + (req ? " required" : "") + " " + tag +
                        (cause.empty() ? "" : " " + cause));
  };
  return d;
}

// Resets each listed leg to up with its own round trip, so modes must be set after this call. The
// selector is built but not started, which leaves room to fill the memory first.
void World::make(const std::vector<PlanLeg>& pl, bool withMemory, bool splitUDP) {
  plan = planOf(pl, splitUDP);
  for (const auto& l : pl) legs[l.tag] = {Mode::kUp, l.rtt};
  auto d = deps();
  if (!withMemory) d.mem = nullptr;
  sel = std::static_pointer_cast<xrayLegSel>(newXrayLegSel(plan, std::move(d)));
}

// `when` counts from the start of the simulation, not from now; a moment already reached runs `fn`
// inside this call.
void World::at(Duration when, std::function<void()> fn) {
  const Duration now = t();
  if (when <= now) {
    fn();
    return;
  }
  clock.schedule(when - now, std::move(fn));
}

void World::run(Duration d) {
  const TimePoint end = clock.now() + d;
  // Bounds a run in which timers keep being scheduled for the current instant and time never moves
  // on.
  for (int guard = 0; guard < 5'000'000; ++guard) {
    io.restart();
    while (io.poll_one() > 0) checkInvariants();
    const auto nd = clock.nextDue();
    const TimePoint now = clock.now();
    // A timer due exactly at the end still fires. In run(1s) with timers at 80 ms and 1.2 s, the
    // clock jumps to 80 ms, then to 1 s, and the second timer waits for a later run.
    if (nd && now + *nd <= end) {
      clock.advance(*nd);
      checkInvariants();
      continue;
    }
    if (now < end) {
      clock.advance(end - now);
      continue;
    }
    return;
  }
  ADD_FAILURE() << "the simulation did not settle";
}

namespace {

// Coroutines take what they use as parameters: a lambda's captures die with the lambda.
util::Task<void> dialTask(World* w, std::shared_ptr<xrayLegSel> s, std::shared_ptr<World::Dial> dl,
                          bool udp, bool background, Duration hold) {
  auto r = co_await s->gate(util::Context::background(), udp, background);
  dl->end = w->t();
  dl->done = true;
  dl->result = r ? "ok" : r.error().text();
  // Only a successful TCP dial opens a flow, on the leg active once the gate let it through; the
  // flow ends after `hold`.
  if (r && !udp) {
    const std::string leg = s->activeTCP();
    auto f = w->flows->add(leg, "site.example:443", false, nullptr, nullptr);
    w->at(w->t() + hold, [f] { f->done(); });
  }
}

util::Task<void> verdictTask(World* w, std::shared_ptr<xrayLegSel> s,
                             std::shared_ptr<World::Dial> dl, Duration timeout) {
  auto r = co_await s->connectVerdict(timeout);
  dl->end = w->t();
  dl->done = true;
  dl->result = r ? "ok" : r.error().text();
}

util::Task<void> reRaceTask(World* w, std::shared_ptr<xrayLegSel> s, std::string why) {
  const bool won = co_await s->reRace(why, false);
  w->note("rerace", why + (won ? " won" : " not won"));
}

}  // namespace

// The result arrives only as a "rerace" note, so the test has to call run() before looking for it.
// The task holds its own reference to the selector.
void World::reRace(std::string why) {
  boost::asio::co_spawn(io, reRaceTask(this, sel, std::move(why)), boost::asio::detached);
}

std::shared_ptr<World::Dial> World::dial(bool udp, bool background, Duration hold) {
  auto dl = std::make_shared<Dial>();
  dl->start = t();
  // Listed so that checkInvariants() can limit its wait; verdict() does not list its entry, as its
  // timeout may be longer.
  dials.push_back(dl);
  boost::asio::co_spawn(io, dialTask(this, sel, dl, udp, background, hold), boost::asio::detached);
  return dl;
}

std::shared_ptr<World::Dial> World::verdict(Duration timeout) {
  auto dl = std::make_shared<Dial>();
  dl->start = t();
  boost::asio::co_spawn(io, verdictTask(this, sel, dl, timeout), boost::asio::detached);
  return dl;
}

void World::checkInvariants() {
  if (!sel) return;
  const auto pins = selTestAccess::pins(*sel);
  for (const auto& b : selTestAccess::bals(*sel)) {
    auto it = pins.find(b.tag);
    // An unpinned balancer is fine, and "qv-hole" is an accepted pin although it is no member.
    if (it == pins.end() || it->second.empty() || it->second == "qv-hole") continue;
    if (std::find(b.members.begin(), b.members.end(), it->second) == b.members.end()) {
      ADD_FAILURE() << "balancer " << b.tag << " pinned to " << it->second
                    << ", which is not a member";
    }
  }
  if (selTestAccess::closed(*sel)) {
    EXPECT_EQ(selTestAccess::waiters(*sel), 0u) << "a dial still waits on a closed selector";
    EXPECT_EQ(selTestAccess::probes(*sel), 0u);
  }
  // No dial waits longer than the race's wait.
  for (const auto& dl : dials) {
    if (!dl->done && t() - dl->start > 21s + 1ms) {
      ADD_FAILURE() << "a dial from " << dl->start.count() << " ns still waits at " << t().count();
      // Marks it as done so that one stuck dial is reported once, not after every handler.
      dl->done = true;
    }
  }
}

// Takes statements split by ";", as in "legs A(80ms) B(90ms); t=0s start". The legs are built at
// once and an action whose time has come runs at once, so the legs statement goes first.
void World::script(const std::string& text) {
  for (auto part : split(text, ';')) {
    part = trim(part);
    if (part.empty()) continue;
    if (part.rfind("legs ", 0) == 0) {
      std::vector<PlanLeg> pl;
      for (auto tok : split(part.substr(5), ' ')) {
        tok = trim(tok);
        if (tok.empty()) continue;
        PlanLeg l;
        const auto open = tok.find('(');
        l.tag = tok.substr(0, open);
        if (open != std::string::npos) {
          // Drops both brackets: for "A(80ms)", size 7 and `open` 1 give four characters from
          // index 2, "80ms".
          std::string arg = tok.substr(open + 1, tok.size() - open - 2);
          if (arg == "x") {
            l.broken = true;
          } else {
            // The mark has to go before parsing, or "80ms!" would have the unit "ms!" and be read
            // as 80 seconds.
            if (!arg.empty() && arg.back() == '!') {
              l.required = true;
              arg.pop_back();
            }
            l.rtt = parseDuration(arg);
          }
        }
        pl.push_back(l);
      }
      make(pl);
      continue;
    }
    // "t=DUR action"
    const auto sp = part.find(' ');
    const Duration when = parseDuration(part.substr(2, sp - 2));
    const std::string act = trim(part.substr(sp + 1));
    // `act` is captured by value because the action may run long after this loop has ended.
    at(when, [this, act] {
      const auto eq = act.find('=');
      const std::string key = act.substr(0, eq);
      const std::string val = eq == std::string::npos ? "" : act.substr(eq + 1);
      if (act == "dial") {
        dial(false);
      } else if (act == "udp") {
        dial(true);
      } else if (act == "verdict") {
        verdict();
      } else if (act == "close") {
        sel->close("scripted");
      } else if (act == "start") {
        sel->start();
      } else if (key == "net") {
        netKey = val;
      } else if (key == "sleep") {
        clock.suspend(parseDuration(val));
      } else {
        // Whatever matched no word above is taken as a leg and its mode; a value not listed here,
        // or none, means up. The round trip stays as it was.
        Mode m = val == "refused"  ? Mode::kRefused
                 : val == "silent" ? Mode::kSilent
                 : val == "local"  ? Mode::kLocal
                 : val == "closed" ? Mode::kClosed
                                   : Mode::kUp;
        legs[key].mode = m;
        note("leg", key + "=" + modeName(m));
      }
    });
  }
}

}  // namespace config::legsel::sim
