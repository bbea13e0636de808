// The selector's core on the simulator: a race that pins the first answering leg, the gate and
// its waiters, blocking and the demand gate, verdicts, closing, serialization and publication.
#include <gtest/gtest.h>

#include "core/platerrors/platerrors.h"
#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;
using Access = selTestAccess;

TEST(LegSelRace, PinsTheFirstLegOfTheOrderThatAnswersAndReleasesWaitingDials) {
  World w;
  w.script("legs A(80ms) B(150ms) C(60ms); t=0s A=silent; t=0s B=refused; t=0s start; t=0s dial");
  w.run(30s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.sel->activeTCP(), "C");
  EXPECT_EQ(w.router->overrides["pool"], "C");
  // A stays silent; B, asked after the 0.8 s head delay, refuses at once; C, asked at the next
  // step 0.5 s later, answers.
  ASSERT_EQ(w.dials.size(), 1u);
  EXPECT_EQ(w.dials[0]->result, "ok");
  EXPECT_GE(w.dials[0]->end, 1300ms);
  EXPECT_LT(w.dials[0]->end, 1500ms);
  EXPECT_TRUE(
      w.said("[sel] race: B refused (connection refused), A silent → winner C 60ms (3 touched)"))
      << ::testing::PrintToString(w.lines());
  auto snap = w.sel->snapshot();
  EXPECT_EQ(snap.Phase, "steady");
  EXPECT_EQ(snap.ActiveUDP, "C");
  ASSERT_EQ(snap.Legs.size(), 3u);
  EXPECT_EQ(snap.Legs[0].Race, "silent");
  EXPECT_EQ(snap.Legs[0].St, "dead");
  EXPECT_EQ(snap.Legs[0].Why, "hello");
  EXPECT_EQ(snap.Legs[1].Race, "refused");
  EXPECT_EQ(snap.Legs[2].Race, "won");
  EXPECT_EQ(snap.Legs[2].RttMs, 60);
  EXPECT_EQ(snap.Dead, (std::vector<std::string>{"A:hello", "B:rst"}));
  // Dead marks reach the memory only once another leg proved the network works.
  EXPECT_EQ(w.mem->last["k-home|A@1000"], "dead:hello");
  // Without bulk checks a light pass is the whole verdict.
  EXPECT_EQ(w.mem->last["k-home|C@1002"], "good");
  // An alive verdict that follows no down verdict says nothing.
  EXPECT_TRUE(w.lines("verdict").empty());
}

TEST(LegSelRace, TheMemoryOrderGoesFirstAndTheUDPVerdictFollowsThePin) {
  World w;
  w.make({{"A", 80ms}, {"B", 90ms}});
  w.mem->last["k-home|B@1001"] = "good";
  auto udp = w.sel->udpVerdict();
  w.sel->start();
  w.run(1s);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  ASSERT_TRUE(udp->fired());
  EXPECT_EQ(w.lines("udp"), (std::vector<std::string>{"B"}));
  // Asked once it is known, the verdict comes at once.
  auto again = w.sel->udpVerdict();
  EXPECT_TRUE(again->fired());
}

TEST(LegSelRace, UDPIsRefusedWhenThePolicyBlocksItOrNoPinnedLegCarriesIt) {
  for (bool block : {true, false}) {
    World w;
    w.policy.blockUDP = block;
    w.make({{"A", 80ms, false, false, /*udp=*/block}});
    std::optional<util::Error> got;
    auto ch = w.sel->udpVerdict();
    auto task = [&]() -> util::Task<void> { got = co_await ch->wait(); };
    boost::asio::co_spawn(w.io, task(), boost::asio::detached);
    w.sel->start();
    w.run(1s);
    ASSERT_TRUE(got.has_value()) << block;
    auto pe = platerrors::ToPlatformError(*got);
    EXPECT_EQ(pe->Code, platerrors::ProxyServerUDPUnsupported);
  }
}

TEST(LegSelGate, BlockedSelectorsRefuseAndTheDemandGateRevivesALegThatCameBack) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s A=refused; t=0s B=refused; t=0s start");
  w.run(2s);
  EXPECT_EQ(Access::phase(*w.sel), "noLeg");
  EXPECT_TRUE(w.sel->blocked());
  EXPECT_TRUE(w.said("[sel] NO LEG — refusing new connections"));
  EXPECT_EQ(w.lines("verdict").back(), "down A rst");

  auto udp = w.dial(true);
  auto bg = w.dial(false, true);
  w.run(10ms);
  EXPECT_EQ(udp->result, kSelNoLeg);
  EXPECT_EQ(bg->result, kSelNoLeg);

  // A user dial asks the last leg again; it still refuses, so the dial fails.
  w.run(10s);
  auto d1 = w.dial();
  w.run(3s);
  EXPECT_EQ(d1->result, kSelNoLeg);
  // Asked less than 5 s ago: the next dial fails at once without a probe.
  const auto probesBefore = w.prober->calls.size();
  auto d2 = w.dial();
  w.run(10ms);
  EXPECT_EQ(d2->result, kSelNoLeg);
  EXPECT_EQ(w.prober->calls.size(), probesBefore);

  // The re-check 15 s after the block still finds nothing; then the leg is back and the next user
  // dial's probe revives it before the next re-check is due.
  w.run(8s);
  w.set("A", Mode::kUp);
  w.run(6s);
  auto d3 = w.dial();
  w.run(3s);
  EXPECT_EQ(d3->result, "ok");
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(w.router->overrides["pool"], "A");
  EXPECT_TRUE(w.said("[sel] revived A (demand)"));
  EXPECT_EQ(w.lines("verdict").back(), "alive A");
}

TEST(LegSelGate, ADialDuringPendingPinApplicationsPassesOnlyAfterThem) {
  World w;
  w.make({{"A", 80ms}});
  w.sel->start();
  w.run(1s);
  std::vector<std::string> order;
  Access::holdQueue(*w.sel);
  w.sel->entry(0, xrayLegSel::Leave::kAsync,
               [&](selEnv&) { Access::queuePin(*w.sel, [&] { order.push_back("pin applied"); }); });
  auto d = w.dial();
  w.run(10ms);
  EXPECT_FALSE(d->done);  // the dial waits behind the pin
  EXPECT_EQ(Access::waiters(*w.sel), 1u);
  Access::runQueue(*w.sel);
  order.push_back("queue ran");
  w.run(10ms);
  EXPECT_EQ(d->result, "ok");
  EXPECT_EQ(order, (std::vector<std::string>{"pin applied", "queue ran"}));
  EXPECT_LT(d->end - d->start, 100ms);  // released by the queue, not by the 2.5 s time-out
}

TEST(LegSelGate, ARequiredLegThatIsDownBlocksWithItsOwnWords) {
  World w;
  w.script("legs A(80ms) R(90ms!); t=0s R=silent; t=0s start; t=1s dial");
  auto v = w.verdict(30s);
  w.run(25s);
  EXPECT_EQ(Access::phase(*w.sel), "requiredDown");
  EXPECT_TRUE(w.sel->requiredDown());
  EXPECT_EQ(w.sel->requiredTags(), (std::vector<std::string>{"R"}));
  // Only the required leg is raced.
  for (const auto& [t, tag] : w.prober->calls) EXPECT_EQ(tag, "R");
  ASSERT_TRUE(v->done);
  EXPECT_EQ(v->result, "(ERR_REQUIRED_ROUTE_UNAVAILABLE) required leg R unavailable (hello)");
  EXPECT_EQ(w.dials[0]->result, kSelRequiredDown);
  // Published as a required failure only once a demand probe failed and 20 s passed.
  EXPECT_EQ(w.lines("verdict").back(), "down R hello");
  auto d = w.dial();
  w.run(10s);
  EXPECT_EQ(d->result, kSelRequiredDown);
  EXPECT_EQ(w.lines("verdict").back(), "down required R hello");
}

TEST(LegSelVerdict, SuccessFailureRetryAndTimeOut) {
  // A success answers at once the next time.
  {
    World w;
    w.make({{"A", 80ms}});
    auto v1 = w.verdict();
    w.run(1s);
    EXPECT_EQ(v1->result, "ok");
    auto v2 = w.verdict();
    w.run(1ms);
    EXPECT_EQ(v2->result, "ok");
    EXPECT_EQ(w.prober->calls.size(), 1u);
  }
  // A failure is reported once; the next call starts a "connect retry" race.
  {
    World w;
    w.script("legs A(80ms); t=0s A=refused");
    auto v1 = w.verdict();
    w.run(1s);
    EXPECT_EQ(v1->result,
              "(ERR_PROXY_SERVER_UNREACHABLE) no leg of the pool answered (1 tried): "
              "(ERR_INTERNAL_ERROR) connection refused");
    w.set("A", Mode::kUp);
    auto v2 = w.verdict();
    w.run(1s);
    EXPECT_EQ(v2->result, "ok");
    EXPECT_EQ(Access::phase(*w.sel), "steady");
    EXPECT_EQ(w.sel->snapshot().RaceWhy, "connect retry");
  }
  // A caller's time-out names the time and how many legs were asked.
  {
    World w;
    w.script("legs A(80ms) B(80ms); t=0s A=silent; t=0s B=silent");
    auto v = w.verdict(2s);
    w.run(3s);
    EXPECT_EQ(
        v->result,
        "(ERR_PROXY_SERVER_UNREACHABLE) no leg of the pool answered within 2s (2 tried so far)");
  }
}

TEST(LegSelClose, ClosingDuringTheRaceReleasesEveryoneWithTheClosedError) {
  World w;
  w.script("legs A(80ms) B(80ms); t=0s A=silent; t=0s B=silent; t=0s start; t=1s dial; t=1s udp");
  auto v = w.verdict();
  auto udpCh = w.sel->udpVerdict();
  w.run(2s);
  legSelRegister(w.sel, 1);
  EXPECT_EQ(legSelRegistered(), 1);
  w.sel->close("user stopped");
  w.run(10ms);
  EXPECT_EQ(v->result, kSelClosed);
  for (const auto& d : w.dials) EXPECT_EQ(d->result, kSelClosed);
  EXPECT_TRUE(udpCh->fired());
  EXPECT_EQ(Access::waiters(*w.sel), 0u);
  EXPECT_EQ(Access::probes(*w.sel), 0u);
  EXPECT_EQ(Access::timers(*w.sel), 0u);
  EXPECT_TRUE(w.said("[sel] closed: user stopped"));
  EXPECT_EQ(legSelRegistered(), 0);
  // Every later call gets the closed error.
  auto late = w.dial();
  auto lateV = w.verdict();
  w.run(10ms);
  EXPECT_EQ(late->result, kSelClosed);
  EXPECT_EQ(lateV->result, kSelClosed);
  w.sel->close("twice");
  w.run(10ms);
  EXPECT_FALSE(w.said("closed: twice"));
}

TEST(LegSelClose, AMovedEpochClosesTheSelectorAtItsNextEntry) {
  World w;
  w.make({{"A", 80ms}});
  w.sel->start();
  w.run(1s);
  w.epochNow = 2;
  auto d = w.dial();
  w.run(10ms);
  EXPECT_EQ(d->result, kSelClosed);
  EXPECT_TRUE(w.said("[sel] closed: the connection epoch moved"));
}

TEST(LegSelRegistry, StaleEpochsCloseAndASelectorRegistersOnce) {
  World a, b;
  a.make({{"A", 80ms}});
  b.make({{"B", 80ms}});
  legSelRegister(a.sel, 1);
  legSelRegister(a.sel, 1);
  legSelRegister(b.sel, 2);
  EXPECT_EQ(legSelRegistered(), 2);
  legSelCloseStale(2);
  a.run(10ms);
  EXPECT_TRUE(Access::closed(*a.sel));
  EXPECT_FALSE(Access::closed(*b.sel));
  legSelCloseAll("vpn stopped");
  b.run(10ms);
  EXPECT_EQ(legSelRegistered(), 0);
  EXPECT_TRUE(Access::closed(*b.sel));
}

TEST(LegSelProbe, ATimedOutProbeFinishesSilentAndItsLateResultIsIgnored) {
  World w;
  w.script("legs A(80ms) B(80ms); t=0s A=silent; t=0s start");
  w.run(10s);
  const selLeg a = Access::leg(*w.sel, "A");
  EXPECT_EQ(a.st, "dead");
  EXPECT_EQ(a.why, "silent in the race");
  EXPECT_EQ(a.seq, 1);
  EXPECT_EQ(w.sel->activeTCP(), "B");
}

TEST(LegSelNetwork, NoRouteIsSaidOnceAndLocalFailuresJudgeNoLeg) {
  World w;
  w.netKey = "";
  w.script("legs A(80ms) B(80ms); t=0s A=local; t=0s B=local; t=0s start; t=3s A=up");
  w.run(2s);
  EXPECT_TRUE(Access::noRoute(*w.sel));
  EXPECT_EQ(w.sel->snapshot().Offline, true);
  w.run(5s);
  // A's local failures were retried, not judged: A wins once the device has its network back.
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "good");
  int said = 0;
  for (const auto& l : w.lines()) {
    if (l.find("the device has no route") != std::string::npos) said++;
  }
  EXPECT_EQ(said, 1) << ::testing::PrintToString(w.lines());
}

TEST(LegSelEnter, ASleepOfTheDeviceVoidsEarlierStallEvidence) {
  World w;
  w.make({{"A", 80ms}});
  w.sel->start();
  w.run(1s);
  EXPECT_EQ(Access::stallVoid(*w.sel), TimePoint{});
  w.clock.suspend(500ms);  // not a sleep worth the name
  w.dial();
  w.run(1s);
  EXPECT_EQ(Access::stallVoid(*w.sel), TimePoint{});
  w.clock.suspend(5s);
  const TimePoint at = w.clock.now();
  w.dial();
  w.run(1s);
  EXPECT_EQ(Access::stallVoid(*w.sel), at);
}

TEST(LegSelEnter, AFaultDropsOnlyItsOwnEffectsAndClosesTheSelector) {
  World w;
  w.make({{"A", 80ms}});
  std::vector<std::string> ran;
  // A decision queues an effect; the next one faults after queuing its own.
  EXPECT_TRUE(w.sel->entry(0, xrayLegSel::Leave::kAsync, [&](selEnv&) {
    Access::queue(*w.sel, [&] { ran.push_back("earlier"); });
  }));
  EXPECT_FALSE(w.sel->entry(0, xrayLegSel::Leave::kAsync, [&](selEnv&) {
    Access::queue(*w.sel, [&] { ran.push_back("faulting"); });
    throw std::runtime_error("boom");
  }));
  w.run(10ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"earlier"}));
  EXPECT_TRUE(Access::closed(*w.sel));
  // An effect that faults does not stop the ones after it.
  World w2;
  w2.make({{"A", 80ms}});
  w2.sel->entry(0, xrayLegSel::Leave::kAsync, [&](selEnv&) {
    Access::queue(*w2.sel, [] { throw std::runtime_error("effect boom"); });
    Access::queue(*w2.sel, [&] { ran.push_back("after"); });
  });
  w2.run(10ms);
  EXPECT_EQ(ran.back(), "after");
  EXPECT_FALSE(Access::closed(*w2.sel));
}

TEST(LegSelPins, AFailingRouterIsLoggedAndTheRouteCheckCountsTheMismatch) {
  World w;
  w.router->failing = true;
  w.make({{"A", 80ms}, {"B", 60ms}});
  w.set("A", Mode::kRefused);
  w.sel->start();
  w.run(2s);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_TRUE(w.said("[sel] pin pool → B failed: the router is gone"));
  // The router still picks its first member: every check disagrees with the pin.
  EXPECT_TRUE(w.said("[sel] route check: tcp:443 → A, pinned B"));
  EXPECT_EQ(w.sel->snapshot().Mismatch, 4);
  // The selector keeps the pin it wants and applies it again at its next decision.
  EXPECT_EQ(Access::pins(*w.sel)["pool"], "B");
  EXPECT_TRUE(w.router->overrides["pool"].empty());
  w.router->failing = false;
  w.dial();
  w.run(1s);
  EXPECT_EQ(w.router->overrides["pool"], "B");
}

TEST(LegSelPins, WithRequiredLegsARouteOutsideThemFailsClosed) {
  World w;
  w.router->failing = true;  // the engine keeps routing by its own pick: the first member A
  w.make({{"A", 80ms}, {"R", 80ms, /*required=*/true}});
  auto v = w.verdict();
  w.run(2s);
  EXPECT_TRUE(w.said("[sel] route check: tcp:443 → A, which is not a required leg — BUG"));
  EXPECT_EQ(Access::phase(*w.sel), "requiredDown");
  auto d = w.dial();
  w.run(10ms);
  EXPECT_EQ(d->result, kSelRequiredDown);
  EXPECT_EQ(w.lines("verdict").back(), "down R route check");
}

TEST(LegSelPins, TheSeventeenthJobDropsTheOldestAndKeepsItsNews) {
  legPinsResetForTest();
  boost::asio::io_context io;
  for (int i = 0; i < 17; i++) {
    legPinsJob j;
    j.epoch = 7;
    j.died = i == 0;
    j.snap.ActiveTCP = "leg" + std::to_string(i);
    if (i == 0) {
      j.snap.Report = true;
      j.snap.Decision = "race winner";
    }
    legPinsPublish(std::move(j), io.get_executor());
  }
  auto pending = legPinsPending();
  ASSERT_EQ(pending.size(), 16u);
  EXPECT_EQ(pending.front().snap.ActiveTCP, "leg1");
  EXPECT_TRUE(pending.back().died);
  EXPECT_EQ(pending.back().snap.Decision, "race winner");
  std::vector<std::string> applied;
  legPinsSetApplier([&](const legPinsJob& j) { applied.push_back(j.snap.ActiveTCP); });
  io.run();
  EXPECT_EQ(applied.size(), 16u);
  EXPECT_TRUE(legPinsPending().empty());
  legPinsResetForTest();
}

TEST(LegSelPlan, LoadingSkipsBlankAndHoleTagsAndCarriesRecordsByLegId) {
  World w;
  auto plan = sim::planOf({{"A", 80ms}, {"B", 80ms}, {"C", 80ms, false, true}});
  plan->legs[1].tag = "qv-hole";
  w.legs["A"] = {};
  w.plan = plan;
  w.sel = std::static_pointer_cast<xrayLegSel>(newXrayLegSel(plan, w.deps()));
  EXPECT_EQ(Access::served(*w.sel), (std::vector<std::string>{"A", "C"}));
  const selLeg c = Access::leg(*w.sel, "C");
  EXPECT_EQ(c.st, "broken");
  EXPECT_EQ(c.cause, "build");
  EXPECT_EQ(c.why, "its settings cannot be used");
  w.sel->start();
  w.run(1s);
  EXPECT_EQ(w.sel->activeTCP(), "A");
  // A fresh configuration: A keeps its record under a new tag (same id), C is no longer broken.
  auto fresh = sim::planOf({{"A2", 80ms}, {"C", 80ms}});
  fresh->legs[0].id = "A@1000";
  fresh->legs[1].id = "C@1002";
  w.legs["A2"] = {};
  w.legs["C"] = {};
  w.plan = fresh;
  w.sel->adopt(fresh, w.router);
  w.run(1s);
  const selLeg a2 = Access::leg(*w.sel, "A2");
  EXPECT_EQ(a2.seq, 1);  // the earlier probe: the pins were carried, no race ran
  EXPECT_GT(a2.scoreMs, 0);
  EXPECT_EQ(Access::leg(*w.sel, "C").st, "unknown");
  EXPECT_EQ(w.sel->activeTCP(), "A2");
  EXPECT_EQ(w.router->overrides["pool"], "A2");
}

TEST(LegSelRTT, BadRTTIsTheLargerOf900msAndThreeTimesTheReference) {
  World w;
  w.make({{"A", 80ms}, {"B", 400ms}});
  EXPECT_EQ(w.sel->badRTT(""), 900);
  w.set("A", Mode::kRefused);
  w.sel->start();
  w.run(2s);
  EXPECT_EQ(w.sel->badRTT(""), 1200);
  EXPECT_EQ(w.sel->badRTT("A"), 900);
}

}  // namespace
}  // namespace config::legsel
