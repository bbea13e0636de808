// A discrete-event simulator for the leg selector: one ManualClock and one io_context polled by the
// test give a single total order of events; legs follow scripted timelines, users dial through the
// real gate and their flows live in the real flow table. The same seed gives the same trace.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/legsel/sel_record.h"
#include "core/config/xray/flow_table.h"
#include "util/clock.h"

namespace config::legsel {

// Reads the record for the invariants; the selector's own code never uses it.
struct selTestAccess {
  static std::mutex& mu(xrayLegSel& s) { return s.opMu; }
  // Holds the effect queue as if another leaver were running it, and then runs it.
  static void holdQueue(xrayLegSel& s) {
    std::lock_guard lk(s.opMu);
    s.draining = true;
  }
  static void runQueue(xrayLegSel& s) {
    std::unique_lock lk(s.opMu);
    s.draining = false;
    s.leaveSync(lk);
  }
  // A pin application as pinLeg queues it: counted, then done by an effect.
  static void queuePin(xrayLegSel& s, std::function<void()> apply) {
    s.pinsPending++;
    s.effect([&s, apply = std::move(apply)] {
      apply();
      std::lock_guard lk(s.opMu);
      s.pinsPending--;
    });
  }
  // Queues an effect; only inside a decision (under the lock).
  static void queue(xrayLegSel& s, std::function<void()> f) { s.effect(std::move(f)); }
  template <typename F>
  static auto read(xrayLegSel& s, F&& f) {
    std::lock_guard lk(s.opMu);
    return f(s);
  }
  static std::map<std::string, std::string> pins(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.pins; });
  }
  static std::size_t waiters(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.waiters.size(); });
  }
  static std::size_t probes(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.probes.size(); });
  }
  static std::size_t timers(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.timers.size(); });
  }
  static int pinsPending(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.pinsPending; });
  }
  static std::string phase(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.phase; });
  }
  static bool closed(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.closed; });
  }
  static TimePoint stallVoid(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.stallVoid; });
  }
  static bool noRoute(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.noRoute; });
  }
  static std::vector<config::xray::xrayLegBalancer> bals(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.bals; });
  }
  static std::vector<std::string> served(xrayLegSel& s) {
    return read(s, [](xrayLegSel& x) { return x.served; });
  }
  static const selLeg leg(xrayLegSel& s, const std::string& tag) {
    return read(s, [&](xrayLegSel& x) { return x.legs.at(tag); });
  }
};

namespace sim {

using namespace std::chrono_literals;

// kClosed: the probe ends cancelled ("transport closed") after the leg's time.
enum class Mode { kUp, kRefused, kSilent, kLocal, kClosed };

struct LegState {
  Mode mode = Mode::kUp;
  Duration rtt = 80ms;
  std::optional<Mode> udp;  // UDP probes answer this way when set, else as `mode`
  // Bulk probes of an answering leg: the download stops after this many bytes (0: it passes).
  std::int64_t freezeAfter = 0;
};

struct Event {
  Duration t;  // since the world began
  std::string kind, text;
  bool operator==(const Event&) const = default;
};

class World;

// Calls that must never run under the selector's lock check it here.
inline void expectUnlocked(const std::shared_ptr<xrayLegSel>& s, const char* what) {
  if (!s) return;
  auto& mu = selTestAccess::mu(*s);
  if (mu.try_lock()) {
    mu.unlock();
  } else {
    ADD_FAILURE() << what << " ran while the selector's lock was held";
  }
}

class Prober final : public legProber {
 public:
  explicit Prober(World& w) : w_(w) {}
  util::Task<legProbeResult> probe(util::Context ctx, std::string tag, int kind,
                                   int attempt) override;
  std::vector<std::pair<Duration, std::string>> calls;

 private:
  World& w_;
};

class Router final : public legRouter {
 public:
  explicit Router(World& w) : w_(w) {}
  util::Result<void> SetOverrideTarget(const std::string& b, const std::string& leg) override;
  util::Result<std::string> GetOverrideTarget(const std::string& b) override {
    auto it = overrides.find(b);
    return it == overrides.end() ? std::string() : it->second;
  }
  util::Result<std::string> PickTag(std::string_view network, std::uint16_t) override;
  std::map<std::string, std::string> overrides;
  bool failing = false;
  int sets = 0;

 private:
  World& w_;
};

class Memory final : public legMemory {
 public:
  explicit Memory(World& w) : w_(w) {}
  legMemOrder order(const std::string& netKey,
                    const std::vector<config::xray::xrayLeg>& legs) override;
  void noteGood(const std::string& k, const std::string& id, Duration) override;
  void noteLight(const std::string& k, const std::string& id, Duration) override;
  void noteBulk(const std::string&, const std::string&, Duration) override {}
  void noteDead(const std::string& k, const std::string& id, const std::string& cause) override;
  std::map<std::string, std::string> last;  // "netKey|id" -> "good"/"light"/"dead:cause"

 private:
  World& w_;
};

struct PlanLeg {
  std::string tag;
  Duration rtt = 80ms;
  bool required = false;
  bool broken = false;
  bool udp = true;
  std::string fate;  // legs with the same fate share a server
  bool mux = false;  // its TCP streams share multiplexed carriers
};

// A plan with one balancer "pool" over every leg, carrying TCP and UDP; with `splitUDP`, a TCP
// balancer "pool" and a UDP-only balancer "udp" over the legs that carry UDP.
std::shared_ptr<config::xray::xrayLegPlan> planOf(const std::vector<PlanLeg>& legs,
                                                  bool splitUDP = false);

class World {
 public:
  explicit World(std::uint64_t seed = 1) : rng(seed) {}
  ~World();

  boost::asio::io_context io;
  util::ManualClock clock;
  TimePoint origin = clock.now();
  std::mt19937_64 rng;
  std::map<std::string, LegState> legs;
  std::string netKey = "k-home";
  legPolicy policy;
  std::int64_t epoch = 1, epochNow = 1;
  std::vector<Event> events;
  bool recordProbes = true;
  std::shared_ptr<Prober> prober = std::make_shared<Prober>(*this);
  std::shared_ptr<Router> router = std::make_shared<Router>(*this);
  std::shared_ptr<Memory> mem = std::make_shared<Memory>(*this);
  std::shared_ptr<config::xray::xrayFlowTable> flows = config::xray::xrayFlowTable::create(clock);
  std::shared_ptr<config::xray::xrayLegPlan> plan;
  std::shared_ptr<xrayLegSel> sel;

  Duration t() const { return clock.now() - origin; }
  void note(std::string kind, std::string text) {
    events.push_back({t(), std::move(kind), std::move(text)});
  }
  std::vector<std::string> lines(const std::string& kind = "log") const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
  bool said(const std::string& part) const {
    for (const auto& e : events) {
      if (e.kind == "log" && e.text.find(part) != std::string::npos) return true;
    }
    return false;
  }

  legSelDeps deps();
  // Builds the selector over `plan` (legs of the plan start up with their rtt).
  void make(const std::vector<PlanLeg>& legs, bool withMemory = true, bool splitUDP = false);
  void set(const std::string& tag, Mode m) { legs[tag].mode = m; }

  // Runs every event up to `d` from now, checking the invariants after each.
  void run(Duration d);
  // At `at` since the world began (or now when past), runs `fn`.
  void at(Duration when, std::function<void()> fn);

  // A user dial through the gate; `result` gets "ok" or the error text when it ends. A passing TCP
  // dial opens a flow on the active leg for `hold`.
  struct Dial {
    Duration start{}, end{};
    bool done = false;
    std::string result;
  };
  std::shared_ptr<Dial> dial(bool udp = false, bool background = false, Duration hold = 30s);
  std::vector<std::shared_ptr<Dial>> dials;

  // A connect verdict with `timeout`.
  std::shared_ptr<Dial> verdict(Duration timeout = 25s);

  // A re-race asked by the transport; its answer is noted as an event.
  void reRace(std::string why);

  void checkInvariants();

  // Reads a scenario: "legs A(80ms) B(150ms!) C(x); t=60s A=silent; t=61s dial; ..." where "!"
  // marks a required leg and "x" a broken one; actions: LEG=up|refused|silent|local, dial, udp,
  // verdict, net=KEY, sleep=DUR, close, start; LEG=closed ends its probes cancelled. Durations take
  // ms, s, min or h.
  void script(const std::string& text);
};

Duration parseDuration(const std::string& s);

}  // namespace sim
}  // namespace config::legsel
