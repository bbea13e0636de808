// The router: rules in order, balancers picking their override target, then their strategy from
// the observatory's members, then their fallbackTag; principal targets; placeholder picks by
// port; and domainStrategy resolving names through the engine's DNS client.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
    ++calls;
    co_return std::vector<boost::asio::ip::address>{boost::asio::ip::make_address(ip_)};
  }
  std::atomic<int> calls{0};

 private:
  std::string ip_;
};

Config load(const std::string& json) {
  auto c = loadConfig(json);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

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
  std::vector<ObservatoryMember> members = {
      {"leg-a", true, 300, 0}, {"leg-b", true, 120, 0}, {"leg-c", false, 0, 3}};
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
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.tag);
  }

  // The override wins over the strategy; an empty target clears it.
  ASSERT_TRUE(r.SetOverrideTarget("ping", "leg-c"));
  EXPECT_EQ(*r.GetOverrideTarget("ping"), "leg-c");
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "leg-c");
  EXPECT_EQ(*r.PrincipalTargets("ping"), std::vector<std::string>{"leg-c"});
  ASSERT_TRUE(r.SetOverrideTarget("ping", ""));
  EXPECT_EQ(*r.GetOverrideTarget("ping"), "");
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "leg-b");
  EXPECT_EQ(*r.PrincipalTargets("ping"), std::vector<std::string>{"leg-b"});

  // Nobody alive: the strategy picks nothing and the fallback takes it.
  for (auto& m : members) m.alive = false;
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:443")), "direct");
  EXPECT_TRUE(r.PrincipalTargets("ping")->empty());

  EXPECT_FALSE(r.SetOverrideTarget("nope", "leg-a"));
  EXPECT_FALSE(r.GetOverrideTarget("nope"));
}

TEST(XrayRouterTest, RoundRobinTakesItsCandidatesInTurnAndLeastLoadItsBestFew) {
  auto c = load(kPool);
  Router r(c.routing, tagsOf(c), nullptr, 7);
  // Without an observatory roundRobin takes every candidate in turn.
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(*r.PickRouteNow(to("1.1.1.1:8080")));
  EXPECT_EQ(seen, (std::vector<std::string>{"leg-a", "leg-b", "leg-a", "leg-b"}));
  // leastLoad without an observatory has no alive member: its fallback.
  EXPECT_EQ(*r.PickRouteNow(to("1.1.1.1:9000")), "hole");

  r.setMembersSource([] {
    return std::vector<ObservatoryMember>{
        {"leg-c", true, 50, 0}, {"leg-a", true, 500, 0}, {"leg-b", true, 90, 0}};
  });
  EXPECT_EQ(*r.PrincipalTargets("load"), (std::vector<std::string>{"leg-c", "leg-b"}));
  for (int i = 0; i < 20; ++i) {
    auto t = *r.PickRouteNow(to("1.1.1.1:9000"));
    EXPECT_TRUE(t == "leg-c" || t == "leg-b") << t;
  }
  // A handler added at run time becomes a candidate of the selectors that name it.
  r.addOutbound("leg-d");
  EXPECT_EQ(*r.Candidates("ping"), (std::vector<std::string>{"leg-a", "leg-b", "leg-c", "leg-d"}));
}

TEST(XrayRouterTest, PlaceholderPicksGoByNetworkAndPortOnly) {
  auto c = load(kPool);
  Router r(c.routing, tagsOf(c), nullptr, 1);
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
    auto got = r.PickTag(k.network, k.port);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, k.tag);
  }
}

TEST(XrayRouterTest, DomainStrategiesResolveThroughTheEnginesDnsClient) {
  boost::asio::io_context io;
  auto cfg = [](const char* strategy) {
    return load(
        std::string(
            R"({"outbounds":[{"tag":"default","protocol":"freedom"},{"tag":"lan","protocol":"freedom"},
      {"tag":"named","protocol":"freedom"}],"routing":{"domainStrategy":")") +
        strategy +
        R"(","rules":[{"ip":["10.0.0.0/8"],"outboundTag":"lan"},{"domain":["full:named.example"],"outboundTag":"named"}]}})");
  };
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
    EXPECT_EQ(dns->calls.load(), k.lookups);
  }
}

}  // namespace
}  // namespace engines::xray
