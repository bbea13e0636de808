// The router: rules in order, balancers picking their override target, then their strategy from
// the observatory's members, then their fallbackTag; principal targets; placeholder picks by
// port; and domainStrategy resolving names through the engine's DNS client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engines/xray/observatory.h"
#include "engines/xray/router.h"
#include "test_support.h"

namespace engines::xray {
namespace {

// Answers every name with one fixed address and counts the questions.
class FixedResolver final : public net::Resolver {
 public:
  explicit FixedResolver(std::string ip) : ip_(std::move(ip)) {}
  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(util::Context,
                                                                          std::string) override {
    // Counted before the answer is made, so a test can tell "no lookup" (0) from "looked up once"
    // (1) whatever the router does with the address.
    ++calls;
    // The name asked for is ignored. `make_address` throws on text that is not an IP address, so
    // the constructor must be given a valid literal.
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address(ip_)};
  }
  std::atomic<int> calls{0};

 private:
  std::string ip_;
};

// Throws with the parser's own text when a config is refused. The test then fails with that reason
// instead of dereferencing an empty result. For configs that must be refused, call `loadConfig`
// directly.
Config load(const std::string& json) {
  auto c = loadConfig(json);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

// Keeps the outbounds in config order. The router is built from this list, and the candidate lists
// expected below follow the same order.
std::vector<std::string> tagsOf(const Config& c) {
  std::vector<std::string> out;
  for (const auto& o : c.outbounds) out.push_back(o.tag);
  return out;
}

const char* kPool = R"({"outbounds":[
    {"tag":"direct","protocol":"freedom"},
    {"tag":"leg-a","protocol":"freedom"},{"tag":"leg-b","protocol":"freedom"},{"tag":"leg-c","protocol":"freedom"},
    {"tag":"other","protocol":"freedom"},{"tag":"hole","protocol":"blackhole"}],
  "routing":{"rules":[
    {"domain":["domain:blocked.example"],"outboundTag":"hole"},
    {"network":"udp","port":"53","outboundTag":"direct"},
    {"ip":["10.0.0.0/8"],"outboundTag":"other"},
    {"network":"tcp","port":"443","balancerTag":"ping"},
    {"network":"tcp","port":"8000-8999","balancerTag":"rr"},
    {"network":"tcp","port":"9000","balancerTag":"load"}],
   "balancers":[
    {"tag":"ping","selector":["leg-"],"strategy":{"type":"leastPing"},"fallbackTag":"direct"},
    {"tag":"rr","selector":["leg-a","leg-b"],"strategy":{"type":"roundRobin"}},
    {"tag":"load","selector":["leg-"],"strategy":{"type":"leastLoad","settings":{"expected":2}},"fallbackTag":"hole"}]}})";

net::Destination to(const char* hostPort, net::Network n = net::Network::kTcp) {
  return testing_support::dest(hostPort, n);
}

TEST(XrayRouterTest, RulesInOrderThenBalancersOverrideStrategyFallback) {
  auto c = load(kPool);
  Router r(c.routing, tagsOf(c), nullptr, 1);
  // leg-c is down but carries a delay of 0, the lowest number of the three. A strategy that
  // compared delays without checking the alive flag would choose it, and the port 443 cases would
  // fail.
  std::vector<ObservatoryMember> members = {
      {"leg-a", true, 300, 0}, {"leg-b", true, 120, 0}, {"leg-c", false, 0, 3}};
  // Captured by reference, so the later change to `members` reaches the router without setting the
  // source again. The vector must outlive the last pick.
  r.setMembersSource([&] { return members; });

  struct Case {
    const char* dest;
    net::Network network;
    const char* tag;
  } cases[] = {
      {"www.blocked.example:443", net::Network::kTcp, "hole"},
      {"1.1.1.1:53", net::Network::kUdp, "direct"},
      {"1.1.1.1:53", net::Network::kTcp, ""},  // no rule: the default outbound
      {"10.1.2.3:443", net::Network::kTcp, "other"},
      {"1.1.1.1:443", net::Network::kTcp, "leg-b"},  // leastPing: the fastest alive member
      {"example.com:443", net::Network::kTcp, "leg-b"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.dest);
    auto got = r.PickRouteNow(to(k.dest, k.network));
    // An empty tag is still a successful pick. It means that no rule matched, so the result itself
    // is checked before its value.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.tag);
  }

  // The override wins over the strategy; an empty target clears it.
  ASSERT_TRUE(r.SetOverrideTarget("ping", "leg-c"));
  // leg-c is marked down in the members, yet the override holds: a forced target is not checked
  // against the observatory.
  EXPECT_EQ(*r.GetOverrideTarget("ping"), "leg-c");
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "leg-c");
  EXPECT_EQ(*r.PrincipalTargets("ping"), std::vector<std::string>{"leg-c"});
  ASSERT_TRUE(r.SetOverrideTarget("ping", ""));
  // With no override set, the getter succeeds with an empty string. This differs from the failure
  // for an unknown balancer at the end of the test.
  EXPECT_EQ(*r.GetOverrideTarget("ping"), "");
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "leg-b");
  EXPECT_EQ(*r.PrincipalTargets("ping"), std::vector<std::string>{"leg-b"});

  // Nobody alive: the strategy picks nothing and the fallback takes it.
  for (auto& m : members) m.alive = false;
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "direct");
  // The principal targets list what the strategy would choose, so here the call succeeds with an
  // empty list and does not name the fallback "direct".
  EXPECT_TRUE(r.PrincipalTargets("ping")->empty());

  // The unknown name is the balancer's. leg-a is a real outbound, so a bad target cannot be the
  // cause of the failure.
  EXPECT_FALSE(r.SetOverrideTarget("nope", "leg-a"));
  EXPECT_FALSE(r.GetOverrideTarget("nope"));
}

TEST(XrayRouterTest, RoundRobinTakesItsCandidatesInTurnAndLeastLoadItsBestFew) {
  auto c = load(kPool);
  Router r(c.routing, tagsOf(c), nullptr, 7);
  // Without an observatory roundRobin takes every candidate in turn.
  std::vector<std::string> seen;
  // Port 8080 falls in the 8000-8999 rule and so reaches "rr". Four picks over two candidates show
  // both the order and the wrap back to the first. The turn is kept in the router between calls.
  for (int i = 0; i < 4; ++i) seen.push_back(*r.PickRouteNow(to("1.1.1.1:8080")));
  EXPECT_EQ(seen, (std::vector<std::string>{"leg-a", "leg-b", "leg-a", "leg-b"}));
  // leastLoad without an observatory has no alive member: its fallback.
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:9000")), "hole");

  // The members are given neither in tag order nor in delay order, so the expected list proves a
  // ranking: 50 ms and 90 ms come before 500 ms, and `expected` 2 cuts the list after leg-b.
  r.setMembersSource([] {
    return std::vector<ObservatoryMember>{
        {"leg-c", true, 50, 0}, {"leg-a", true, 500, 0}, {"leg-b", true, 90, 0}};
  });
  EXPECT_EQ(*r.PrincipalTargets("load"), (std::vector<std::string>{"leg-c", "leg-b"}));
  // Either of the two best may be picked on a given call, so the loop checks membership and not a
  // sequence. Twenty picks give a wrongly admitted leg-a many chances to show up.
  for (int i = 0; i < 20; ++i) {
    auto t = *r.PickRouteNow(to("1.1.1.1:9000"));
    EXPECT_TRUE(t == "leg-c" || t == "leg-b") << t;
  }
  // A handler added at run time becomes a candidate of the selectors that name it.
  r.addOutbound("leg-d");
  // leg-d is in neither the config nor the observatory's members. Candidates come from matching
  // the selector against the known tags, whether or not a member has been measured.
  EXPECT_EQ(*r.Candidates("ping"), (std::vector<std::string>{"leg-a", "leg-b", "leg-c", "leg-d"}));
}

TEST(XrayRouterTest, PlaceholderPicksGoByNetworkAndPortOnly) {
  auto c = load(kPool);
  Router r(c.routing, tagsOf(c), nullptr, 1);
  // With leg-a as the one member, leastPing on port 443 and roundRobin on port 8500 must both give
  // leg-a, so each expected tag is certain.
  r.setMembersSource([] { return std::vector<ObservatoryMember>{{"leg-a", true, 10, 0}}; });
  struct Case {
    net::Network network;
    std::uint16_t port;
    const char* tag;
  } cases[] = {
      {net::Network::kTcp, 443, "leg-a"}, {net::Network::kUdp, 53, "direct"},
      {net::Network::kUdp, 443, ""},      {net::Network::kTcp, 8500, "leg-a"},
      {net::Network::kTcp, 22, ""},  // the ip rule cannot match a placeholder
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.port);
    // No host is passed, so rules on a domain or an address have nothing to match. UDP 443 gives
    // the empty tag because the port 443 rule is limited to tcp.
    auto got = r.PickTag(k.network, k.port);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.tag);
  }
}

TEST(XrayRouterTest, DomainStrategiesResolveThroughTheEnginesDnsClient) {
  boost::asio::io_context io;
  // The ip rule stands before the name rule on purpose. named.example can match either one once it
  // is resolved, so the tag that comes back shows whether the lookup ran before the rules or was
  // not needed.
  auto cfg = [](const char* strategy) {
    return load(
        std::string(
            R"({"outbounds":[{"tag":"default","protocol":"freedom"},{"tag":"lan","protocol":"freedom"},
      {"tag":"named","protocol":"freedom"}],"routing":{"domainStrategy":")") +
        strategy +
        R"(","rules":[{"ip":["10.0.0.0/8"],"outboundTag":"lan"},{"domain":["full:named.example"],"outboundTag":"named"}]}})");
  };
  // For lan.example no name rule fits. AsIs therefore ends with the default outbound and no
  // lookup, while IPIfNonMatch resolves once after the first miss and then finds the ip rule.
  struct Case {
    const char* strategy;
    const char* host;
    const char* tag;
    int lookups;
  } cases[] = {
      {"AsIs", "lan.example:80", "", 0},
      {"IPIfNonMatch", "lan.example:80", "lan", 1},
      {"IPIfNonMatch", "named.example:80", "named", 0},  // a name rule matched first: no lookup
      {"IPOnDemand", "named.example:80", "lan", 1},  // resolved up front: the ip rule comes first
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.strategy) + " " + k.host);
    auto dns = std::make_shared<FixedResolver>("10.2.3.4");
    auto c = cfg(k.strategy);
    Router r(c.routing, tagsOf(c), dns, 1);
    auto task = r.PickRoute(util::Context::background(), to(k.host));
    auto got = testing_support::run(io, std::move(task));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.tag);
    // The tag alone would not reveal a needless lookup, so the number of questions is checked too.
    EXPECT_EQ(dns->calls.load(), k.lookups);
  }
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

// A member as a burstObservatory reports it after `delays` (0: a failed probe).
ObservatoryMember sampled(const char* tag, std::vector<std::int64_t> delays) {
  // `delays` must not be empty, since `back()` is read below. A failed probe is kept as an empty
  // entry, so it still counts as a sample but adds no delay to the mean.
  std::deque<std::optional<std::int64_t>> kept;
  for (auto d : delays) kept.push_back(d > 0 ? std::optional<std::int64_t>(d) : std::nullopt);
  // The alive flag, the delay and the failure count come from the last probe alone. {90, 0, 110}
  // is thus alive with 0 failures here, and its earlier failure shows up only in what
  // `measureLoad` adds.
  ObservatoryMember m{tag, delays.back() > 0, delays.back(), delays.back() > 0 ? 0 : 1};
  measureLoad(kept, m);
  return m;
}

TEST(XrayLoadMeasureTest, MeanAndDeviationOfTheGoodProbesAndTheFailures) {
  auto steady = sampled("a", {300, 300, 300});
  EXPECT_EQ(steady.samples, 3);
  EXPECT_EQ(steady.sampleFails, 0);
  EXPECT_EQ(steady.averageMs, 300);
  EXPECT_EQ(steady.deviationMs, 0);
  // The failed probe counts among the 4 samples but not in the mean: (100 + 200 + 150) / 3 = 150.
  // The deviation is about 40.8 and is expected rounded to 41, not cut to 40.
  auto jumpy = sampled("b", {100, 200, 0, 150});
  EXPECT_EQ(jumpy.samples, 4);
  EXPECT_EQ(jumpy.sampleFails, 1);
  EXPECT_EQ(jumpy.averageMs, 150);
  EXPECT_EQ(jumpy.deviationMs, 41);  // sqrt((50² + 50² + 0) / 3)
  // The plain formula would give 0 for a single good probe and rank it as perfectly steady. The
  // deviation is expected to equal the average instead, 80.
  auto once = sampled("c", {0, 80});
  EXPECT_EQ(once.deviationMs, 80);  // one good probe proves no steadiness
}

// leastLoad over burstObservatory members: the least deviation (times its cost) wins, members
// beyond maxRTT or the failure tolerance are out, baselines and expected decide how many share
// the load, and with none qualifying the fallback takes it.
TEST(XrayRouterTest, LeastLoadPicksByTheMembersLoadWithinItsSettings) {
  // Each leg is best at something different, so every setting can change the winner: leg-b is the
  // steadiest but slowest, leg-c is fast but failed one probe, and leg-a did not fail but varies
  // most.
  const std::vector<ObservatoryMember> members = {
      sampled("leg-a", {100, 200, 150}),  // deviation 41, average 150
      sampled("leg-b", {300, 300, 300}),  // deviation 0, average 300
      sampled("leg-c", {90, 0, 110}),     // deviation 10, average 100, one failure in three
  };
  // Costs multiply the deviation: 0.1 brings leg-a from 41 to about 4, below leg-c's 10, while 10
  // lifts leg-c to 100, above leg-a's 41. Baselines are tried from the lowest: 5ms holds only
  // leg-b (0), 20ms also holds leg-c (10), and 1s holds all three. With `expected` 2, 5ms holds
  // too few, so 1s is taken with everyone under it.
  struct Case {
    const char* name;
    const char* settings;
    // In rank order, best first, because it is compared as a whole list. Empty means that the
    // fallback must take the flow.
    std::vector<std::string> want;
  } cases[] = {
      {"the steadiest first", R"({})", {"leg-b"}},
      {"expected spreads the load", R"({"expected":2})", {"leg-b", "leg-c"}},
      {"maxRTT keeps the slow one out", R"({"maxRTT":"250ms"})", {"leg-c"}},
      {"tolerance keeps the failing one out", R"({"maxRTT":"250ms","tolerance":0.2})", {"leg-a"}},
      {"a cost weighs the load",
       R"({"maxRTT":"250ms","costs":[{"match":"leg-a","value":0.1}]})",
       {"leg-a"}},
      {"a regexp cost",
       R"({"maxRTT":"250ms","costs":[{"regexp":true,"match":"^leg-[bc]$","value":10}]})",
       {"leg-a"}},
      {"the first baseline that holds expected",
       R"({"expected":1,"baselines":["5ms","20ms","1s"]})",
       {"leg-b"}},
      {"a baseline may hold more than expected",
       R"({"expected":1,"baselines":["20ms"]})",
       {"leg-b", "leg-c"}},
      {"a higher baseline for more",
       R"({"expected":2,"baselines":["5ms","1s"]})",
       {"leg-b", "leg-c", "leg-a"}},
      {"none qualifies", R"({"maxRTT":"50ms"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings under test are spliced into a config whose single rule sends all tcp to the
    // balancer, so the destination used below has no influence on the result.
    auto config = load(R"({"outbounds":[{"tag":"leg-a","protocol":"freedom"},
        {"tag":"leg-b","protocol":"freedom"},{"tag":"leg-c","protocol":"freedom"},
        {"tag":"hole","protocol":"blackhole"}],
      "routing":{"rules":[{"network":"tcp","balancerTag":"load"}],
        "balancers":[{"tag":"load","selector":["leg-"],"fallbackTag":"hole",
          "strategy":{"type":"leastLoad","settings":)" +
                       std::string(c.settings) + "}}]}}");
    Router r(config.routing, tagsOf(config), nullptr, 3);
    r.setMembersSource([&] { return members; });
    EXPECT_EQ(*r.PrincipalTargets("load"), c.want);
    // The pick may be any of the qualifying members, so it is looked up in the list and not
    // compared with the first entry.
    const std::string picked = *r.PickRouteNow(to("1.1.1.1:443"));
    if (c.want.empty()) {
      EXPECT_EQ(picked, "hole");
    } else {
      EXPECT_NE(std::find(c.want.begin(), c.want.end(), picked), c.want.end()) << picked;
    }
  }
}

TEST(XrayConfigTest, LeastLoadSettingsAndBurstSamplingLoadOrAreRefused) {
  auto c = load(R"({"outbounds":[{"tag":"a","protocol":"freedom"}],
    "routing":{"balancers":[{"tag":"b","selector":["a"],"strategy":{"type":"leastLoad",
      "settings":{"expected":2,"maxRTT":"1s","tolerance":0.5,"baselines":["2s","300ms"],
                  "costs":[{"match":"a","value":2}]}}}]},
    "burstObservatory":{"subjectSelector":["a"],
      "pingConfig":{"destination":"http://x/","interval":"90s","sampling":3,"timeout":"4s"}}})");
  const auto& b = c.routing.balancers.at(0);
  EXPECT_EQ(b.expected, 2);
  EXPECT_EQ(b.maxRTT, std::chrono::seconds(1));
  EXPECT_DOUBLE_EQ(b.tolerance, 0.5);
  // The config gives 2s before 300ms. Loading sorts the baselines, which trying them from the
  // lowest up depends on.
  EXPECT_EQ(b.baselines,
            (std::vector<util::Duration>{std::chrono::milliseconds(300), std::chrono::seconds(2)}));
  ASSERT_EQ(b.costs.size(), 1u);
  EXPECT_DOUBLE_EQ(b.costs[0].value, 2);
  EXPECT_EQ(c.burstObservatory.sampling, 3);
  EXPECT_EQ(c.burstObservatory.timeout, std::chrono::seconds(4));
  // The JSON key is `interval`, but it lands in `probeInterval`.
  EXPECT_EQ(c.burstObservatory.probeInterval, std::chrono::seconds(90));

  // In turn: a tolerance of 2, a duration that does not parse, a cost without its value, and a
  // regexp with an unclosed group. Each must be refused at load, before any router is built from
  // it.
  for (const char* bad :
       {R"({"tolerance":2})", R"({"maxRTT":"soon"})", R"({"costs":[{"match":"a"}]})",
        R"({"costs":[{"regexp":true,"match":"(","value":1}]})"}) {
    SCOPED_TRACE(bad);
    auto r = loadConfig(std::string(R"({"outbounds":[{"tag":"a","protocol":"freedom"}],
      "routing":{"balancers":[{"tag":"b","selector":["a"],
        "strategy":{"type":"leastLoad","settings":)") +
                        bad + "}}]}}");
    ASSERT_FALSE(r);
    // The error must name the balancer by its tag, so that the faulty entry can be found in a
    // config with several.
    EXPECT_NE(r.error().text().find("balancer b"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace engines::xray
