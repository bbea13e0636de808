// The provider's start and stop sequences on fakes of the platform and the core.
#include "host/packet_tunnel_provider.h"

#include <gtest/gtest.h>

#include "host/vorlane_error.h"
#include "host_fakes.h"

namespace host {
namespace {

using testing::FakeCore;
using testing::FakePlatform;

platform::ProtocolConfiguration goodProfile(bool includeAll = false) {
  platform::ProtocolConfiguration p;
  p.providerConfiguration = {{"id", "tid"}, {"transport", "ss://x"}};
  p.includeAllNetworks = includeAll;
  return p;
}

struct Rig {
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<HostBridge> bridge;
  std::shared_ptr<PacketTunnelProvider> provider;
  std::optional<platform::SystemErrorRef> result;  // set once the start completed

  Rig() {
    platform->profile = goodProfile();
    bridge = std::make_shared<HostBridge>(core, testing::fakeEnvironment());
    provider = std::make_shared<PacketTunnelProvider>(platform, bridge);
  }
  void start(platform::StartOptions options = {}) {
    provider->startTunnel(options, [this](platform::SystemErrorRef e) { result = e; });
  }
  std::string code() const {
    if (!result || !*result) return "";
    return (*result)->userInfo.at(kErrorCodeKey);
  }
  std::optional<std::string> lastError() const {
    return loadLastErrorToIPCResponse(*bridge->env().ownDefaults);
  }
};

TEST(PacketTunnelProviderTest, StartFailuresReportTheirCodeAbandonTheClientAndAreStored) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string code;
    std::string message;  // inside the details JSON
  };
  auto perr = [](platerrors::ErrorCode c, const char* m) {
    return platerrors::NewPlatformError(c, m);
  };
  std::vector<Case> cases = {
      {"no profile", [](Rig& r) { r.platform->profile.reset(); }, "ERR_INVALID_CONFIG",
       "no config specified"},
      {"id not text", [](Rig& r) { r.platform->profile->providerConfiguration["id"] = 7; },
       "ERR_INTERNAL_ERROR", "no tunnal ID specified"},
      {"transport missing",
       [](Rig& r) { r.platform->profile->providerConfiguration.erase("transport"); },
       "ERR_INVALID_CONFIG", "config is not a String"},
      {"client fails", [&](Rig& r) { r.core->clientError = perr("ERR_INVALID_CONFIG", "bad key"); },
       "ERR_INVALID_CONFIG", "bad key"},
      {"tcp check fails",
       [&](Rig& r) { r.core->tcpError = perr("ERR_PROXY_SERVER_UNREACHABLE", "no route"); },
       "ERR_PROXY_SERVER_UNREACHABLE", "no route"},
      {"settings fail",
       [](Rig& r) {
         r.platform->settingsError = platform::makeSystemError("x", 5, "netlink: nope");
       },
       "ERR_INTERNAL_ERROR", "netlink: nope"},
      {"second client fails",
       [&](Rig& r) {
         r.core->clientError = perr("ERR_FETCH_CONFIG_FAILURE", "second");
         r.core->failClientAt = 2;
       },
       "ERR_FETCH_CONFIG_FAILURE", "second"},
      {"device fails",
       [&](Rig& r) { r.core->connectError = perr("ERR_TRAFFIC_HANDLER_SETUP_FAILURE", "stack"); },
       "ERR_TRAFFIC_HANDLER_SETUP_FAILURE", "stack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    r.start();
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(r.code(), c.code);
    EXPECT_NE((*r.result)->userInfo.at(kJsonDetailsKey).find(c.message), std::string::npos)
        << (*r.result)->userInfo.at(kJsonDetailsKey);
    EXPECT_EQ(r.core->callsStartingWith("invoke OnClientAbandoned").size(), 1u);
    auto stored = r.lastError();
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->find(c.code), std::string::npos) << *stored;
    EXPECT_EQ(r.provider->tunnel(), nullptr);
  }
}

TEST(PacketTunnelProviderTest, StartCallsTheCoreInOrderAndConnectsTheDevice) {
  Rig r;
  r.bridge->env().sharedDefaults->set("reconnectPolicy", "{\"reconnect\":true}");
  r.bridge->env().ownDefaults->set(kLastDisconnectErrorKey, "old");
  r.core->udpError = platerrors::NewPlatformError("ERR_PROXY_SERVER_UDP_NOT_SUPPORTED", "no udp");
  r.start();
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ(*r.result, nullptr);
  const std::vector<std::string> expected = {
      "invoke SetSingboxLogDir /data/singbox-logs",
      "invoke SetReconnectPolicyPath /group/reconnectPolicy.json",
      "invoke SetReconnectPolicy {\"reconnect\":true}",
      "newClient tid ss://x dataDir=/data",
      "check",
      "invoke SetSplitTunnelBypass ",
      "invoke SetSingboxLogDir /data/singbox-logs",
      "invoke SetReconnectPolicyPath /group/reconnectPolicy.json",
      "invoke SetReconnectPolicy {\"reconnect\":true}",
      "newClient tid ss://x dataDir=/data",
      "connect udp=0",
  };
  EXPECT_EQ(r.core->calls, expected);
  EXPECT_FALSE(r.provider->isUdpSupported());
  ASSERT_EQ(r.core->tunnels.size(), 1u);
  EXPECT_EQ(r.provider->tunnel(), r.core->tunnels[0]);
  EXPECT_FALSE(r.lastError());  // a good start clears the stored error
  ASSERT_EQ(r.platform->applied.size(), 1u);
  EXPECT_EQ(r.platform->reasserting, std::vector<bool>{false});
  EXPECT_GT(ProcessValues::shared().lastSettingsApplyTime.load(), 0);

  // The pump: the flow's packets go to the current device; the core's packets go to the flow
  // with the family taken from the version nibble.
  ASSERT_EQ(r.platform->flow.readStarts, 1);
  std::vector<std::uint8_t> v4 = {0x45, 0, 0, 20}, v6 = {0x60, 0, 0, 0};
  r.platform->flow.reader(v4);
  EXPECT_EQ(r.core->tunnels[0]->packets.size(), 1u);
  ASSERT_TRUE(r.core->writer);
  ASSERT_TRUE(r.core->writer->Write(v6));
  ASSERT_TRUE(r.core->writer->Write({}));  // an empty packet is written as IPv4
  ASSERT_EQ(r.platform->flow.written.size(), 2u);
  EXPECT_EQ(r.platform->flow.written[0].second, platform::kAFInet6);
  EXPECT_EQ(r.platform->flow.written[1].second, platform::kAFInet);

  // A reconnect replaces the device; the one read loop now feeds the new one.
  ASSERT_EQ(r.provider->startTun2Socks(true), nullptr);
  EXPECT_EQ(r.core->tunnels[0]->disconnects, 1);
  EXPECT_EQ(r.platform->flow.readStarts, 1);
  r.platform->flow.reader(v4);
  EXPECT_EQ(r.core->tunnels[1]->packets.size(), 1u);

  // The devices keep the writer they were given, but it does not keep the provider: once the
  // provider is gone, writes through it are refused.
  auto writer = r.core->writer;
  std::weak_ptr<PacketTunnelProvider> provider = r.provider;
  r.provider.reset();
  EXPECT_TRUE(provider.expired());
  EXPECT_FALSE(writer->Write(v4));
}

TEST(PacketTunnelProviderTest, OnDemandStartSkipsTheCheckAndKeepsUdpOff) {
  for (auto value : {nlohmann::json(1), nlohmann::json("1")}) {
    Rig r;
    r.start({{"is-on-demand", value}});
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(*r.result, nullptr);
    EXPECT_TRUE(r.core->callsStartingWith("check").empty());
    EXPECT_EQ(r.core->callsStartingWith("newClient").size(), 1u);
    EXPECT_EQ(r.core->connectUdp, std::vector<bool>{false});
  }
  Rig r;
  r.start({{"is-on-demand", 0}});
  EXPECT_EQ(r.core->callsStartingWith("check").size(), 1u);
  EXPECT_EQ(r.core->connectUdp, std::vector<bool>{true});
}

TEST(PacketTunnelProviderTest, StopRecordsTheReasonDisconnectsAndCancels) {
  Rig r;
  r.start();
  r.core->calls.clear();
  bool completed = false;
  r.provider->stopTunnel(platform::kStopReasonUserInitiated, [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_EQ(r.core->calls.front(), "invoke NoteTunnelStop ne:1");
  EXPECT_EQ(r.core->tunnels[0]->disconnects, 1);
  EXPECT_TRUE(r.provider->fkRedialStopped());
  EXPECT_EQ(r.platform->cancels, 1);
  EXPECT_EQ(r.platform->cancelError, nullptr);
  EXPECT_FALSE(r.lastError());
}

TEST(PacketTunnelProviderTest, APacketFlowThatEndsOnItsOwnCancelsTheSessionWithItsReason) {
  Rig r;
  r.start();
  ASSERT_TRUE(r.result.has_value());
  ASSERT_EQ(*r.result, nullptr);
  ASSERT_TRUE(r.platform->flow.readerFailure);
  EXPECT_EQ(r.platform->cancels, 0);
  r.platform->flow.readerFailure(util::Error("the tun interface vltun0 is gone"));
  EXPECT_EQ(r.platform->cancels, 1);
  ASSERT_NE(r.platform->cancelError, nullptr);
  EXPECT_NE(r.platform->cancelError->localizedDescription().find("vltun0 is gone"),
            std::string::npos);
  // The app can fetch why the tunnel went down.
  auto stored = r.lastError();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find("the packet flow ended"), std::string::npos) << *stored;
}

TEST(PacketTunnelProviderTest, AStopDuringTheStartLeavesNoDeviceBehind) {
  {  // The stop comes while the settings are being applied: no device is connected at all.
    Rig r;
    r.platform->holdSettings = true;
    r.start();
    r.provider->stopTunnel(1, [] {});
    r.platform->release();
    ASSERT_TRUE(r.result.has_value());
    EXPECT_EQ(*r.result, nullptr);
    EXPECT_TRUE(r.core->callsStartingWith("connect").empty());
    EXPECT_EQ(r.provider->tunnel(), nullptr);
  }
  {  // The stop runs while the device is being connected and misses it: the start disconnects it.
    Rig r;
    r.core->duringConnect = [&] { r.provider->stopTunnel(1, [] {}); };
    r.start();
    ASSERT_TRUE(r.result.has_value());
    ASSERT_EQ(r.core->tunnels.size(), 1u);
    EXPECT_FALSE(r.core->tunnels[0]->IsConnected());
  }
}

TEST(PacketTunnelProviderTest, SplitConfigInTheStartOptionsIsStored) {
  Rig r;
  r.start({{"quillSplitTunnel", R"({"mode":"manual","userIps":["203.0.113.7"]})"}});
  ASSERT_TRUE(r.result.has_value());
  auto& shared = *r.bridge->env().sharedDefaults;
  EXPECT_EQ(shared.string("splitTunnel.mode"), "manual");
  const auto& routes = r.platform->applied.at(0)->ipv4Settings->excludedRoutes;
  ASSERT_EQ(routes.size(), 16u);
  EXPECT_EQ(routes.back(), (platform::IPv4Route{"203.0.113.7", "255.255.255.255"}));
  // Malformed text is ignored and the start goes on.
  Rig bad;
  bad.start({{"quillSplitTunnel", "{not json"}});
  ASSERT_TRUE(bad.result.has_value());
  EXPECT_EQ(*bad.result, nullptr);
}

}  // namespace
}  // namespace host
