// Route steering without a leg selector: which member a degraded balancer is pinned to, and how
// pins are released by generation.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/config/xray/route_switch.h"

namespace config::xray {
namespace {

// Stands in for the core's balancer API with two maps keyed by balancer tag. Tests fill principal
// by hand to play the strategy's choice and read or edit overrides to see what the switch code
// wrote.
class ScriptedRouter final : public XrayBalancerRouter {
 public:
  util::Result<void> SetOverrideTarget(const std::string& b, const std::string& t) override {
    overrides[b] = t;
    return {};
  }
  util::Result<std::string> GetOverrideTarget(const std::string& b) const override {
    // A missing entry is a success with an empty string, so a balancer never pinned and one whose
    // pin was cleared to an empty target read the same to the caller.
    auto it = overrides.find(b);
    return it == overrides.end() ? std::string() : it->second;
  }
  util::Result<std::vector<std::string>> PrincipalTargets(const std::string& b) const override {
    auto it = principal.find(b);
    return it == principal.end() ? std::vector<std::string>{} : it->second;
  }
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::vector<std::string>> principal;
};

// Passing false for referenced makes a balancer that no routing rule selects, which the planner
// leaves alone with a reason instead of pinning.
xrayBalancer balancer(std::string tag, std::vector<std::string> selector, bool referenced = true) {
  xrayBalancer b;
  b.tag = std::move(tag);
  b.selector = std::move(selector);
  b.referenced = referenced;
  return b;
}

TEST(XrayRouteSwitchTest, PlanPinsOnlyAClearlyBetterAliveMember) {
  struct Case {
    const char* name;
    std::vector<xrayMember> members;
    std::vector<std::string> current;
    // Delay of the degraded route in ms. An alternative must be below half of it and also below
    // 1200: against 1000, 300 passes and 600 fails; against 3000, 1300 is under the half (1500)
    // but still fails the fixed limit.
    std::int64_t rtt;
    std::string pinned;  // empty: none
    std::string left;
  } cases[] = {
      {"900 and 300 against 1000: the 300",
       {{"a", true, 300, 0}, {"b", true, 900, 0}},
       {},
       1000,
       "a",
       ""},
      {"600 is not below half",
       {{"a", true, 600, 0}},
       {},
       1000,
       "",
       "p: best alternative a (600ms) is not clearly better"},
      {"below half but not below 1200",
       {{"a", true, 1300, 0}},
       {},
       3000,
       "",
       "p: best alternative a (1300ms) is not clearly better"},
      {"a delay of 0 is no measurement",
       {{"a", true, 0, 0}},
       {},
       1000,
       "",
       "p: best alternative a (0ms) is not clearly better"},
      {"the current pick is no alternative",
       {{"a", true, 100, 0}, {"b", true, 200, 0}},
       {"a"},
       1000,
       "b",
       ""},
      {"members without failures first",
       {{"a", true, 100, 2}, {"b", true, 300, 0}},
       {},
       1000,
       "b",
       ""},
      {"failed members when nothing else", {{"a", true, 100, 2}}, {}, 1000, "a", ""},
      {"dead members are no alternative",
       {{"a", false, 100, 0}},
       {},
       1000,
       "",
       "p: no ALIVE alternative it selects"},
      {"members it does not select",
       {{"z", true, 100, 0}},
       {},
       1000,
       "",
       "p: no ALIVE alternative it selects"},
  };
  for (const auto& c : cases) {
    auto plan =
        xrayPlanRouteSwitch({balancer("p", {"a", "b"})}, c.members, {{"p", c.current}}, c.rtt);
    // With a single balancer the plan holds either one pin or one reason for leaving it, and the
    // reason starts with the balancer's tag.
    if (c.pinned.empty()) {
      EXPECT_TRUE(plan.pins.empty()) << c.name;
      ASSERT_EQ(plan.left.size(), 1u) << c.name;
      EXPECT_EQ(plan.left[0], c.left) << c.name;
    } else {
      ASSERT_EQ(plan.pins.size(), 1u) << c.name;
      EXPECT_EQ(plan.pins[0].member, c.pinned) << c.name;
    }
  }
  // Member a at 1 ms would pass both limits, so the refusal can come only from the cleared
  // referenced flag.
  auto unused = xrayPlanRouteSwitch({balancer("u", {"a"}, false)}, {{"a", true, 1, 0}}, {}, 1000);
  EXPECT_EQ(unused.left, std::vector<std::string>{"u: no routing rule selects it"});
}

TEST(XrayRouteSwitchTest, CurrentPicks) {
  ScriptedRouter r;
  std::vector<xrayMember> members = {{"a", true, 100, 0}, {"b", true, 200, 0}, {"c", false, 0, 3}};
  auto b = balancer("p", {"a", "b", "c"});
  // With neither an override nor a principal target, the picks fall back to the selected members
  // that are alive, so the dead c is missing.
  EXPECT_EQ(xrayCurrentPicks(r, b, members), (std::vector<std::string>{"a", "b"}));
  r.principal["p"] = {"b"};
  EXPECT_EQ(xrayCurrentPicks(r, b, members), std::vector<std::string>{"b"});
  // An override outranks the principal target and is reported even though c is dead.
  r.overrides["p"] = "c";
  EXPECT_EQ(xrayCurrentPicks(r, b, members), std::vector<std::string>{"c"});
  EXPECT_TRUE(xrayCurrentPicks(r, balancer("q", {"a"}), members).empty()) << "one alive member";
}

TEST(XrayRouteSwitchTest, PinsLastAtMostFiveMinutesAndOlderReleasesAreNoOps) {
  util::ManualClock clock;
  std::vector<std::string> lines;
  // The log callback borrows lines, so lines has to outlive every call the state makes to it.
  auto state =
      std::make_shared<xraySwitchState>(clock, [&](const std::string& l) { lines.push_back(l); });
  auto router = std::make_shared<ScriptedRouter>();
  std::vector<xrayBalancer> bals = {balancer("p", {"a", "b"}), balancer("u", {"a"}, false)};
  std::vector<xrayMember> members = {{"b", true, 900, 0}, {"a", true, 300, 0}};
  router->principal["p"] = {"b"};  // what the balancer's strategy picks now

  // No members means no measurements to compare: nothing is pinned, and the only trace is the log
  // line.
  EXPECT_FALSE(state->maybeSwitch(router, bals, {}, 1000));
  EXPECT_EQ(lines.back(),
            "route degraded (1000ms) but the observatory has no verdict yet \u2014 staying (a full "
            "re-dial escalates if it dies)");

  // At 0 s p sits on b, and a at 300 ms is below half of 1000, so p is pinned until 300 s. The
  // unreferenced u does not block the switch; its reason is appended to the same log line.
  ASSERT_TRUE(state->maybeSwitch(router, bals, members, 1000));
  EXPECT_EQ(router->overrides["p"], "a");
  EXPECT_EQ(state->pinnedMembers(), std::vector<std::string>{"a"});
  EXPECT_EQ(
      lines.back(),
      "route severely degraded (1000ms) \u2192 SEAMLESS switch: new connections pinned p -> a "
      "(300ms) for 300s, tunnel + open connections untouched; left on their own strategy: u: "
      "no routing rule selects it");

  // The pinned member is a current pick now: a second degradation finds no better one.
  clock.advance(std::chrono::seconds(100));
  // The override makes a the current pick, which leaves only b at 900 ms, not below 500.
  EXPECT_FALSE(state->maybeSwitch(router, bals, members, 1000));
  EXPECT_EQ(router->overrides["p"], "a");

  // A newer switch: the first pin's release (at 300 s) must not clear the newer one.
  router->overrides.clear();
  // The strategy now sits on a while b measures 100 ms, so the next switch must choose b. That pin
  // starts at 100 s and runs until 400 s.
  router->principal["p"] = {"a"};
  members = {{"b", true, 100, 0}, {"a", true, 300, 0}};
  ASSERT_TRUE(state->maybeSwitch(router, bals, members, 1000));
  EXPECT_EQ(router->overrides["p"], "b");
  // The clock reaches 350 s and passes the first pin's release at 300 s, which belongs to an older
  // generation and must leave b in place.
  clock.advance(std::chrono::seconds(250));
  EXPECT_EQ(router->overrides["p"], "b");
  EXPECT_EQ(state->pinnedMembers(), std::vector<std::string>{"b"});
  // At 400 s the second pin's own release is due, and the override reads empty again.
  clock.advance(std::chrono::seconds(50));
  EXPECT_EQ(router->overrides["p"], "");
  EXPECT_TRUE(state->pinnedMembers().empty());
  EXPECT_EQ(lines.back(),
            "route pin on b released \u2014 the balancer's own strategy decides again");

  // A reset forgets the pin; its release later does nothing.
  ASSERT_TRUE(state->maybeSwitch(router, bals, members, 1000));
  state->reset();
  // A foreign value makes a late write visible: had the release still acted at 300 s, it would
  // have replaced this text.
  router->overrides["p"] = "mine";
  clock.advance(std::chrono::seconds(301));
  EXPECT_EQ(router->overrides["p"], "mine");
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace config::xray
