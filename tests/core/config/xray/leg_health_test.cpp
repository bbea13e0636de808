// The transport's leg health: failures before a first byte become one dead-leg signal, and the plan
// that moves balancers away from a dead leg when no selector does.
#include <gtest/gtest.h>

#include "core/config/xray/leg_health.h"

namespace config::xray {
namespace {

using std::chrono::seconds;

// Failures are counted at 0, 6 and 12 s, and the third declares the leg dead. The one at 2 s is
// folded into the first. The 5 s window runs from the last counted failure: measured from the one
// at 2 s, the failure at 6 s would be dropped too and the streak would reach only two.
TEST(XrayLegHealthTest, StreaksBecomeOneDeadSignal) {
  util::ManualClock clock;
  xrayLegHealth h(clock);
  EXPECT_FALSE(h.recordAt("a", "x:1", "i/o timeout"));
  clock.advance(seconds(2));
  EXPECT_FALSE(h.recordAt("a", "x:2", "i/o timeout")) << "within 5 s: the same event";
  clock.advance(seconds(4));
  EXPECT_FALSE(h.recordAt("a", "x:3", "i/o timeout"));
  EXPECT_TRUE(h.suspects().empty());
  clock.advance(seconds(6));
  auto dead = h.recordAt("a", "x:4", "eof");
  ASSERT_TRUE(dead);
  EXPECT_EQ(*dead, "3 connections in a row died before their first byte, last: eof");
  EXPECT_EQ(h.suspects(), std::vector<std::string>{"a"});
  h.noteAnswered("a");
  EXPECT_TRUE(h.suspects().empty());
  // The bound is inclusive: an answer at this very instant counts as since now.
  EXPECT_TRUE(h.answeredSince("a", clock.now()));

  // A streak older than 30 s starts again.
  for (int i = 0; i < 2; ++i) {
    // Failures fall at 0 and 20 s and the next at 40 s. By then the streak is past 30 s, so the
    // third failure does not complete it.
    EXPECT_FALSE(h.recordAt("b", "x:1", "eof"));
    clock.advance(seconds(20));
  }
  EXPECT_FALSE(h.recordAt("b", "x:1", "eof")) << "the first failure is 40 s old";

  // A refused or forbidden dial declares the leg dead on the first failure. The match needs the
  // dial error's form: the same words in a remote error still count as one ordinary failure.
  struct Case {
    const char* error;
    const char* dead;  // null: not at once
  } refusals[] = {
      {"dial tcp 10.0.0.1:443: connect: connection refused",
       "its server refused the connection (the leg's own server; the destination does not "
       "matter), last: dial tcp 10.0.0.1:443: connect: connection refused"},
      {"dial tcp 10.0.0.1:443: connect: operation not permitted",
       "the device refused the leg's own connection (operation not permitted: a firewall rule "
       "here; the destination does not matter), last: dial tcp 10.0.0.1:443: connect: operation "
       "not permitted"},
      {"remote error: connection refused by the peer", nullptr},
      {"connection reset by peer", nullptr},
  };
  for (const auto& c : refusals) {
    // A new tracker for each case keeps failures of earlier cases out of the streak for leg c.
    xrayLegHealth fresh(clock);
    auto r = fresh.recordAt("c", "x:1", c.error);
    if (c.dead) {
      ASSERT_TRUE(r) << c.error;
      EXPECT_EQ(*r, c.dead);
    } else {
      EXPECT_FALSE(r) << c.error;
    }
  }
  // Windows reports a refused connection by number, so 10061 has to map to the same kind.
  EXPECT_EQ(xrayLegRefusalKind("x: connectex: winapi error #10061"), "refused");
}

TEST(XrayLegHealthTest, DeadLegFailoverPlan) {
  // An unreferenced balancer is one that no rule uses; the default suits most of the cases.
  auto bal = [](std::string tag, std::vector<std::string> sel, bool referenced = true) {
    xrayBalancer b;
    b.tag = std::move(tag);
    b.selector = std::move(sel);
    b.referenced = referenced;
    return b;
  };
  std::vector<xrayMember> members = {{"b", true, 100, 0}, {"c", true, 200, 0}, {"a", true, 300, 0}};
  // Leg a is dead and c is ruled out by the last argument, although its member entry looks usable.
  // So p, now on a, is pinned to b, while q has only c left and gets no pin. r already runs on b.
  // u is unreferenced and v never selects a, so neither is pinned or reported.
  auto plan = xrayPlanDeadLegFailover(
      "a",
      {bal("p", {"a", "b", "c"}), bal("q", {"a", "c"}), bal("r", {"a", "b"}), bal("s", {"a"}),
       bal("u", {"a", "b"}, false), bal("v", {"b"})},
      members, {{"p", {"a"}}, {"q", {}}, {"r", {"b"}}}, {"c"});
  ASSERT_EQ(plan.pins.size(), 1u);
  EXPECT_EQ(plan.pins[0], (xrayRoutePin{"p", "b", 100}));
  EXPECT_EQ(plan.left, (std::vector<std::string>{"q: no ALIVE alternative it selects",
                                                 "r: already routes elsewhere",
                                                 "s: no ALIVE alternative it selects"}));
}

}  // namespace
}  // namespace config::xray
