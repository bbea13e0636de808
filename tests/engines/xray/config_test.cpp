// The configuration loader: keys by their case fold, the routing rule forms, balancers,
// observatories, policy levels, and the whole-configuration errors (no outbounds, duplicate tags,
// chain loops, rules that cannot be read).
#include <gtest/gtest.h>

#include "engines/xray/config.h"
#include "engines/xray/errors.h"

namespace engines::xray {
namespace {

Config load(const std::string& json) {
  auto c = loadConfig(json);
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

TEST(XrayConfigTest, KeysAreReadByTheirFoldWhateverTheirSpelling) {
  auto c = load(R"({"OutBounds":[{"TAG":"a","Protocol":"VLESS",
      "StreamSettings":{"Network":"ws","WSSettings":{"Path":"/p"},"SockOpt":{"DialerProxy":"b"}},
      "MUX":{"Enabled":true,"Concurrency":4}},
     {"tag":"b","protocol":"freedom"}],
    "Routing":{"DomainStrategy":"IPIfNonMatch","Rules":[{"Port":"443","OutboundTag":"b"}],
      "Balancers":[{"Tag":"bal","Selector":["a"],"Strategy":{"Type":"leastPing"},"FallbackTag":"b"}]},
    "Policy":{"Levels":{"0":{"Handshake":7,"BufferSize":64}}},
    "Log":{"LogLevel":"Debug"}})");
  ASSERT_EQ(c.outbounds.size(), 2u);
  EXPECT_EQ(c.outbounds[0].tag, "a");
  EXPECT_EQ(c.outbounds[0].protocol, "vless");
  EXPECT_EQ(c.outbounds[0].via, "b");
  EXPECT_TRUE(c.outbounds[0].mux.enabled);
  EXPECT_EQ(c.outbounds[0].mux.concurrency, 4);
  EXPECT_EQ(foldString(*foldField(c.outbounds[0].streamSettings, "wsSettings"), "path"), "/p");
  EXPECT_EQ(c.routing.domainStrategy, DomainStrategy::kIPIfNonMatch);
  ASSERT_EQ(c.routing.rules.size(), 1u);
  EXPECT_EQ(c.routing.rules[0].outboundTag, "b");
  ASSERT_EQ(c.routing.balancers.size(), 1u);
  EXPECT_EQ(c.routing.balancers[0].strategy, BalancerStrategy::kLeastPing);
  EXPECT_EQ(c.routing.balancers[0].fallbackTag, "b");
  EXPECT_EQ(c.level(0).handshake, std::chrono::seconds(7));
  EXPECT_EQ(c.level(0).bufferSize, 64u * 1024);
  EXPECT_EQ(c.level(5).handshake, std::chrono::seconds(7));  // an unknown level reads as level 0
  EXPECT_EQ(c.log.level, LogLevel::kDebug);
}

TEST(XrayConfigTest, ProxySettingsTagWinsOverDialerProxyAndObservatoriesLoad) {
  auto c = load(R"({"outbounds":[
      {"tag":"a","protocol":"socks","proxySettings":{"tag":"c"},"streamSettings":{"sockopt":{"dialerProxy":"b"}}},
      {"tag":"b","protocol":"freedom"},{"tag":"c","protocol":"freedom"}],
    "observatory":{"subjectSelector":["a"],"probeURL":"http://x/generate_204","probeInterval":"90s"},
    "burstObservatory":{"subjectSelector":["b"],"pingConfig":{"destination":"http://y/","interval":"2m"}}})");
  EXPECT_EQ(c.outbounds[0].via, "c");
  EXPECT_TRUE(c.observatory.present);
  EXPECT_EQ(c.observatory.probeInterval, std::chrono::seconds(90));
  EXPECT_EQ(c.observatory.subjectSelector, std::vector<std::string>{"a"});
  EXPECT_TRUE(c.burstObservatory.present);
  EXPECT_EQ(c.burstObservatory.probeURL, "http://y/");
  EXPECT_EQ(c.burstObservatory.probeInterval, std::chrono::minutes(2));
}

TEST(XrayConfigTest, WholeConfigurationErrorsNameWhatIsWrong) {
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"outbounds":[]})", "xray-schema engine: the configuration has no outbounds"},
      {R"([1])", "xray-schema engine: the configuration is not a JSON object"},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"},{"tag":"a","protocol":"blackhole"}]})",
       "xray-schema engine: duplicate outbound tag a"},
      {R"({"outbounds":[{"tag":"a"}]})", "xray-schema engine: outbound a has no protocol"},
      {R"({"outbounds":[{"tag":"a","protocol":"socks","proxySettings":{"tag":"b"}},
                        {"tag":"b","protocol":"socks","streamSettings":{"sockopt":{"dialerProxy":"c"}}},
                        {"tag":"c","protocol":"socks","proxySettings":{"tag":"a"}}]})",
       "xray-schema engine: outbound chain loops: a -> b -> c -> a"},
      {R"({"outbounds":[{"tag":"a","protocol":"socks","proxySettings":{"tag":"a"}}]})",
       "xray-schema engine: outbound chain loops: a -> a"},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":[{"port":"70000","outboundTag":"a"}]}})",
       "xray-schema engine: routing rule #0: invalid \"port\""},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":[{"outboundTag":"a"}]}})",
       "xray-schema engine: routing rule #0: the rule has no condition"},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":[{"network":"tcp","balancerTag":"nope"}]}})",
       "xray-schema engine: rule #0 names the unknown balancer nope"},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"rules":[{"domain":["geosite:cn"],"outboundTag":"a"}]}})",
       "xray-schema engine: the domain list \"geosite:cn\" (geo and ext files) is not supported by "
       "this build"},
      {R"({"outbounds":[{"tag":"a","protocol":"freedom"}],"routing":{"balancers":[{"tag":"b","strategy":{"type":"fastest"}}]}})",
       "xray-schema engine: balancer b: unknown strategy \"fastest\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = loadConfig(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A rule's conditions against destinations: every condition must match.
TEST(XrayConfigTest, RuleConditionsMatchAsTheirFormsSay) {
  struct Case {
    const char* rule;
    const char* dest;
    net::Network network;
    bool match;
  } cases[] = {
      {R"({"domain":["full:example.com"]})", "example.com:80", net::Network::kTcp, true},
      {R"({"domain":["full:example.com"]})", "www.example.com:80", net::Network::kTcp, false},
      {R"({"domain":["domain:example.com"]})", "www.example.com:80", net::Network::kTcp, true},
      {R"({"domain":["domain:example.com"]})", "EXAMPLE.com:80", net::Network::kTcp, true},
      {R"({"domain":["domain:example.com"]})", "badexample.com:80", net::Network::kTcp, false},
      {R"({"domain":["keyword:ampl"]})", "example.com:80", net::Network::kTcp, true},
      {R"({"domain":["ampl"]})", "example.com:80", net::Network::kTcp, true},
      {R"({"domain":["regexp:^ex.*\\.com$"]})", "example.com:80", net::Network::kTcp, true},
      {R"({"domain":["regexp:^ex.*\\.org$"]})", "example.com:80", net::Network::kTcp, false},
      {R"({"domain":["example"]})", "10.0.0.1:80", net::Network::kTcp, false},
      {R"({"ip":["10.0.0.0/8"]})", "10.2.3.4:80", net::Network::kTcp, true},
      {R"({"ip":["10.0.0.0/8"]})", "11.2.3.4:80", net::Network::kTcp, false},
      {R"({"ip":["2001:db8::/32"]})", "[2001:db8::1]:80", net::Network::kTcp, true},
      {R"({"ip":"192.168.1.7"})", "192.168.1.7:80", net::Network::kTcp, true},
      {R"({"port":"53,80-90"})", "1.1.1.1:85", net::Network::kTcp, true},
      {R"({"port":"53,80-90"})", "1.1.1.1:91", net::Network::kTcp, false},
      {R"({"port":443})", "1.1.1.1:443", net::Network::kUdp, true},
      {R"({"port":[22,"1000-2000"]})", "1.1.1.1:1500", net::Network::kTcp, true},
      {R"({"network":"udp"})", "1.1.1.1:443", net::Network::kTcp, false},
      {R"({"network":"tcp,udp"})", "1.1.1.1:443", net::Network::kUdp, true},
      {R"({"network":["udp"],"port":"53"})", "1.1.1.1:53", net::Network::kUdp, true},
      {R"({"network":["udp"],"port":"53"})", "1.1.1.1:54", net::Network::kUdp, false},
      {R"({"inboundTag":["in"],"network":"tcp"})", "1.1.1.1:443", net::Network::kTcp, false},
      {R"({"protocol":["bittorrent"]})", "1.1.1.1:443", net::Network::kTcp, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.dest);
    auto obj = Json::parse(c.rule);
    obj["outboundTag"] = "x";
    auto rule = parseRule(obj);
    ASSERT_TRUE(rule) << rule.error().text();
    auto d = net::Destination::parse(c.dest, c.network);
    ASSERT_TRUE(d);
    EXPECT_EQ(rule->matches(*d, false, {}), c.match);
  }
}

TEST(XrayConfigTest, AResolvedNameMatchesIpRulesAndAPlaceholderOnlyPortRules) {
  auto ipRule = parseRule(Json::parse(R"({"ip":["10.0.0.0/8"],"outboundTag":"x"})"));
  auto portRule = parseRule(Json::parse(R"({"port":"443","outboundTag":"x"})"));
  ASSERT_TRUE(ipRule && portRule);
  auto name = net::Destination::parse("example.com:443", net::Network::kTcp);
  EXPECT_FALSE(ipRule->matches(*name, false, {}));
  EXPECT_TRUE(ipRule->matches(*name, false, {boost::asio::ip::make_address("10.9.9.9")}));
  net::Destination placeholder(net::Address(), 443, net::Network::kTcp);
  EXPECT_FALSE(ipRule->matches(placeholder, true, {}));
  EXPECT_TRUE(portRule->matches(placeholder, true, {}));
}

}  // namespace
}  // namespace engines::xray
