// App messages to the running provider, on fakes of the platform and the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/packet_tunnel_provider.h"
#include "host/vorlane_error.h"
#include "host_fakes.h"
#include "util/log.h"

namespace host {
namespace {

struct Rig {
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  std::shared_ptr<HostBridge> bridge;
  std::shared_ptr<PacketTunnelProvider> provider;
  std::string dir;

  Rig() {
    dir = (std::filesystem::temp_directory_path() / ("vl-msg-" + std::to_string(::getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto env = testing::fakeEnvironment();
    env.appGroupContainer = dir;
    bridge = std::make_shared<HostBridge>(std::make_shared<testing::FakeCore>(), env);
    provider = std::make_shared<PacketTunnelProvider>(platform, bridge);
    bridge->stBeginSession(false);
  }
  ~Rig() { std::filesystem::remove_all(dir); }
  std::optional<std::string> send(const std::string& m) {
    std::optional<std::string> reply = "unanswered";
    provider->handleAppMessage(m, [&](std::optional<std::string> r) { reply = std::move(r); });
    return reply;
  }
};

TEST(AppMessagesTest, SplitTunnelReappliesRoutesOnlyWhenTheyChange) {
  Rig r;
  const std::string m = R"({"splitTunnel":{"mode":"manual","userIps":["203.0.113.7"]}})";
  EXPECT_EQ(r.send(m), std::nullopt);
  ASSERT_EQ(r.platform->applied.size(), 1u);
  EXPECT_EQ(r.platform->applied[0]->ipv4Settings->excludedRoutes.back().destinationAddress,
            "203.0.113.7");
  r.send(m);
  EXPECT_EQ(r.platform->applied.size(), 1u);  // same signature, nothing to re-apply
  r.send(R"({"splitTunnel":{"userIps":"not a list"}})");
  EXPECT_EQ(r.platform->applied.size(), 1u);
  r.send("reapplyTunnelSettings");
  EXPECT_EQ(r.platform->applied.size(), 2u);
}

TEST(AppMessagesTest, ReconnectPolicyIsWrittenOnceAndTextsAreAnswered) {
  Rig r;
  std::vector<std::string> lines;
  auto saved = util::log::setSink([&](util::log::Level, std::string_view m, const auto&) {
    lines.emplace_back(m);
  });
  r.send(R"({"reconnectPolicy":{"reconnect":true}})");
  r.send(R"({"reconnectPolicy":{"reconnect":true}})");
  r.send(R"({"other":1})");
  util::log::setSink(saved);
  std::ifstream f(r.dir + "/reconnectPolicy.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), R"({"reconnect":true})");
  auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("IPC: reconnectPolicy changed"), 1);
  EXPECT_EQ(count(R"(Invalid Extension IPC call: {"other":1})"), 1);

  EXPECT_EQ(r.send("fetchLastDisconnectDetailedJsonError"), std::nullopt);
  saveLastErrorWithNsError(*r.bridge->env().ownDefaults,
                           newInvalidConfigVorlaneErrorWithMessage("bad"));
  auto reply = r.send("fetchLastDisconnectDetailedJsonError");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find("ERR_INVALID_CONFIG"), std::string::npos);
}

}  // namespace
}  // namespace host
