// Log gates: the key that makes near-identical lines one, the window and burst of a gate, the
// count a let-through line carries, the bound on keys, and what a drain reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/config/diag/log_gate.h"
#include "util/clock.h"

namespace config::diag {
namespace {

using namespace std::chrono_literals;

// Stamps are local time; the tests read them in UTC. ManualClock's wall time starts at Unix second
// 1700000000, 22:13:20 UTC.
class UtcZone {
 public:
  UtcZone() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(GateKey, BlanksWhatVariesBetweenRepeats) {
  struct Case {
    const char* line;
    const char* key;
  };
  const Case cases[] = {
      {"[12:34:56] leg a failed after 3.5s", "[#:#:#] leg a failed after #d"},
      {"at 1:02:03.456 it stalled", "at #:#:# it stalled"},
      {"took 1h2m3s, then 300 ms, then 5µs", "took #d, then #d, then #d"},
      {"read 1500 bytes of 2 KiB, 1 byte left, 3.5MB", "read #B of #B, #B left, #B"},
      {"try 3, attempt 12, veto 2, cycle 9", "try #, attempt #, veto #, cycle #"},
      {"#12 done 3/5, 4 more, 2 retries, 1 retry, 7 lines, 3 probes",
       "## done #/#, # more, # retries, "
       "# retry, # lines, # probes"},
      {"flow 127.0.0.1:51234->203.0.113.9:443 reset", "flow 127.0.0.1:#->203.0.113.9:443 reset"},
      // Words that only begin like a unit or a counter stay as they are.
      {"in 3 moments via v2 to host9", "in 3 moments via v2 to host9"},
      {"port :443-> stays", "port :443-> stays"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateKey(c.line), c.key) << c.line;
  }
}

TEST(GateKey, SameKeyForLinesThatDifferOnlyInNumbers) {
  EXPECT_EQ(gateKey("[10:00:01] dial failed after 2s (attempt 3)"),
            gateKey("[10:05:59] dial failed after 150ms (attempt 11)"));
  EXPECT_NE(gateKey("dial failed on leg a"), gateKey("dial failed on leg b"));
}

TEST(LogStamp, HoursMinutesSecondsInTheLocalZone) {
  UtcZone utc;
  EXPECT_EQ(logStampOf(1'700'000'000'000'000'000), "22:13:20");
  EXPECT_EQ(logStampOf(1'700'000'000'999'999'999), "22:13:20");
  EXPECT_EQ(logStampOf(0), "00:00:00");
  EXPECT_EQ(logStampOf(-1), "23:59:59");
}

class GateTest : public testing::Test {
 protected:
  UtcZone utc;
  util::ManualClock clock;
};

TEST_F(GateTest, BurstPassesThenHoldsUntilTheNextWindow) {
  logGate gate(5s, 3, &clock);
  std::vector<bool> passed;
  for (int i = 0; i < 4; ++i) {
    clock.advance(1s);
    passed.push_back(gate.pass("k", "line " + std::to_string(i)).pass);
  }
  EXPECT_EQ(passed, (std::vector<bool>{true, true, true, false}));
  clock.advance(1s);  // 4 s after the first line: still its window
  EXPECT_FALSE(gate.pass("k", "line 4").pass);
  clock.advance(1s);  // 5 s after it: a new window
  auto later = gate.pass("k", "line 5");
  EXPECT_TRUE(later.pass);
  EXPECT_EQ(later.suffix, " (+2 like it since 22:13:24)");
  // The count was said once; the next line in the window carries none.
  auto next = gate.pass("k", "line 6");
  EXPECT_TRUE(next.pass);
  EXPECT_EQ(next.suffix, "");
}

TEST_F(GateTest, WindowAndBurstAreKeptPerKey) {
  logGate gate(600s, 1, &clock);
  EXPECT_TRUE(gate.pass("a", "a1").pass);
  EXPECT_TRUE(gate.pass("b", "b1").pass);
  EXPECT_FALSE(gate.pass("a", "a2").pass);
  EXPECT_FALSE(gate.pass("a", "a3").pass);
  clock.advance(599s);
  EXPECT_FALSE(gate.pass("b", "b2").pass);
  clock.advance(1s);
  auto a = gate.pass("a", "a4");
  EXPECT_TRUE(a.pass);
  EXPECT_EQ(a.suffix, " (+2 like it since 22:13:20)");
}

TEST_F(GateTest, ForcedLineAlwaysPassesAndRestartsTheWindow) {
  logGate gate(600s, 1, &clock);
  EXPECT_TRUE(gate.pass("k", "one").pass);
  clock.advance(10s);
  EXPECT_FALSE(gate.pass("k", "two").pass);
  clock.advance(10s);
  auto forced = gate.passOpt("k", "three", true);
  EXPECT_TRUE(forced.pass);
  EXPECT_EQ(forced.suffix, " (+1 like it since 22:13:30)");
  // The forced line used the new window's burst.
  EXPECT_FALSE(gate.pass("k", "four").pass);
}

TEST_F(GateTest, KeepsAtMostSixtyFourKeysDroppingTheLeastRecentlyUsed) {
  logGate gate(600s, 1, &clock);
  for (std::size_t i = 0; i < kLogGateMaxKeys; ++i) {
    ASSERT_TRUE(gate.pass("k" + std::to_string(i), "x").pass);
    clock.advance(1s);
  }
  // k0 is used again, so k1 is now the least recently used.
  EXPECT_FALSE(gate.pass("k0", "x").pass);
  EXPECT_TRUE(gate.pass("new", "x").pass);
  EXPECT_EQ(gate.keyCount(), kLogGateMaxKeys);
  EXPECT_TRUE(gate.pass("k1", "x").pass) << "k1 was forgotten, so its window starts afresh";
  EXPECT_FALSE(gate.pass("k0", "x").pass) << "k0 was kept";
}

TEST_F(GateTest, DrainReportsHeldLinesOldestFirstAndForgetsThem) {
  logGate gate(600s, 1, &clock);
  gate.pass("a", "a0");
  gate.pass("b", "b0");
  gate.pass("a", "a1");  // 22:13:20
  clock.advance(5s);
  gate.pass("b", "b1");  // 22:13:25
  clock.advance(5s);
  gate.pass("b", "b2");
  clock.advance(5s);
  gate.pass("b", "b3");  // 22:13:35
  clock.advance(5s);
  gate.pass("c", "c0");  // passes: nothing held
  EXPECT_EQ(gate.drainHeld(), (std::vector<std::string>{
                                  "a1 (held at 22:13:20, not said until now)",
                                  "b3 (x3 held from 22:13:25 to 22:13:35, not said until now)",
                              }));
  EXPECT_TRUE(gate.drainHeld().empty());
  clock.advance(600s);
  EXPECT_EQ(gate.pass("b", "b4").suffix, "") << "drained lines are not counted again";
  gate.clear();
  EXPECT_EQ(gate.keyCount(), 0u);
}

TEST_F(GateTest, GateLineKeysByTheLineAndAppendsTheCount) {
  logGate gate(10s, 1, &clock);
  EXPECT_EQ(gateLine(gate, "mux failed after 2s"), "mux failed after 2s");
  EXPECT_EQ(gateLine(gate, "mux failed after 3s"), std::nullopt);
  EXPECT_EQ(gateLine(gate, "something else"), "something else");
  clock.advance(10s);
  EXPECT_EQ(gateLine(gate, "mux failed after 9s"),
            "mux failed after 9s (+1 like it since 22:13:20)");
}

TEST(ProcessGates, HaveTheirWindowsAndBursts) {
  struct Case {
    logGate& gate;
    util::Duration every;
    int burst;
  };
  const Case cases[] = {
      {packetGate(), 5s, 3},      {engineGate(), 600s, 1}, {engineShortGate(), 10s, 1},
      {reconnectGate(), 600s, 1}, {poolGate(), 600s, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.every(), c.every);
    EXPECT_EQ(c.gate.burst(), c.burst);
  }
}

}  // namespace
}  // namespace config::diag
