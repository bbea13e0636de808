// The UDP stage on the simulator: a UDP-only balancer pinned to the first member that answers UDP,
// parked on the blackhole when none does, the UDP dial that waits for it, the re-check while
// parked, and a UDP suspect that moves UDP.
#include <gtest/gtest.h>

#include "core/platerrors/platerrors.h"
#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;
using Access = selTestAccess;

TEST(LegSelStage, OnlyTheMemberThatAnswersUDPCarriesIt) {
  World w;
  w.make({{"A", 80ms}, {"B", 150ms}}, true, true);
  w.legs["A"].udp = Mode::kSilent;  // TCP works, UDP does not
  auto verdict = w.sel->udpVerdict();
  w.sel->start();
  w.run(1ms);
  auto u = w.dial(true);
  w.run(10s);
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_EQ(w.router->overrides["udp"], "B");
  EXPECT_EQ(w.sel->snapshot().ActiveUDP, "B");
  EXPECT_TRUE(w.said("[sel] udp → B")) << ::testing::PrintToString(w.lines());
  EXPECT_EQ(w.lines("udp"), (std::vector<std::string>{"B"}));
  ASSERT_TRUE(verdict->fired());
  // The UDP dial waited for the stage: the race (80 ms) and B's answer (150 ms).
  EXPECT_EQ(u->result, "ok");
  EXPECT_EQ(u->end, 230ms);
}

TEST(LegSelStage, NoUDPAnswerParksUDPOnTheBlackholeAndARecheckAsksAgain) {
  World w;
  w.make({{"A", 80ms}, {"B", 80ms}}, true, true);
  w.legs["A"].udp = Mode::kSilent;
  w.legs["B"].udp = Mode::kSilent;
  auto verdict = w.sel->udpVerdict();
  w.sel->start();
  w.run(1ms);
  auto u = w.dial(true);
  w.run(7s);
  EXPECT_EQ(w.router->overrides["udp"], "qv-hole");
  EXPECT_TRUE(w.said("[sel] udp → qv-hole (no leg of the pool carries UDP now)"));
  EXPECT_EQ(w.lines("udp"), (std::vector<std::string>{"qv-hole"}));  // the transport is told
  ASSERT_TRUE(verdict->fired());
  // The dial waited at most 6.5 s from the stage's start, then went (to the blackhole).
  EXPECT_EQ(u->result, "ok");
  EXPECT_LE(u->end, 6580ms);
  // A second verdict reader gets the same answer at once.
  auto again = w.sel->udpVerdict();
  ASSERT_TRUE(again->fired());

  // UDP comes back on B; the re-check a minute later, with someone using the tunnel, finds it.
  w.legs["B"].udp = Mode::kUp;
  for (int i = 0; i < 6; ++i) {
    w.dial();
    w.run(10s);
  }
  EXPECT_TRUE(w.said("[sel] UDP re-check: udp in 1m0s — asking its legs again"))
      << ::testing::PrintToString(w.lines());
  EXPECT_EQ(w.router->overrides["udp"], "B");
  EXPECT_TRUE(w.said("[sel] udp → B (UDP re-check)"));
}

TEST(LegSelStage, AUDPSuspectThatDoesNotAnswerMovesUDP) {
  World w;
  w.make({{"A", 80ms}, {"B", 90ms}}, true, true);
  w.sel->start();
  w.run(1s);
  ASSERT_EQ(w.router->overrides["udp"], "A");
  // A UDP signal against another leg, or answered by the confirm, keeps UDP where it is.
  w.sel->onSuspect("B", "udp", "DNS answers stopped", TimePoint{});
  w.sel->onSuspect("A", "udp", "DNS answers stopped", TimePoint{});
  w.run(1s);
  EXPECT_TRUE(w.said("[sel] A answered its UDP confirm (80ms) — UDP stays on it, hold-off 10s"))
      << ::testing::PrintToString(w.lines());
  w.run(10s);
  w.legs["A"].udp = Mode::kSilent;
  w.sel->onSuspect("A", "udp", "DNS answers stopped", TimePoint{});
  w.run(10s);
  EXPECT_TRUE(w.said("[sel] A SUSPECT for UDP (DNS answers stopped) — confirm"));
  EXPECT_TRUE(
      w.said("[sel] A carries no UDP now (no reply from the probe target in time) — moving UDP"));
  EXPECT_EQ(w.router->overrides["udp"], "B");
  EXPECT_TRUE(w.said("[sel] udp → B (UDP evidence)"));
  EXPECT_EQ(w.sel->activeTCP(), "A");  // TCP stays
}

}  // namespace
}  // namespace config::legsel
