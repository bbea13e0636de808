// The named methods of the connectivity checks, in process and through the VpnExtension command.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>

#include "core/connectivity/deferred_verdict.h"
#include "core/connectivity/sources.h"
#include "core/vorlane/vorlane.h"

namespace {

TEST(ConnectivityMethods, DeferredUDPVerdictReportsTheState) {
  auto& dv = connectivity::DeferredUDPVerdict::global();
  const auto g = connectivity::deferredUDPReset();
  auto idle = vorlane::InvokeMethod("DeferredUDPVerdict", "");
  EXPECT_FALSE(idle.Error);
  EXPECT_EQ(idle.Value, "") << "nothing armed or settled";
  dv.arm(g, nullptr);
  EXPECT_EQ(vorlane::InvokeMethod("DeferredUDPVerdict", "").Value, std::to_string(g) + ":pending");
  dv.settle(g, platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, "none"));
  EXPECT_EQ(vorlane::InvokeMethod("DeferredUDPVerdict", "ignored input").Value,
            std::to_string(g) + ":unsupported");
  const auto g2 = connectivity::deferredUDPReset();
  dv.arm(g2, nullptr);
  dv.settle(g2, nullptr);
  EXPECT_EQ(vorlane::InvokeMethod("DeferredUDPVerdict", "").Value,
            std::to_string(g2) + ":supported");
  connectivity::deferredUDPReset();
}

TEST(ConnectivityMethods, SetDevicePathDeniedStartsAndClearsTheDenial) {
  connectivity::setDevicePathDeniedAt("", 0);
  auto on = vorlane::InvokeMethod("SetDevicePathDenied", " 1\n");
  EXPECT_FALSE(on.Error);
  EXPECT_EQ(on.Value, "");
  EXPECT_GT(connectivity::devicePathDeniedSinceNs(), 0);
  auto off = vorlane::InvokeMethod("SetDevicePathDenied", "0");
  EXPECT_FALSE(off.Error);
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 0);
}

TEST(ConnectivityMethods, VpnExtensionInvokePrintsTheIdleState) {
  const std::string cmd =
      std::string("'") + VL_BINARY_DIR + "/VpnExtension' invoke DeferredUDPVerdict 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
    out.append(buf.data(), n);
  const int rc = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(rc), 0) << out;
  EXPECT_EQ(out, "{\"value\":\"\"}\n") << "a fresh process has nothing armed";
}

}  // namespace
