// The connect race on the simulator: the order and the head delay, silent and refused legs, local
// re-attempts, hard retries and second attempts, winning, losing and blocking, the re-check,
// re-races, network changes, adoption and the re-dial hold.
#include <gtest/gtest.h>

#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;
using Access = selTestAccess;

// When each leg was asked, in order.
std::vector<std::string> asked(const World& w) {
  std::vector<std::string> out;
  for (const auto& [t, tag] : w.prober->calls) {
    out.push_back(tag + "@" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t).count()));
  }
  return out;
}

TEST(LegSelRace, OneLegThatAnswersIsPinnedAndUDPFollows) {
  World w;
  w.script("legs A(300ms); t=0s start");
  w.run(2s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_TRUE(w.said("[sel] race: winner A 300ms (1 touched)"))
      << ::testing::PrintToString(w.lines());
  EXPECT_EQ(w.lines("udp"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(w.sel->snapshot().RaceMs, 300);
  // The pool line opens the log, without the servers' names.
  ASSERT_FALSE(w.lines().empty());
  EXPECT_EQ(w.lines().front().rfind(
                "[sel] pool: 1 legs (vless), engine glue/rank, order A, net k-ho, servers A=#", 0),
            0u)
      << w.lines().front();
  EXPECT_EQ(w.lines().front().find("example"), std::string::npos);
}

// The second leg starts after the head delay; the first, still silent when the second wins, is dead
// "hello" only when it has been silent for twice the winner's time.
TEST(LegSelRace, ASilentFirstLegIsJudgedByTwiceTheWinnersTime) {
  struct Case {
    Duration bRtt;
    std::string aState;
  };
  for (const auto& c : {Case{300ms, "dead"}, Case{1500ms, "unknown"}}) {
    World w;
    w.make({{"A", 80ms}, {"B", c.bRtt}});
    w.set("A", Mode::kSilent);
    w.sel->start();
    w.run(5s);
    EXPECT_EQ(asked(w), (std::vector<std::string>{"A@0", "B@800"}));
    EXPECT_EQ(w.sel->activeTCP(), "B");
    const auto a = Access::leg(*w.sel, "A");
    EXPECT_EQ(a.st, c.aState) << c.bRtt.count();
    if (c.aState == "dead") {
      EXPECT_EQ(a.cause, "hello");
      EXPECT_EQ(a.why, "silent in the race");
      EXPECT_TRUE(w.said("[sel] race: A silent → winner B 300ms (2 touched)"));
    }
  }
}

// A slow first leg (1.5 s) wins over the others asked after it: no working leg is marked dead.
TEST(LegSelRace, SlowLegsAreNotMarkedDead) {
  World w;
  w.make({{"A", 1500ms}, {"B", 1500ms}, {"C", 1500ms}});
  w.sel->start();
  w.run(5s);
  EXPECT_EQ(w.sel->activeTCP(), "A");
  for (const auto& t : {"B", "C"}) EXPECT_EQ(Access::leg(*w.sel, t).st, "unknown") << t;
  EXPECT_TRUE(w.said("[sel] race: winner A 1500ms (3 touched)"))
      << ::testing::PrintToString(w.lines());
}

TEST(LegSelRace, TheRememberedBestLegGoesFirstAndLegsOfASilentServerGoLast) {
  {
    World w;
    w.make({{"A", 80ms}, {"B", 90ms}});
    w.mem->last["k-home|B@1001"] = "good";
    w.sel->start();
    w.run(1s);
    EXPECT_EQ(asked(w), (std::vector<std::string>{"B@0"}));
  }
  {
    // A and B share a server; A is silent at the first step, so C is asked before B.
    World w;
    sim::PlanLeg a{"A", 80ms}, b{"B", 80ms}, c{"C", 3s};
    a.fate = b.fate = "tls|one.example";
    w.make({a, b, c}, false);
    w.set("A", Mode::kSilent);
    w.sel->start();
    w.run(10s);
    const auto calls = asked(w);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "A@0");
    EXPECT_EQ(calls[1], "C@800");
    EXPECT_EQ(calls[2], "B@1300");
  }
}

TEST(LegSelRace, AHardFailedLegIsRetriedOnceAndAnUnansweredOneGetsASecondAttempt) {
  {
    World w;
    w.make({{"A", 100ms}, {"B", 80ms}}, false);
    w.set("A", Mode::kRefused);
    w.set("B", Mode::kSilent);
    w.sel->start();
    w.run(3s);
    // A refuses at 50 ms: B starts at once, A is asked once more 0.5 s later.
    const auto calls = asked(w);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
              (std::vector<std::string>{"A@0", "B@50", "A@550"}));
  }
  {
    World w;
    w.make({{"A", 5s}, {"B", 80ms}}, false);
    w.set("B", Mode::kSilent);
    w.sel->start();
    w.run(6s);
    EXPECT_EQ(asked(w), (std::vector<std::string>{"A@0", "B@800", "A@4000", "B@4800"}));
    EXPECT_EQ(w.sel->activeTCP(), "A");
  }
}

TEST(LegSelRace, LocalRefusalsAreReAttemptedAndJudgeNoLeg) {
  World w;
  w.make({{"A", 80ms}, {"B", 80ms}}, false);
  w.set("A", Mode::kLocal);
  w.set("B", Mode::kLocal);
  auto v = w.verdict();
  w.sel->start();
  w.run(10s);
  // Four re-attempts each, after 0.3, 0.7, 1.5 and 2 s.
  EXPECT_EQ(asked(w), (std::vector<std::string>{"A@0", "B@0", "A@300", "B@300", "A@1000", "B@1000",
                                                "A@2500", "B@2500", "A@4500", "B@4500"}));
  EXPECT_TRUE(
      w.said("[sel] race: the device refused every leg's connection (network is "
             "unreachable; 2 tried, 4.5s) — no leg verified, nothing judged"))
      << ::testing::PrintToString(w.lines());
  for (const auto& t : {"A", "B"}) EXPECT_EQ(Access::leg(*w.sel, t).st, "unknown") << t;
  EXPECT_EQ(Access::phase(*w.sel), "noLeg");
  EXPECT_TRUE(v->done);
  EXPECT_NE(v->result.find("no leg of the pool answered (2 tried)"), std::string::npos)
      << v->result;
}

// A local error that clears up: the leg is asked again and wins, without a 15 s wait.
TEST(LegSelRace, ATransientLocalErrorDoesNotLoseAOneLegRace) {
  World w;
  w.make({{"A", 80ms}}, false);
  w.set("A", Mode::kLocal);
  w.at(100ms, [&] { w.set("A", Mode::kUp); });
  w.sel->start();
  w.run(2s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(asked(w), (std::vector<std::string>{"A@0", "A@300"}));
}

TEST(LegSelRace, ALostRaceBlocksWithTheLegsStagesAndTheReCheckRevivesALegThatCameBack) {
  World w;
  w.make({{"A", 100ms}, {"B", 80ms}});
  w.set("A", Mode::kRefused);
  w.set("B", Mode::kSilent);
  w.sel->start();
  w.run(21s);
  EXPECT_EQ(Access::phase(*w.sel), "noLeg");
  std::string lost;
  for (const auto& l : w.lines()) {
    if (l.rfind("[sel] race: no leg answered", 0) == 0) lost = l;
  }
  EXPECT_EQ(lost.rfind("[sel] race: no leg answered (2 tried, ", 0), 0u) << lost;
  EXPECT_NE(lost.find("local 0, hard 1, silent 1): A vless hard x2 "), std::string::npos) << lost;
  EXPECT_NE(lost.find("; B vless silent x"), std::string::npos) << lost;
  EXPECT_TRUE(w.said("[sel] NO LEG — refusing new connections, re-check in 15s"));
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "dead");
  EXPECT_EQ(Access::leg(*w.sel, "A").cause, "rst");
  EXPECT_EQ(Access::leg(*w.sel, "B").cause, "hello");
  EXPECT_EQ(w.lines("verdict").back(), "down A hello");

  // B comes back; the re-check 15 s after the block finds it.
  w.set("B", Mode::kUp);
  w.run(16s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_TRUE(w.said("[sel] race: A refused (connection refused) → winner B 80ms (2 touched)"))
      << ::testing::PrintToString(w.lines());
  EXPECT_EQ(w.lines("verdict").back(), "alive B");
}

TEST(LegSelRace, RequiredLegsBrokenByTheBuildBlockAtOnceWithTheStamp) {
  World w;
  sim::PlanLeg r{"R", 80ms};
  r.required = true;
  r.broken = true;
  w.make({r, {"A", 80ms}});
  // The mandate keeps only required legs in the balancers.
  auto plan = std::make_shared<config::xray::xrayLegPlan>(*w.plan);
  plan->balancers[0].members = {"R"};
  w.plan = plan;
  w.sel = std::static_pointer_cast<xrayLegSel>(newXrayLegSel(plan, w.deps()));
  auto v = w.verdict();
  w.run(1s);
  EXPECT_EQ(Access::phase(*w.sel), "requiredDown");
  EXPECT_TRUE(w.said(
      "[sel] REQUIRED leg R cannot be used (build: its settings cannot be used) — tunnel blocks"));
  EXPECT_EQ(w.lines("verdict").back(), "down required R build");
  EXPECT_NE(v->result.find("required leg R unavailable (build: its settings cannot be used)"),
            std::string::npos)
      << v->result;
}

TEST(LegSelReRace, ACancelledReRaceKeepsTheSteadyPinsAndAWonOneMoves) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  w.set("A", Mode::kClosed);
  w.set("B", Mode::kClosed);
  w.reRace("re-dial");
  w.run(10ms);
  EXPECT_EQ(Access::phase(*w.sel), "switching");  // dials wait briefly, then take the old pins
  w.run(5s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_TRUE(w.said("[sel] re-race: every probe was cancelled — nothing is judged"));
  EXPECT_EQ(w.lines("rerace").back(), "re-dial not won");

  w.set("A", Mode::kSilent);
  w.set("B", Mode::kUp);
  w.reRace("re-dial");
  w.run(5s);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_TRUE(w.said("[sel] same-config re-dial: carriers released, re-race → B"));
  EXPECT_EQ(w.lines("rerace").back(), "re-dial won");
}

// A connect verdict waiting on a race that an adopted configuration superseded gets the verdict
// of the race that replaced it, not the superseded one's.
TEST(LegSelVerdict, AVerdictFollowsTheRaceThatSupersededItsOwn) {
  World w;
  w.make({{"A", 80ms}, {"B", 90ms}});
  w.set("A", Mode::kSilent);
  w.set("B", Mode::kSilent);
  auto v = w.verdict(25s);
  w.run(1s);
  ASSERT_FALSE(v->done);
  w.set("B", Mode::kUp);
  w.sel->adopt(sim::planOf({{"A", 80ms}, {"B", 90ms}}), w.router);
  w.run(3s);
  ASSERT_TRUE(v->done);
  EXPECT_EQ(v->result, "ok");
  EXPECT_EQ(w.sel->activeTCP(), "B");
}

TEST(LegSelNetwork, ANetworkChangeForgetsCoolingMarksAndReChecksABlockedPool) {
  World w;
  w.make({{"A", 80ms}, {"B", 80ms}});
  w.mem->last["k-home|A@1000"] = "dead:rst";
  w.sel->start();
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "B");
  EXPECT_EQ(Access::leg(*w.sel, "A").cause, "memory");
  EXPECT_EQ(Access::leg(*w.sel, "A").why, "cooling on this network (rst)");

  w.netKey = "k-office";
  w.verdict();  // an entry that reads the network key
  w.run(1s);
  EXPECT_TRUE(w.said("[sel] network changed (k-ho → k-of) — re-checking now"));
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "unknown");
  // Right after a network change the supervisor's re-dials are not held.
  EXPECT_FALSE(w.sel->redialHold("B").first);

  // Blocked, a network change races the pool at once.
  w.set("A", Mode::kRefused);
  w.set("B", Mode::kRefused);
  w.reRace("re-dial");
  w.run(3s);
  ASSERT_EQ(Access::phase(*w.sel), "noLeg");
  const auto before = w.prober->calls.size();
  w.set("A", Mode::kUp);
  w.netKey = "k-cafe";
  w.verdict();
  w.run(1s);
  EXPECT_GT(w.prober->calls.size(), before);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.sel->activeTCP(), "A");
}

TEST(LegSelRedial, ReDialsWaitWhileARaceDecidesAndAfterTheLegMoved) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s start");
  w.run(1s);
  EXPECT_FALSE(w.sel->redialHold("A").first);  // nothing is being decided
  EXPECT_EQ(
      w.sel->redialHold("B"),
      (std::pair<bool, std::string>{true, "the leg selector moved from B to A after they began"}));
  w.set("A", Mode::kSilent);
  w.set("B", Mode::kSilent);
  w.reRace("re-dial");
  w.run(100ms);
  EXPECT_EQ(w.sel->redialHold("A"),
            (std::pair<bool, std::string>{
                true,
                "the leg selector is deciding about A (a race runs; 0s since the first hold, "
                "the re-dials go from A on)"}));
}

TEST(LegSelAdopt, AFreshConfigCarriesThePinsOfTheActiveLegOrRacesAgain) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  auto fresh = sim::planOf({{"A", 80ms}, {"B", 90ms}, {"C", 50ms}});
  auto r2 = std::make_shared<sim::Router>(w);
  w.sel->adopt(fresh, r2);
  w.run(1s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_EQ(r2->overrides["pool"], "A");
  bool carried = false;
  for (const auto& l : w.lines()) {
    if (l.rfind("[sel] fresh config adopted: 3 legs, pins carried (pool=A), servers ", 0) == 0)
      carried = true;
  }
  EXPECT_TRUE(carried) << ::testing::PrintToString(w.lines());

  // The pinned leg is gone from the next one: a race with the reason "adopt".
  auto without = sim::planOf({{"B", 90ms}, {"C", 50ms}});
  w.sel->adopt(without, r2);
  w.run(1s);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_EQ(w.sel->snapshot().RaceWhy, "adopt");
  bool raced = false;
  for (const auto& l : w.lines()) {
    if (l.rfind("[sel] fresh config adopted: 2 legs, the pinned leg is gone — race", 0) == 0)
      raced = true;
  }
  EXPECT_TRUE(raced) << ::testing::PrintToString(w.lines());
}

}  // namespace
}  // namespace config::legsel
