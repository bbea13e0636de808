/*
 * Drives the heartbeat wait one simulated second at a time, with a manual clock and an io_context
 * polled by hand, so two minutes of waiting take no real time. A fixture starts the wait as a
 * coroutine, then alternates clock steps and polls while collecting every new content of the state
 * file. The tests check when a wait ends, whether it reports a kick, and that it refreshes an
 * existing state file without creating one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "core/config/reconnect/heartbeat.h"
#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/state_file.h"
#include "temp_dir.h"

namespace config::reconnect {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct HeartbeatFixture {
  TempDir dir;
  util::ManualClock clock;
  PolicyStore policy{[](std::string_view) {}};
  ConnectionEpoch epoch;
  ReconnectStateStore state{clock, epoch, [this] { return dir.file("quill-reconnect-state"); }};
  boost::asio::io_context io;
  std::optional<bool> result;
  std::optional<util::Duration> endedAt;  // time into the wait at which the result was seen

  HeartbeatFixture() {
    ::chmod(dir.path().c_str(), 0700);
    epoch.advance();
  }
  void start(util::Duration d, std::shared_ptr<KickSignal> kick,
             const util::Context& ctx = util::Context::background()) {
    // The environment is built from the fixture's own clock, policy and epoch, so a test can
    // change any of them while the wait is running.
    HeartbeatEnv env{clock, policy, epoch, state};
    // The loop is driven step by step here: the file write runs inline.
    env.blocking = [](std::function<void()> fn) -> util::Task<void> {
      fn();
      co_return;
    };
    boost::asio::co_spawn(io, reconnSleepWithHeartbeatKick(env, ctx, d, epoch.current(), kick),
                          [this](std::exception_ptr e, bool kicked) {
                            // An exception leaves the result empty, so a wait that throws looks
                            // unfinished and fails the checks on the result.
                            if (!e) result = kicked;
                          });
    // Runs the coroutine up to its first suspension. A kick made beforehand ends the wait right
    // here, hence the end time of 0 s.
    io.poll();
    if (result) endedAt = 0s;
  }
  // Advances in steps of one second (bounded), recording each new state file content.
  std::vector<std::string> advance(util::Duration total,
                                   const std::function<void(util::Duration)>& each = {}) {
    std::vector<std::string> seen;
    // The bound keeps a wait that never finishes from hanging the test. Callers pass one second
    // more than the wait, so a late end still shows up as a wrong time.
    for (util::Duration t = 0s; t < total && !result; t += 1s) {
      clock.advance(1s);
      io.poll();
      if (each) each(t + 1s);
      // The callback may have kicked or cancelled, and this second poll lets the coroutine react
      // within the same simulated second.
      io.poll();
      if (result && !endedAt) endedAt = t + 1s;
      std::string now = testing::slurp(dir.file("quill-reconnect-state"));
      // Only a change against the last recorded content counts, so 30 identical reads between two
      // stamps add one entry.
      if (!now.empty() && (seen.empty() || seen.back() != now)) seen.push_back(now);
    }
    return seen;
  }
};

TEST(ReconnectHeartbeatTest, LongWaitRestampsOncePerProbeInterval) {
  HeartbeatFixture f;
  f.state.writeReconnectStateEsc(false, true, false);
  std::string written = testing::slurp(f.dir.file("quill-reconnect-state"));
  f.start(120s, nullptr);
  auto seen = f.advance(121s);
  // An empty optional is not equal to false, so this also proves that the wait finished.
  ASSERT_EQ(f.result, false);
  // With the default interval of 30 s the stamps fall at 30, 60 and 90 s. The wait ends at 120 s
  // without another one.
  ASSERT_EQ(seen.size(), 4u);  // the first write and three re-stamps
  EXPECT_EQ(seen[0], written);
  auto ts = [](const std::string& s) { return std::stoll(s.substr(s.find("\"ts\":") + 5)); };
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(ts(seen[i]) - ts(seen[i - 1]), 30'000);
    // Everything ahead of the timestamp must stay as first written: a re-stamp renews the time,
    // not the verdict.
    EXPECT_EQ(seen[i].substr(0, seen[i].find("\"ts\"")), seen[0].substr(0, seen[0].find("\"ts\"")));
  }
}

TEST(ReconnectHeartbeatTest, NothingIsStampedBeforeAWrite) {
  HeartbeatFixture f;
  f.start(120s, nullptr);
  EXPECT_TRUE(f.advance(121s).empty());
  EXPECT_EQ(f.result, false);
}

TEST(ReconnectHeartbeatTest, KickEpochAndShortWaits) {
  struct Case {
    const char* name;
    util::Duration wait;
    int probeSec;            // 0: default
    util::Duration eventAt;  // when the event happens (0: never)
    char event;              // 'k' kick, 'e' epoch advance, 'c' context cancel, 'p' kick before
    bool want;
    util::Duration endsBy;
  };
  // A kick or a cancel ends the wait at once, but an epoch change is noticed only at a slice
  // boundary. Moved at 40 s with 30 s slices it ends at 60 s; moved at 25 s with 10 s slices it
  // ends at 30 s.
  const Case cases[] = {
      {"no event: full wait", 45s, 0, 0s, ' ', false, 45s},
      {"kick mid-slice", 120s, 0, 40s, 'k', true, 40s},
      {"kick kept from before the wait", 120s, 0, 0s, 'p', true, 0s},
      {"epoch moved: stops at the slice end", 120s, 0, 40s, 'e', false, 60s},
      {"context ended", 120s, 0, 10s, 'c', false, 10s},
      {"wait shorter than a slice: one sleep", 20s, 0, 0s, ' ', false, 20s},
      {"probe interval from the policy", 50s, 10, 25s, 'e', false, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatFixture f;
    if (c.probeSec) {
      ASSERT_TRUE(f.policy.apply("{\"probeIntervalSec\":" + std::to_string(c.probeSec) + "}"));
    }
    auto kick = std::make_shared<KickSignal>();
    auto ctx = util::Context::withCancel(util::Context::background());
    if (c.event == 'p') kick->kick();
    f.start(c.wait, kick, ctx);
    f.advance(c.wait + 1s, [&](util::Duration t) {
      // Time starts at 1 s here, so an event time of 0 never matches.
      if (t != c.eventAt) return;
      if (c.event == 'k') kick->kick();
      if (c.event == 'e') f.epoch.advance();
      if (c.event == 'c') ctx.cancel();
    });
    ASSERT_TRUE(f.result.has_value());
    EXPECT_EQ(*f.result, c.want);
    EXPECT_EQ(f.endedAt, c.endsBy);
  }
}

}  // namespace
}  // namespace config::reconnect
