// The path log: its lines, the gate that lets two a minute through per kind and sums up the rest,
// the key limit, the flush at the end, and the own monitor's delayed report.
#include "host/path_log.h"

#include <gtest/gtest.h>
#include <time.h>

namespace host {
namespace {

using namespace std::chrono_literals;

class FakeMonitor final : public PathMonitor {
 public:
  explicit FakeMonitor(bool* cancelled) : cancelled_(cancelled) {}
  void cancel() override { *cancelled_ = true; }

 private:
  bool* cancelled_;
};

struct Rig {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::vector<std::string> lines;
  std::function<void(const MonitorPath&)> update;
  bool cancelled = false;
  std::shared_ptr<QuillNePathLog> log = std::make_shared<QuillNePathLog>(
      clock,
      [this](const std::vector<std::string>& ls) {
        lines.insert(lines.end(), ls.begin(), ls.end());
      },
      [this](std::function<void(const MonitorPath&)> onUpdate) {
        update = std::move(onUpdate);
        return std::make_unique<FakeMonitor>(&cancelled);
      },
      [](std::function<void()> fn) { fn(); });

  Rig() { log->begin(); }
  std::string stampNow() const {
    const time_t secs = static_cast<time_t>(clock->wallNowNs() / 1'000'000'000);
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
  }
  void ignoredSame() { log->ignored(1, 1, false, false, "satisfied"); }
};

const std::string kIgnored =
    "[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial";
const std::string kActed =
    "[net] path update: satisfied, interfaces unknown - a change (was: satisfied, interfaces "
    "unknown), routes re-applied, re-dial scheduled";

TEST(PathLogTest, TheGateLetsTwoAMinuteThroughAndTellsWhatItHeld) {
  {
    // Three within a minute: the third is held and comes out before the next acted line.
    Rig r;
    r.ignoredSame();
    r.clock->advance(1s);
    r.ignoredSame();
    r.clock->advance(1s);
    r.ignoredSame();
    const auto heldAt = r.stampNow();
    EXPECT_EQ(r.lines, (std::vector<std::string>{kIgnored, kIgnored}));
    r.clock->advance(1s);
    r.log->acted(0, 30, 1, false, false, "satisfied");
    ASSERT_EQ(r.lines.size(), 4u);
    EXPECT_EQ(r.lines[2], kIgnored + " (held at " + heldAt + ", not said until now)");
    EXPECT_EQ(r.lines[3],
              "[net] path update: satisfied, interfaces unknown - a change (was: the same in what "
              "this line shows), routes re-applied, re-dial scheduled");
  }
  {
    // Four within a minute, a fifth after it: the fifth says how many it stands for.
    Rig r;
    std::string firstHeld;
    for (int i = 0; i < 4; ++i) {
      if (i == 2) firstHeld = r.stampNow();
      r.ignoredSame();
      r.clock->advance(5s);
    }
    r.clock->advance(60s);
    r.ignoredSame();
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], kIgnored + " (+2 like it since " + firstHeld + ")");
  }
}

TEST(PathLogTest, ALineOfANewKindEvictsTheKeyUsedLongestAgo) {
  for (int others : {31, 32}) {
    Rig r;
    for (int i = 0; i < 3; ++i) r.ignoredSame();  // the first key holds one line
    r.clock->advance(1s);
    for (int i = 0; i < others; ++i) {
      const std::string reason = {'x', static_cast<char>('a' + i % 26),
                                  static_cast<char>('a' + i / 26)};
      r.log->ignored(0, 2, false, false, "unsatisfied (" + reason + ")");
      r.clock->advance(1s);
    }
    r.lines.clear();
    r.log->end();
    // 32 keys fit; a 33rd pushes out the one used longest ago, and its held line with it.
    EXPECT_EQ(r.lines.size(), others == 31 ? 1u : 0u) << others;
  }
}

TEST(PathLogTest, EndWritesOneLinePerKeyOldestFirstAndStopsTheMonitor) {
  Rig r;
  for (int i = 0; i < 4; ++i) r.log->ignored(0, 1, false, false, "satisfied");  // two held
  r.clock->advance(2s);
  for (int i = 0; i < 3; ++i) r.log->ignored(2, 1, false, false, "satisfied");  // one held
  r.clock->advance(2s);
  r.lines.clear();
  const auto t0 = r.stampNow();
  r.log->end();
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_NE(r.lines[0].find("ignored (no previous path)"), std::string::npos);
  EXPECT_NE(r.lines[0].find(" (x2 held from "), std::string::npos);
  EXPECT_NE(r.lines[1].find("ignored (its description is unchanged)"), std::string::npos);
  EXPECT_NE(r.lines[1].find(" (held at "), std::string::npos);
  EXPECT_TRUE(r.cancelled);
  (void)t0;
}

TEST(PathLogTest, LinePieces) {
  struct Reason {
    std::string desc;
    std::optional<std::string> reason;
  };
  const std::vector<Reason> reasons = {
      {"unsatisfied (no default route)", "no default route"},
      {"path\n   reason = cellular denied  \nother (x)", "cellular denied"},
      {"unsatisfied (no route 2)", std::nullopt},
      {"unsatisfied (" + std::string(49, 'a') + ")", std::nullopt},
      {"unsatisfied (" + std::string(48, 'a') + ")", std::string(48, 'a')},
      {"unsatisfied", std::nullopt},
      {"unsatisfied ()", std::nullopt},
  };
  for (const auto& c : reasons) {
    EXPECT_EQ(QuillNePathLog::reasonFromDescription(c.desc), c.reason) << c.desc;
  }
  std::vector<MonitorPath::Interface> five = {{"en0", "wifi"},  {"utun3", "other"},
                                              {"en1", "wired"}, {"en2", "wired"},
                                              {"en3", "other"}, {"en4", "other"}};
  EXPECT_EQ(QuillNePathLog::interfaceText(five),
            "en0 wifi + en1 wired + en2 wired + en3 other + 1 more");
  EXPECT_EQ(QuillNePathLog::interfaceText({{"vltun0", "other"},
                                           {"eth0", "wired"},
                                           {"eth0", "wired"},
                                           {"9bad", "other"},
                                           {"has-dash", "other"}},
                                          "vltun0"),
            "eth0 wired + ? other");
  EXPECT_EQ(QuillNePathLog::interfaceText({}), "no interfaces");
  EXPECT_EQ(QuillNePathLog::statusName(3), "requiresConnection");
  EXPECT_EQ(QuillNePathLog::statusName(7), "status 7");

  Rig r;
  r.log->ignored(0, 2, true, true, "unsatisfied (no default route)");
  r.log->acted(1, 1.25, 1, false, false, std::nullopt);
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "[net] path update: unsatisfied (no default route), interfaces unknown, "
                         "expensive, constrained - ignored (no previous path), no re-dial",
                         "[net] path update: no path, interfaces unknown - a change (was: "
                         "unsatisfied (no default route), interfaces unknown, expensive, "
                         "constrained), 1.2 s after our own settings apply: routes re-applied, no "
                         "re-dial"}));
}

TEST(PathLogTest, TheOwnMonitorSpeaksOnlyWhenTheTunnelHeardNothing) {
  const MonitorPath one{1, {{"eth0", "wired"}}, false, false};
  const MonitorPath two{1, {{"eth0", "wired"}, {"wlan0", "wifi"}}, false, false};
  {
    Rig r;
    r.update(one);
    r.update(two);
    r.clock->advance(5s);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0],
              "[net] path update seen only by the NE's own monitor (no defaultPath update for the "
              "tunnel within 5 s): satisfied, eth0 wired + wlan0 wifi (was: satisfied, eth0 "
              "wired) - nothing done, no re-dial");
    // The tunnel's lines show what the monitor saw.
    r.log->acted(0, 10, 1, false, false, "satisfied");
    EXPECT_NE(r.lines.back().find("satisfied, eth0 wired + wlan0 wifi - a change"),
              std::string::npos);
  }
  {
    Rig r;
    r.update(one);
    r.update(two);
    r.clock->advance(2s);
    r.log->acted(0, 10, 1, false, false, "satisfied");
    r.clock->advance(10s);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].find("[net] path update: satisfied"), 0u);
  }
  {
    // A check from before begin() belongs to an old period.
    Rig r;
    r.update(one);
    r.update(two);
    r.log->begin();
    r.clock->advance(10s);
    EXPECT_TRUE(r.lines.empty());
  }
}

}  // namespace
}  // namespace host
