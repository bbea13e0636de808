// The leg selector beside simpler balancing policies, on the selector's discrete-event simulator:
// the same legs with the same timelines and the same users, one policy at a time, over many seeds.
// Per scenario and policy it prints the medians of: time to the first connection that works, the
// time from a leg's death to the first new connection that works and to the point after which
// every new one works, the new connections that failed after the death, and working legs judged
// dead.
//
//   legsel_bench [--seeds N] [--trace]
//
// The peer policies are models of their documented behaviour, not their code: leastPing (every
// member probed every 10 s, the lowest alive delay wins, the first member when none is known),
// urltest (every member every 3 min, a switch only for 50 ms better or when the current one
// failed its test), fallback (the first alive member of an ordered list, checked every 300 s) and
// random (each connection takes any member).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/config/legsel/bulk_budget.h"
#include "sel_sim.h"

using namespace std::chrono_literals;
using config::legsel::Duration;
using config::legsel::sim::Mode;
using config::legsel::sim::World;

namespace {

constexpr Duration kAppTimeout = 8s;  // how long an application waits for an answer
constexpr Duration kProbeTimeout = 5s;

struct LegSpec {
  std::string tag;
  Duration rtt;
  Mode mode = Mode::kUp;
};

struct Scenario {
  std::string name;
  std::vector<LegSpec> legs;
  std::string dies;  // the leg that dies at `deathAt` (empty: none)
  Mode death = Mode::kSilent;
  Duration deathAt{};
  Duration length = 120s;
  // The leg does not die but freezes every download after 8 KiB (small replies still pass); the
  // selector runs with bulk checks on.
  bool freeze = false;
};

struct Outcome {
  double firstOkMs = -1, failFirstMs = -1, failAllMs = -1;
  int failedAfter = 0, wronglyDead = 0;
};

// A connection's fate on a leg: the time it takes and whether it works.
struct Fate {
  Duration after;
  bool ok;
};
Fate fateOn(World& w, const std::string& leg) {
  const auto& st = w.legs[leg];
  switch (st.mode) {
    case Mode::kUp:
      // Every user connection is a download: on a frozen leg it never completes.
      if (st.freezeAfter > 0) return {kAppTimeout, false};
      return {st.rtt, st.rtt < kAppTimeout};
    case Mode::kRefused:
      return {st.rtt / 2, false};
    default:
      return {kAppTimeout, false};
  }
}

// What a policy does for one new connection: the leg it goes to (after any wait), told through
// `go`.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual void start() = 0;
  virtual void route(std::function<void(std::string)> go) = 0;
  // Told how a connection through `leg` went (the evidence a transport sees).
  virtual void observed(const std::string& leg, Mode mode, Duration sinceStart) {}
  virtual int wronglyDead() = 0;
};

class SelectorPolicy final : public Policy {
 public:
  explicit SelectorPolicy(World& w) : w_(w) {}
  void start() override { w_.sel->start(); }
  void route(std::function<void(std::string)> go) override {
    auto dl = w_.dial(false, false, 1ms);
    poll(dl, std::move(go));
  }
  void observed(const std::string& leg, Mode mode, Duration) override {
    // The transport's evidence: a refusal at once, a silent connection after 3 s early and 6 s,
    // a frozen download in the flow table (it asked, got 8 KiB and then nothing).
    if (mode == Mode::kUp && w_.legs[leg].freezeAfter > 0) {
      auto f = w_.flows->add(leg, "site" + std::to_string(frozen_.size() % 3) + ".example:443",
                             false, nullptr, nullptr);
      f->noteTx(300);
      f->noteRx(w_.legs[leg].freezeAfter);
      frozen_.push_back(f);
      return;
    }
    if (mode == Mode::kRefused) {
      w_.sel->onSuspect(leg, "rst", "its server refused the connection", w_.clock.now());
    } else if (mode == Mode::kSilent) {
      auto sel = w_.sel;
      const auto at = w_.clock.now();
      w_.clock.schedule(3s, [sel, leg] { sel->onEarlySilence(leg); });
      w_.clock.schedule(6s, [sel, leg, at] {
        sel->onSuspect(leg, "hello", "a connection heard nothing for 6s", at);
      });
    }
  }
  int wronglyDead() override {
    int n = 0;
    for (const auto& l : w_.sel->snapshot().Legs) {
      if (l.St == "dead" && w_.legs[l.Tag].mode == Mode::kUp && w_.legs[l.Tag].freezeAfter == 0) {
        n++;
      }
    }
    return n;
  }

 private:
  std::vector<std::shared_ptr<config::xray::xrayFlow>> frozen_;  // open until the run ends
  void poll(std::shared_ptr<World::Dial> dl, std::function<void(std::string)> go) {
    if (dl->done) {
      go(dl->result == "ok" ? w_.sel->activeTCP() : std::string());
      return;
    }
    w_.clock.schedule(10ms, [this, dl, go = std::move(go)]() mutable { poll(dl, std::move(go)); });
  }
  World& w_;
};

// Probes every member on a period; `choose` picks from the last delays (absent: no answer).
class ProbingPolicy : public Policy {
 public:
  ProbingPolicy(World& w, std::vector<std::string> order, Duration every)
      : w_(w), order_(std::move(order)), every_(every) {}
  void start() override { round(); }
  void route(std::function<void(std::string)> go) override { go(current()); }
  int wronglyDead() override {
    int n = 0;
    for (const auto& t : order_) {
      auto it = delay_.find(t);
      if (it != delay_.end() && !it->second && w_.legs[t].mode == Mode::kUp) n++;
    }
    return n;
  }

 protected:
  virtual std::string current() = 0;
  virtual void roundDone() {}
  World& w_;
  std::vector<std::string> order_;
  std::map<std::string, std::optional<Duration>> delay_;

 private:
  void round() {
    auto left = std::make_shared<int>(static_cast<int>(order_.size()));
    for (const auto& t : order_) {
      const auto st = w_.legs[t];
      const bool ok = st.mode == Mode::kUp && st.rtt < kProbeTimeout;
      const Duration took = ok ? st.rtt : st.mode == Mode::kRefused ? st.rtt / 2 : kProbeTimeout;
      w_.clock.schedule(took, [this, t, ok, took, left] {
        delay_[t] = ok ? std::optional<Duration>(took) : std::nullopt;
        if (--*left == 0) roundDone();
      });
    }
    w_.clock.schedule(every_, [this] { round(); });
  }
  Duration every_;
};

class LeastPing final : public ProbingPolicy {
 public:
  LeastPing(World& w, std::vector<std::string> order) : ProbingPolicy(w, std::move(order), 10s) {}

 private:
  std::string current() override {
    std::string best;
    Duration bestD = Duration::max();
    for (const auto& t : order_) {
      auto it = delay_.find(t);
      if (it != delay_.end() && it->second && *it->second < bestD) {
        best = t;
        bestD = *it->second;
      }
    }
    return best.empty() ? order_.front() : best;
  }
};

class UrlTest final : public ProbingPolicy {
 public:
  UrlTest(World& w, std::vector<std::string> order) : ProbingPolicy(w, std::move(order), 3min) {}

 private:
  std::string current() override { return pick_.empty() ? order_.front() : pick_; }
  void roundDone() override {
    std::string best;
    Duration bestD = Duration::max();
    for (const auto& t : order_) {
      if (delay_[t] && *delay_[t] < bestD) {
        best = t;
        bestD = *delay_[t];
      }
    }
    if (best.empty()) return;
    const bool curAlive = !pick_.empty() && delay_[pick_].has_value();
    if (!curAlive || *delay_[pick_] - bestD > 50ms) pick_ = best;
  }
  std::string pick_;
};

class Fallback final : public ProbingPolicy {
 public:
  Fallback(World& w, std::vector<std::string> order) : ProbingPolicy(w, std::move(order), 300s) {}

 private:
  std::string current() override {
    for (const auto& t : order_) {
      auto it = delay_.find(t);
      if (it == delay_.end() || it->second) return t;
    }
    return order_.front();
  }
};

class Random final : public Policy {
 public:
  Random(World& w, std::vector<std::string> order) : w_(w), order_(std::move(order)) {}
  void start() override {}
  void route(std::function<void(std::string)> go) override {
    go(order_[std::uniform_int_distribution<std::size_t>(0, order_.size() - 1)(w_.rng)]);
  }
  int wronglyDead() override { return 0; }

 private:
  World& w_;
  std::vector<std::string> order_;
};

bool gTrace = false;

Outcome runOne(const Scenario& sc, const std::string& policy, std::uint64_t seed) {
  config::legsel::legBulkResetForTest();  // the budget is process-wide: each run has its own
  World w(seed);
  w.recordProbes = gTrace;
  w.policy.bulk = sc.freeze;
  std::mt19937_64 rng(seed * 7919 + 17);
  std::vector<config::legsel::sim::PlanLeg> pl;
  std::vector<std::string> order;
  for (const auto& l : sc.legs) {
    // Each seed draws the legs' times within ±30 %.
    const double f = std::uniform_real_distribution<double>(0.7, 1.3)(rng);
    pl.push_back({l.tag, Duration(static_cast<std::int64_t>(l.rtt.count() * f))});
    order.push_back(l.tag);
  }
  w.make(pl, false);
  for (const auto& l : sc.legs) w.legs[l.tag].mode = l.mode;
  std::unique_ptr<Policy> p;
  if (policy == "selector") p = std::make_unique<SelectorPolicy>(w);
  if (policy == "leastPing") p = std::make_unique<LeastPing>(w, order);
  if (policy == "urltest") p = std::make_unique<UrlTest>(w, order);
  if (policy == "fallback") p = std::make_unique<Fallback>(w, order);
  if (policy == "random") p = std::make_unique<Random>(w, order);

  Duration deathAt = sc.deathAt;
  if (!sc.dies.empty())
    deathAt += Duration(std::uniform_int_distribution<std::int64_t>(0, 5'000'000'000)(rng));
  if (!sc.dies.empty()) {
    w.at(deathAt, [&w, &sc] {
      if (sc.freeze) {
        w.legs[sc.dies].freezeAfter = 8192;
      } else {
        w.legs[sc.dies].mode = sc.death;
      }
    });
  }
  Outcome out;
  struct Conn {
    Duration start;
    bool ok = false;
    Duration end{};
  };
  auto conns = std::make_shared<std::vector<Conn>>();
  std::function<void()> user = [&] {
    const Duration start = w.t();
    conns->push_back({start});
    const std::size_t i = conns->size() - 1;
    p->route([&w, &p, conns, i, start](std::string leg) {
      if (leg.empty()) {
        (*conns)[i].end = w.t();
        return;
      }
      const Mode mode = w.legs[leg].mode;
      const Fate f = fateOn(w, leg);
      if (gTrace) w.note("conn", leg);
      p->observed(leg, mode, w.t() - start);
      w.at(w.t() + f.after, [&w, conns, i, f] {
        (*conns)[i].ok = f.ok;
        (*conns)[i].end = w.t();
      });
    });
    // Users open a connection about every second.
    const Duration next = Duration(
        static_cast<std::int64_t>(std::exponential_distribution<double>(1.0)(w.rng) * 1e9));
    if (w.t() + next < sc.length) w.at(w.t() + next, user);
  };
  p->start();
  w.at(0ms, user);
  w.run(sc.length + kAppTimeout + 1s);

  auto ms = [](Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const auto& c : *conns) {
    if (c.ok && out.firstOkMs < 0) out.firstOkMs = ms(c.end);
  }
  if (!sc.dies.empty()) {
    Duration lastBad = deathAt;
    bool anyOk = false;
    for (const auto& c : *conns) {
      if (c.start < deathAt) continue;
      if (!c.ok) {
        out.failedAfter++;
        lastBad = std::max(lastBad, c.start);
      } else if (!anyOk) {
        anyOk = true;
        out.failFirstMs = ms(c.end - deathAt);
      }
    }
    // From the death to the start of the first connection after which none failed.
    for (const auto& c : *conns) {
      if (c.start > lastBad && c.ok) {
        out.failAllMs = ms(c.start - deathAt);
        break;
      }
    }
  }
  out.wronglyDead = p->wronglyDead();
  if (gTrace && policy == "selector" && seed == 1) {
    std::printf("  death at %.1f s\n", std::chrono::duration<double>(deathAt).count());
    for (const auto& e : w.events) {
      if (e.kind == "log" || ((e.kind == "probe" || e.kind == "conn") && e.t > deathAt - 1s)) {
        std::printf("  %8.3f %s\n", std::chrono::duration<double>(e.t).count(), e.text.c_str());
      }
    }
  }
  return out;
}

// The median with "never" (negative) counted as later than any time; negative when it is never.
double median(std::vector<double> v) {
  for (auto& x : v) {
    if (x < 0) x = std::numeric_limits<double>::infinity();
  }
  std::sort(v.begin(), v.end());
  const double m = v[v.size() / 2];
  return std::isinf(m) ? -1 : m;
}

std::string shown(double ms) {
  if (ms < 0) return "never";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", ms);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int seeds = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seeds") seeds = std::max(1, std::atoi(argv[i + 1]));
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--trace") gTrace = true;  // the selector's lines of seed 1
  }
  const std::vector<Scenario> scenarios = {
      {"cold start, first leg silent", {{"A", 80ms, Mode::kSilent}, {"B", 120ms}, {"C", 150ms}}},
      {"cold start, first leg refused", {{"A", 80ms, Mode::kRefused}, {"B", 120ms}, {"C", 150ms}}},
      {"slow first leg (1.5 s replies)", {{"A", 1500ms}, {"B", 1600ms}, {"C", 1800ms}}},
      {"active leg goes silent at 60 s",
       {{"A", 80ms}, {"B", 120ms}, {"C", 150ms}},
       "A",
       Mode::kSilent,
       60s},
      {"active leg refuses at 60 s",
       {{"A", 80ms}, {"B", 120ms}, {"C", 150ms}},
       "A",
       Mode::kRefused,
       60s},
      {"active leg freezes downloads after 8 KiB at 60 s",
       {{"A", 80ms}, {"B", 120ms}, {"C", 150ms}},
       "A",
       Mode::kUp,
       60s,
       120s,
       true},
  };
  const std::vector<std::string> policies = {"selector", "leastPing", "urltest", "fallback",
                                             "random"};
  std::printf("legsel_bench: medians over %d seeds per scenario (ms)\n\n", seeds);
  for (const auto& sc : scenarios) {
    std::printf("%s\n", sc.name.c_str());
    std::printf("  %-10s %12s %14s %14s %14s %12s\n", "policy", "first ok", "failover 1st",
                "failover all", "failed after", "wrong dead");
    for (const auto& pol : policies) {
      std::vector<double> first, f1, fall, failed, wrong;
      for (int s = 1; s <= seeds; ++s) {
        const Outcome o = runOne(sc, pol, static_cast<std::uint64_t>(s));
        first.push_back(o.firstOkMs);
        f1.push_back(o.failFirstMs);
        fall.push_back(o.failAllMs);
        failed.push_back(o.failedAfter);
        wrong.push_back(o.wronglyDead);
      }
      const bool dies = !sc.dies.empty();
      std::printf("  %-10s %12s %14s %14s %14s %12s\n", pol.c_str(), shown(median(first)).c_str(),
                  dies ? shown(median(f1)).c_str() : "-", dies ? shown(median(fall)).c_str() : "-",
                  dies ? shown(median(failed)).c_str() : "-", shown(median(wrong)).c_str());
    }
    std::printf("\n");
  }
  return 0;
}
