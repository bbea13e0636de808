/*
 * Covers two small pieces of shared state: a slot that keeps a prefetched configuration for one
 * connection epoch, and marks that tell a parse-only build from a live one. The slot hands out its
 * content only while epoch, kind and age fit, and puts the extras saved with it back in force. The
 * marks are counted per task identity, so a second thread is used to ask the same question from
 * outside the marking task.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/config/reconnect/parse_only.h"
#include "core/config/reconnect/prefetch.h"

namespace config::reconnect {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectPrefetchTest, TakeRules) {
  struct Case {
    const char* name;
    const char* storedKind;
    util::Duration age;
    int askEpochDelta;  // the asked epoch relative to the stored one
    const char* askKind;
    bool found;
  };
  // The age limit is inclusive: 900 s still counts, 901 s does not. An empty kind matches
  // anything, whether it is missing on the stored or on the asking side.
  const Case cases[] = {
      {"same epoch and kind", "xray", 10s, 0, "xray", true},
      {"900 s old still counts", "xray", 900s, 0, "xray", true},
      {"901 s old is stale", "xray", 901s, 0, "xray", false},
      {"other kind", "xray", 0s, 0, "awg", false},
      {"no kind asked", "xray", 0s, 0, "", true},
      {"no kind stored", "", 0s, 0, "singbox", true},
      {"other epoch", "xray", 0s, 1, "xray", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::ManualClock clock;
    ConnectionEpoch epoch;
    PrefetchSlot slot(clock, epoch);
    auto e = epoch.advance();
    slot.storePrefetchedConfigKind(e, c.storedKind, "CONFIG");
    clock.advance(c.age);
    // A miss is reported as an empty string, which is also why an empty configuration is not worth
    // storing.
    EXPECT_EQ(slot.takePrefetchedConfigKind(e + c.askEpochDelta, c.askKind),
              c.found ? "CONFIG" : "");
  }
}

TEST(ReconnectPrefetchTest, StoreTakeClearAndExtras) {
  util::ManualClock clock;
  ConnectionEpoch epoch;
  PrefetchSlot slot(clock, epoch);
  std::string inForce = "fp-A";
  // The first hook captures the extras when a configuration is stored, the second restores them
  // when it is taken. Here both work on one string, so the effect can be read directly.
  slot.setExtrasHooks({[&] { return std::any(inForce); },
                       [&](const std::any& a) { inForce = std::any_cast<std::string>(a); }});
  auto e = epoch.advance();
  // Storing under a past epoch must not fill the slot, or a slow prefetch from an earlier
  // connection could reach the current one.
  slot.storePrefetchedConfigKind(e - 1, "xray", "OLD");  // not the current epoch: ignored
  slot.storePrefetchedConfigKind(e, "xray", "");         // empty: ignored
  EXPECT_EQ(slot.takePrefetchedConfigKind(e - 1, "xray"), "");
  EXPECT_EQ(slot.takePrefetchedConfigKind(e, "xray"), "");

  slot.storePrefetchedConfigKind(e, "xray", "CONFIG");
  inForce = "fp-B";
  EXPECT_EQ(slot.takePrefetchedConfigKind(e, "xray"), "CONFIG");
  EXPECT_EQ(inForce, "fp-A");  // the extras that came with the configuration are back in force
  EXPECT_EQ(slot.takePrefetchedConfigKind(e, "xray"), "CONFIG");  // a take leaves it in place
  slot.clearPrefetchedConfig();
  EXPECT_EQ(slot.takePrefetchedConfigKind(e, "xray"), "");
}

// An identity of 0 leaves the thread without a scope, as for code that runs outside any known
// task. The join comes before the return, so the captured references stay valid and the result is
// complete.
BuildClass classifyOnOtherThread(const ParseOnlyMarks& marks, std::uint64_t identity) {
  BuildClass out;
  std::thread([&] {
    std::optional<TaskIdentityScope> scope;
    if (identity) scope.emplace(identity);
    out = marks.classifyBuild();
  }).join();
  return out;
}

TEST(ReconnectParseOnlyTest, MarksFollowTheTask) {
  ParseOnlyMarks marks;
  // The first flag says the build may be parse-only, the second that this is certain. A caller
  // without an identity gets the first alone while some task is marked.
  const BuildClass live{false, false}, mineKnown{true, true}, unknown{true, false};
  TaskIdentityScope me(newTaskIdentity());
  EXPECT_EQ(marks.classifyBuild(), live);

  marks.SetParseOnly(true);
  // Marks are counted, so two calls to switch on need two to switch off.
  marks.SetParseOnly(true);
  EXPECT_EQ(marks.classifyBuild(), mineKnown);
  EXPECT_EQ(classifyOnOtherThread(marks, 0), unknown);               // cannot tell: careful
  EXPECT_EQ(classifyOnOtherThread(marks, newTaskIdentity()), live);  // another task's build
  marks.SetParseOnly(false);
  EXPECT_EQ(marks.classifyBuild(), mineKnown);  // nested sections: still inside one
  marks.SetParseOnly(false);
  EXPECT_EQ(marks.classifyBuild(), live);

  // An unmatched "off" leaves the count at zero instead of below it.
  marks.SetParseOnly(false);
  // Had the count dropped to -1, this call would only bring it back to 0 and the build would
  // wrongly count as live.
  marks.SetParseOnly(true);
  EXPECT_EQ(marks.classifyBuild(), mineKnown);
  marks.SetParseOnly(false);
  EXPECT_EQ(marks.classifyBuild(), live);
}

}  // namespace
}  // namespace config::reconnect
