/*
 * Checks what happens when a session ends, first on a SessionEnd with recording hooks, then
 * through the methods the engine offers by name. Either kind of end moves the epoch forward,
 * removes the state file and runs the hooks in a fixed order that depends on the kind. The tests
 * by name work on process-wide objects and must put them back afterwards, while the command line
 * test starts child processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/session_end.h"
#include "core/config/reconnect/state_file.h"
#include "core/config/reconnect/state_folder.h"
#include "core/vorlane/vorlane.h"
#include "temp_dir.h"

namespace config::reconnect {
namespace {

using testing::TempDir;

// Members are built in the order of declaration, so the epoch and state store exist before the
// SessionEnd that receives them. Each hook appends its name to one shared list, which makes the
// order of the steps comparable.
struct SessionEndFixture {
  TempDir dir;
  util::ManualClock clock;
  ConnectionEpoch epoch;
  ReconnectStateStore state{clock, epoch, [this] { return dir.file("quill-reconnect-state"); }};
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  SessionEnd end{epoch, state, [this](std::string_view l) { lines.emplace_back(l); }};

  explicit SessionEndFixture(bool telemetry) {
    ::chmod(dir.path().c_str(), 0700);
    // Builds a hook that only records a name. The name is copied into the hook, since the argument
    // is gone by the time the hook runs.
    auto note = [this](std::string s) { return [this, s] { steps.push_back(s); }; };
    end.updateHooks([&](SessionEndHooks& h) {
      h.endGatedLog = note("gatedLog");
      // The returned flag tells whether a telemetry session was really ended. With false, the
      // closing log line is left out, as the third case shows.
      h.endTelemetrySession = [this, telemetry](std::string_view reason) {
        steps.push_back("telemetry:" + std::string(reason));
        return telemetry;
      };
      h.resetFailureBudget = [this] {
        // The epoch has moved on by the time the supervisor's budget is reset.
        steps.push_back("budget@" + std::to_string(epoch.current()));
      };
      h.forgetPrefetchHash = note("prefetchHash");
      // Records whether the written state is still there at this moment, which proves that it is
      // cleared before the live transports are emptied.
      h.emptyLiveTransports = [this] {
        steps.push_back(std::string("live,state=") + (state.snapshot().written ? "kept" : "gone"));
      };
      h.closeLegSelectors = [this](std::string_view why) {
        steps.push_back("selectors:" + std::string(why));
      };
      h.closeAbandonedEngineBox = note("engineBox");
      h.clearEngineReuse = note("reuse");
      // Throws after recording its name. The steps listed behind it in each case can appear only
      // if the exception is caught for this step alone.
      h.stopMemoryGuard = [this]() {
        steps.push_back("memGuard");
        throw std::runtime_error("x");
      };
      h.dropCoreSwitch = note("coreSwitch");
      h.resetMirrorMemory = note("mirror");
    });
    // The first advance gives epoch 1, so an end that moves it exactly once leaves 2. The state is
    // written afterwards, so that there is a file to remove.
    epoch.advance();
    state.writeReconnectStateEsc(false, true, false);
  }
};

TEST(ReconnectSessionEndTest, StepsRunInOrder) {
  struct Case {
    const char* name;
    void (SessionEnd::*call)();
    bool telemetry;
    std::vector<std::string> steps;
    std::vector<std::string> lines;
  };
  // The two kinds differ in more than their texts. A close forgets the prefetch hash and empties
  // the live transports before the selectors are closed; an abandoned start leaves the hash alone
  // and empties the transports only after the engine reuse is cleared.
  const Case cases[] = {
      {"close",
       &SessionEnd::OnVPNClose,
       true,
       {"gatedLog", "telemetry:close", "budget@2", "prefetchHash", "live,state=gone",
        "selectors:vpn closed", "engineBox", "reuse", "memGuard", "coreSwitch", "mirror"},
       {"[tunnel] session closed (disconnect)"}},
      {"abandoned",
       &SessionEnd::OnClientAbandoned,
       true,
       {"gatedLog", "telemetry:abandoned", "budget@2", "selectors:client abandoned", "engineBox",
        "reuse", "live,state=gone", "memGuard", "coreSwitch", "mirror"},
       {"[tunnel] session closed (the start failed: the core was abandoned)"}},
      {"close without a telemetry session",
       &SessionEnd::OnVPNClose,
       false,
       {"gatedLog", "telemetry:close", "budget@2", "prefetchHash", "live,state=gone",
        "selectors:vpn closed", "engineBox", "reuse", "memGuard", "coreSwitch", "mirror"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEndFixture f(c.telemetry);
    (f.end.*c.call)();  // a faulting step (the memory guard here) does not stop the rest
    EXPECT_EQ(f.steps, c.steps);
    EXPECT_EQ(f.lines, c.lines);
    EXPECT_EQ(f.epoch.current(), 2u);
    // The file itself must be gone, not just the copy in memory, because another process could
    // still read it.
    EXPECT_EQ(::access(f.dir.file("quill-reconnect-state").c_str(), F_OK), -1);
  }
}

TEST(ReconnectMethodsTest, PolicyAndStateThroughInvokeMethod) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  setEngineLogDir(dir.path());

  auto bad = vorlane::InvokeMethod("SetReconnectPolicy", R"({"reconnectEnabled":"yes"})");
  ASSERT_NE(bad.Error, nullptr);
  EXPECT_EQ(bad.Error->Code, "ERR_INTERNAL_ERROR");
  // The decoder's message passes through unchanged, and only the error code is added around it.
  EXPECT_EQ(bad.Error->Message, R"(reconnect policy: "reconnectEnabled" is not a boolean)");

  auto ok = vorlane::InvokeMethod("SetReconnectPolicy", R"({"reconnectEnabled":true})");
  EXPECT_EQ(ok.Error, nullptr);
  EXPECT_TRUE(reconnectEnabled());

  auto policyFile = dir.file("reconnectPolicy.json");
  // Both values differ from what is in force, so the checks below can pass only if the file was
  // really loaded. 15 s is also above the minimum, so it is used as it stands.
  testing::spit(policyFile, R"({"reconnectEnabled":false,"probeIntervalSec":15})");
  EXPECT_EQ(vorlane::InvokeMethod("SetReconnectPolicyPath", policyFile).Error, nullptr);
  reloadReconnectPolicyFromFile();
  EXPECT_FALSE(reconnectEnabled());
  EXPECT_EQ(reconnectProbeInterval(), std::chrono::seconds(15));

  EXPECT_EQ(vorlane::InvokeMethod("GetReconnectState", "").Value, "");
  // The counter belongs to the whole process and other tests may have moved it, so later checks
  // are relative to this value.
  std::uint64_t e = connectionEpoch().current();
  reconnectState().publishVerdict(e, true, false);
  auto got = vorlane::InvokeMethod("GetReconnectState", "");
  EXPECT_EQ(got.Error, nullptr);
  // Only the part up to the timestamp is compared, since the time itself changes from run to run.
  EXPECT_EQ(got.Value.rfind(R"({"alive":true,"reconnecting":false,"ts":)", 0), 0u) << got.Value;

  auto closed = vorlane::InvokeMethod("CloseVPN", "");
  ASSERT_NE(closed.Error, nullptr);
  // The call reports an error, yet the session end behind it has run: the epoch has moved by one
  // and the state reads as empty.
  EXPECT_EQ(closed.Error->Message, "unsupported operation");
  EXPECT_EQ(connectionEpoch().current(), e + 1);
  EXPECT_EQ(vorlane::InvokeMethod("GetReconnectState", "").Value, "");

  // A new verdict is published under the new epoch first. Without it the state would already be
  // empty and the last check would prove nothing.
  reconnectState().publishVerdict(e + 1, false, true);
  auto abandoned = vorlane::InvokeMethod("OnClientAbandoned", "");
  EXPECT_EQ(abandoned.Error, nullptr);
  EXPECT_EQ(connectionEpoch().current(), e + 2);
  EXPECT_EQ(vorlane::InvokeMethod("GetReconnectState", "").Value, "");

  // Path, policy and folder outlive this test, so they are reset here for whatever runs next in
  // the same process.
  vorlane::InvokeMethod("SetReconnectPolicyPath", "");
  ASSERT_TRUE(SetReconnectPolicy("{}"));
  setEngineLogDir("");
}

TEST(ReconnectMethodsTest, CommandLineInvoke) {
  TempDir dir;  // an unsafe state folder for the child: its answer must be empty
  ::chmod(dir.path().c_str(), 0777);
  auto runCmd = [&](const std::string& args) {
    // TMPDIR is set for the child alone and leaves this process untouched. Error output is
    // discarded, so the comparisons see only the answer.
    std::string cmd = "TMPDIR=" + dir.path() + " " + std::string(VL_BINARY_DIR) + "/VpnExtension " +
                      args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
  };
  // Success is an empty value in a JSON object, followed by a line end. Each call runs a new
  // process, so the policy set here does not reach the calls below.
  EXPECT_EQ(runCmd("invoke SetReconnectPolicy '{\"reconnectEnabled\":true}'"),
            "{\"value\":\"\"}\n");
  auto refused = runCmd("invoke SetReconnectPolicy '{\"reconnectEnabled\":1}'");
  // The message travels inside a JSON string, so its own quotes arrive with a backslash and must
  // be searched for in that form.
  EXPECT_NE(refused.find("\\\"reconnectEnabled\\\" is not a boolean"), std::string::npos)
      << refused;
  auto state = runCmd("invoke GetReconnectState");
  EXPECT_NE(state.find("{\"value\":\"\"}"), std::string::npos) << state;
}

}  // namespace
}  // namespace config::reconnect
