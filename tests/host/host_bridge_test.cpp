// The settings builder, the tunnel-address choice, the CIDR parser, the split session and the
// host's error objects.
#include "host/host_bridge.h"

#include <gtest/gtest.h>

#include <set>

#include "host/split_store.h"
#include "host/subnet.h"
#include "util/log.h"
#include "host/vorlane_error.h"
#include "host_fakes.h"

namespace host {
namespace {

TEST(SubnetTest, ParsesValidCidrsAndRefusesTheRest) {
  struct Case {
    const char* in;
    bool ok;
    const char* address;
    int prefix;
    const char* mask;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0", 8, "255.0.0.0"},
      {"0.0.0.0/0", true, "0.0.0.0", 0, "0.0.0.0"},
      {"203.0.113.7/32", true, "203.0.113.7", 32, "255.255.255.255"},
      {"192.168.1.77/24", true, "192.168.1.0", 24, "255.255.255.0"},  // reduced to the network
      {"100.64.0.0/+10", true, "100.64.0.0", 10, "255.192.0.0"},
      {"1.2.3.4/33", false},
      {"1.2.3.4/65536", false},
      {"1.2.3.4", false},
      {"1.2.3.4/24/1", false},
      {"203.0.113.0/abc", false},
      {"999.1.1.1/8", false},
      {"example.com/8", false},
      {"/8", false},
      {"1.2.3.4/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto s = Subnet::parse(c.in);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->prefix, c.prefix);
    EXPECT_EQ(s->mask, c.mask);
  }
}

TEST(HostBridgeTest, TunnelAddressAvoidsTheLocalNetworks) {
  struct Case {
    std::vector<std::string> local;
    std::vector<std::string> allowed;
  };
  const std::vector<Case> cases = {
      {{}, {"10.111.222.0", "172.16.9.1", "192.168.20.1", "169.254.19.0"}},
      {{"10.200.0.1", "127.0.0.1"}, {"172.16.9.1", "192.168.20.1", "169.254.19.0"}},
      // "10" is a text prefix of 100.64.1.2 as well.
      {{"100.64.1.2", "172.20.0.5", "192.168.1.4"}, {"169.254.19.0"}},
      // Every key taken: any of the four.
      {{"10.1.1.1", "172.16.0.1", "192.168.0.1", "169.254.0.1"},
       {"10.111.222.0", "172.16.9.1", "192.168.20.1", "169.254.19.0"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> seen;
    for (std::size_t pick = 0; pick < 4; ++pick) {
      auto env = testing::fakeEnvironment(c.local);
      env.randomIndex = [pick](std::size_t n) { return pick % n; };
      HostBridge bridge(std::make_shared<testing::FakeCore>(), env);
      seen.insert(bridge.chooseTunnelAddress());
    }
    EXPECT_EQ(seen, std::set<std::string>(c.allowed.begin(), c.allowed.end()));
  }
  // An unreadable interface list counts as empty.
  auto env = testing::fakeEnvironment();
  env.localIPv4Addresses = [] { return util::Result<std::vector<std::string>>(util::fail("no")); };
  HostBridge bridge(std::make_shared<testing::FakeCore>(), env);
  EXPECT_EQ(bridge.chooseTunnelAddress(), "10.111.222.0");
}

TEST(HostBridgeTest, SettingsCarryTheFixedExclusionsAndTheSplitEntries) {
  auto core = std::make_shared<testing::FakeCore>();
  HostBridge bridge(core, testing::fakeEnvironment());
  auto& shared = *bridge.env().sharedDefaults;
  bridge.stBeginSession(false);

  auto s = bridge.getTunnelNetworkSettings();
  ASSERT_TRUE(s.ipv4Settings && s.ipv6Settings && s.dnsSettings);
  EXPECT_EQ(s.tunnelRemoteAddress, "::");
  EXPECT_EQ(s.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.0"});
  EXPECT_EQ(s.ipv4Settings->includedRoutes, std::vector{platform::IPv4Route::defaultRoute()});
  ASSERT_EQ(s.ipv4Settings->excludedRoutes.size(), 15u);
  EXPECT_EQ(s.ipv4Settings->excludedRoutes[1], (platform::IPv4Route{"100.64.0.0", "255.192.0.0"}));
  EXPECT_EQ(s.ipv4Settings->excludedRoutes[14], (platform::IPv4Route{"240.0.0.0", "240.0.0.0"}));
  EXPECT_EQ(s.dnsSettings->servers,
            (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"}));
  EXPECT_TRUE(s.dnsSettings->matchDomains.empty());
  EXPECT_EQ(s.ipv6Settings->addresses, std::vector<std::string>{"fd00::1"});
  EXPECT_EQ(s.ipv6Settings->networkPrefixLengths, std::vector<int>{128});
  EXPECT_FALSE(s.mtu);

  struct Case {
    const char* mode;
    bool combine;
    std::vector<std::string> extra;  // destinations after the fixed 15
  };
  shared.set("splitTunnel.userIps", nlohmann::json{"203.0.113.7", "198.51.100.0/abc", "8.8.8.0/24"});
  shared.set("splitTunnel.serverIps", nlohmann::json{"1.2.3.4"});
  const Case cases[] = {
      {"off", true, {}},
      {"server", false, {"1.2.3.4"}},
      {"manual", false, {"203.0.113.7", "8.8.8.0"}},
      {"manual", true, {"203.0.113.7", "8.8.8.0", "1.2.3.4"}},
      {"other", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    shared.set("splitTunnel.mode", c.mode);
    shared.set("splitTunnel.combineServer", c.combine);
    auto routes = bridge.getExcludedIpv4Routes();
    ASSERT_EQ(routes.size(), 15 + c.extra.size());
    for (std::size_t i = 0; i < c.extra.size(); ++i) {
      EXPECT_EQ(routes[15 + i].destinationAddress, c.extra[i]);
    }
  }
  shared.set("splitTunnel.mode", "manual");
  EXPECT_EQ(bridge.getExcludedIpv4Routes()[15].destinationSubnetMask, "255.255.255.255");
  // The core always gets the empty bypass list: the in-core build is off.
  for (const auto& call : core->callsStartingWith("invoke SetSplitTunnelBypass")) {
    EXPECT_EQ(call, "invoke SetSplitTunnelBypass ");
  }
}

TEST(HostBridgeTest, SplitStateLineIsLoggedOncePerTextAndAgainInANewSession) {
  std::vector<std::string> lines;
  auto saved = util::log::setSink([&](util::log::Level, std::string_view m, const auto&) {
    if (m.find("[split-incore] mode=") == 0) lines.emplace_back(m);
  });
  HostBridge bridge(std::make_shared<testing::FakeCore>(), testing::fakeEnvironment());
  bridge.stBeginSession(true);
  bridge.getExcludedIpv4Routes();
  bridge.getExcludedIpv4Routes();
  bridge.stSessionConfigArrived();
  bridge.getExcludedIpv4Routes();
  bridge.stBeginSession(true);
  bridge.getExcludedIpv4Routes();
  util::log::setSink(saved);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[split-incore] mode=off, 0 bypass entries in the core (waiting for this session's split config)",
                       "[split-incore] mode=off, 0 bypass entries in the core (not armed this session)",
                       "[split-incore] mode=off, 0 bypass entries in the core (waiting for this session's split config)",
                   }));
}

TEST(HostBridgeTest, NewClientHandsFoldersOverAndGoesOnWhenLookupsFail) {
  auto core = std::make_shared<testing::FakeCore>();
  auto env = testing::fakeEnvironment();
  env.applicationSupportDir = [] { return util::Result<std::string>(util::fail("read-only")); };
  env.engineLogDir = [] { return std::optional<std::string>(); };
  env.appGroupContainer.clear();
  HostBridge bridge(core, env);
  auto r = bridge.newClient("id", "text");
  EXPECT_TRUE(r.Client);
  EXPECT_EQ(core->calls, std::vector<std::string>{"newClient id text dataDir="});
}

TEST(VorlaneErrorTest, ConversionsKeepCodeAndDetails) {
  auto p = platerrors::NewPlatformError(platerrors::ProxyServerUnreachable, "down");
  auto e = newVorlaneErrorFromPlatformError(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->domain, kVorlaneErrorDomain);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->localizedDescription(), "ERR_PROXY_SERVER_UNREACHABLE");
  auto twice = newVorlaneErrorFromNsError(newVorlaneErrorFromNsError(e));
  EXPECT_EQ(twice->userInfo, e->userInfo);
  EXPECT_EQ(newVorlaneErrorFromPlatformError(nullptr), nullptr);

  auto plain = platform::makeSystemError("NSPOSIXErrorDomain", 1, "Operation not permitted");
  auto v = toVorlaneError(*plain);
  EXPECT_EQ(v.errorCode(), "ERR_INTERNAL_ERROR");
  EXPECT_EQ(nlohmann::json::parse(v.detailsJson()),
            (nlohmann::json{{"code", "ERR_INTERNAL_ERROR"}, {"message", "Operation not permitted"}}));
  auto cfg = newInvalidConfigVorlaneErrorWithMessage("config is not a String");
  EXPECT_EQ(nlohmann::json::parse(cfg->userInfo.at(kJsonDetailsKey))["code"], "ERR_INVALID_CONFIG");

  platform::UserDefaults own;
  saveLastErrorWithNsError(own, e);
  auto stored = loadLastErrorToIPCResponse(own);
  ASSERT_TRUE(stored);
  auto record = nlohmann::json::parse(*stored);
  EXPECT_EQ(record["errorCode"], "ERR_PROXY_SERVER_UNREACHABLE");
  EXPECT_EQ(nlohmann::json::parse(record["errorJson"].get<std::string>())["message"], "down");
  saveLastErrorWithNsError(own, nullptr);
  EXPECT_FALSE(loadLastErrorToIPCResponse(own));
}

TEST(SplitStoreTest, SignatureDecidesWhetherRoutesChange) {
  platform::UserDefaults shared;
  nlohmann::json obj = {{"mode", "manual"}, {"userIps", {"203.0.113.9"}}, {"combineServer", true}};
  EXPECT_TRUE(fkPersistSplitTunnel(shared, obj));
  EXPECT_EQ(shared.string("splitTunnel.appliedSig"), "manual||203.0.113.9|+server");
  EXPECT_FALSE(fkPersistSplitTunnel(shared, obj));
  EXPECT_FALSE(fkPersistSplitTunnel(shared, "text"));
  EXPECT_THROW(fkPersistSplitTunnel(shared, {{"userIps", "1.2.3.4"}}), std::invalid_argument);
}

}  // namespace
}  // namespace host
