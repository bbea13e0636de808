#include <gtest/gtest.h>

#include <cstdio>

#include "core/vorlane/method_table.h"
#include "core/vorlane/vorlane.h"

namespace vorlane {
namespace {

TEST(InvokeMethodTest, UnknownNameIsAnInternalErrorNamingIt) {
  for (std::string name : {"NoSuchMethod", "closevpn", "EstablishVPN "}) {
    auto r = InvokeMethod(name, "");
    ASSERT_NE(r.Error, nullptr) << name;
    EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
    EXPECT_NE(r.Error->Message.find(name), std::string::npos);
  }
}

TEST(InvokeMethodTest, PlatformUnsupportedMethods) {
  for (auto name : {MethodEstablishVPN, MethodSetVPNStateChangeListener}) {
    auto r = InvokeMethod(name, "ignored");
    ASSERT_NE(r.Error, nullptr);
    EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
    EXPECT_EQ(r.Error->Message, "unsupported operation");
    EXPECT_EQ(r.Value, "");
  }
}

TEST(MethodTableTest, FaultsBelowAHandlerAreContained) {
  MethodTable t;
  t.add("Boom", [](std::string_view) -> InvokeMethodResult { throw std::runtime_error("kaput"); });
  t.add("Echo", [](std::string_view in) { return InvokeMethodResult{std::string(in), nullptr}; });
  auto r = t.dispatch("Boom", "");
  ASSERT_NE(r.Error, nullptr);
  EXPECT_EQ(r.Error->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(r.Error->Message.rfind("panic in Boom: kaput\n", 0), 0u) << r.Error->Message;
  auto ok = t.dispatch("Echo", "hi");
  EXPECT_EQ(ok.Value, "hi");
  EXPECT_EQ(ok.Error, nullptr);
}

TEST(BackendConfigTest, OneObjectPerProcess) {
  auto& a = GetBackendConfig();
  auto& b = GetBackendConfig();
  EXPECT_EQ(&a, &b);
  a.SetDataDir("/tmp/x");
  EXPECT_EQ(b.DataDir(), "/tmp/x");
  a.SetDataDir("");
}

TEST(CommandLineTest, InvokePrintsJsonAndExitCode) {
  auto runCmd = [](const std::string& args, int* status) {
    std::string cmd = std::string(VL_BINARY_DIR) + "/VpnExtension " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    *status = p ? pclose(p) : -1;
    return out;
  };
  int status = 0;
  auto out = runCmd("invoke NoSuchMethod", &status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out,
            "{\"error\":{\"code\":\"ERR_INTERNAL_ERROR\",\"message\":\"unsupported method: "
            "NoSuchMethod\"}}\n");
  runCmd("--help", &status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorlane
