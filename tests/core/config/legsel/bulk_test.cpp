// Bulk checks on the simulator: downloads that freeze after a few kilobytes make the active leg a
// freeze suspect, the same download on a new connection decides, and a frozen leg is left only for
// one that passes it; hold-offs, the budget's reserve and void evidence keep the checks rare.
#include <gtest/gtest.h>

#include "core/config/legsel/bulk_budget.h"
#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;
using Access = selTestAccess;

class LegSelBulk : public ::testing::Test {
 protected:
  void SetUp() override { legBulkResetForTest(); }
  void TearDown() override { legBulkResetForTest(); }

  // Starts A and B with bulk checks on and a user flow open, so the stall scan runs.
  void start(World& w, const std::string& legs = "legs A(80ms) B(90ms)") {
    w.policy.bulk = true;
    w.script(legs + "; t=0s start");
    w.run(1s);
    ASSERT_EQ(w.sel->activeTCP(), "A");
    w.dial(false, false, 10min);
    w.run(100ms);
  }

  // `n` connections of `leg` that asked, got `bytes` of their reply and then nothing, spread over
  // `dests` destinations.
  void stallBand(World& w, const std::string& leg, int n, int dests, std::int64_t bytes = 8192) {
    for (int i = 0; i < n; ++i) {
      auto f = w.flows->add(leg, "site" + std::to_string(i % dests) + ".example:443", false,
                            nullptr, nullptr);
      f->noteTx(300);
      f->noteRx(bytes);
      held.push_back(f);
    }
  }

  std::vector<std::shared_ptr<config::xray::xrayFlow>> held;
};

std::string dump(const World& w) {
  return ::testing::PrintToString(w.lines());
}

TEST_F(LegSelBulk, ConnectionsThatStopAfter8KiBOverTwoDestinationsLeaveAFrozenLeg) {
  World w;
  start(w);
  w.legs["A"].freezeAfter = 8192;
  stallBand(w, "A", 3, 2);
  w.run(30s);
  EXPECT_TRUE(w.said(
      "[sel] A SUSPECT (3 connections over 2 destinations stopped after 4–24 KiB) — confirm"))
      << dump(w);
  EXPECT_TRUE(
      w.said("[sel] A frozen after 8192 B (7892 B of the body) (bulk probe) — once more on "
             "a new connection"))
      << dump(w);
  EXPECT_TRUE(w.said("[sel] A frozen (bulk probe: frozen after 8192 B (7892 B of the body))"));
  EXPECT_TRUE(
      w.said("[sel] A DEAD (freeze: bulk probe: frozen after 8192 B (7892 B of the body)) "
             "→ pinned pool → B (90ms, 1 candidate(s) probed)"))
      << dump(w);
  // The connections frozen inside the band are closed with the switch.
  EXPECT_TRUE(w.said("3 more inside the freeze band")) << dump(w);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_EQ(Access::leg(*w.sel, "A").cause, "freeze");
  // The candidate was judged with the same download, not a light probe.
  bool bulkAskOfB = false;
  for (const auto& e : w.events) {
    if (e.kind == "probe" && e.text == "B/" + std::to_string(kProbeBulk)) bulkAskOfB = true;
  }
  EXPECT_TRUE(bulkAskOfB);
}

TEST_F(LegSelBulk, AWinnerThatFreezesItsFirstDownloadIsLeftAfterOneMore) {
  World w;
  w.policy.bulk = true;
  w.script("legs A(80ms) B(90ms)");
  w.legs["A"].freezeAfter = 8192;
  w.script("t=0s start");
  w.run(20s);
  EXPECT_TRUE(w.said("[sel] A frozen after 8192 B (7892 B of the body) (bulk probe)")) << dump(w);
  EXPECT_TRUE(w.said("[sel] A frozen (bulk probe: frozen after 8192 B (7892 B of the body))"));
  EXPECT_EQ(w.sel->activeTCP(), "B");
}

TEST_F(LegSelBulk, EvidenceFromBeforeANetworkChangeIsVoid) {
  World w;
  start(w);
  w.legs["A"].freezeAfter = 8192;
  stallBand(w, "A", 3, 2);
  w.run(2s);
  w.script("t=0s net=k-cafe");
  w.run(2s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  w.dial(false, false, 10min);
  w.run(25s);
  EXPECT_FALSE(w.said("SUSPECT")) << dump(w);
  EXPECT_EQ(w.sel->activeTCP(), "A");
  // New evidence after the quiet counts again.
  stallBand(w, "A", 2, 2);
  w.run(15s);
  EXPECT_TRUE(w.said("[sel] A SUSPECT (2 connections over 2 destinations stopped after 4–24 KiB)"))
      << dump(w);
}

TEST_F(LegSelBulk, PassesHoldTheSameCheckOffTenMinutesThenThirtyThenTwoHours) {
  World w;
  start(w);
  const std::vector<std::pair<std::string, Duration>> ladder = {
      {"10m0s", 10min}, {"30m0s", 30min}, {"2h0m0s", 2h}};
  for (const auto& [text, hold] : ladder) {
    stallBand(w, "A", 2, 2);
    w.run(15s);
    EXPECT_TRUE(
        w.said("[sel] A: bulk confirm passed — no freeze; the stall band's bulk checks "
               "held off " +
               text))
        << text << dump(w);
    // Inside the hold-off the same evidence is logged as not checked, at most every 10 minutes.
    stallBand(w, "A", 2, 2);
    w.run(15s);
    EXPECT_TRUE(
        w.said("[sel] A: stall band (2 connections over 2 destinations stopped after "
               "4–24 KiB) not checked — its own bulk hold-off ("))
        << dump(w);
    w.run(hold);
    w.dial(false, false, 10h);
  }
  EXPECT_EQ(Access::leg(*w.sel, "A").bulk[kBulkBand].passes, 3);
  EXPECT_EQ(w.sel->activeTCP(), "A");
}

TEST_F(LegSelBulk, AWatchdogCheckIsHeldBackWhenOnlyTwoBulkStartsAreLeft) {
  World w;
  start(w);
  // The post-connect check took one start; five more leave two of eight.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(legBulkRoom(w.clock.now(), true));
  ASSERT_EQ(legBulkLeft(w.clock.now()), 2);
  w.sel->onSuspect("A", "watchdog", "XHTTP's watchdog fired", w.clock.now());
  w.run(1s);
  EXPECT_TRUE(
      w.said("[sel] the XHTTP watchdog's bulk checks held back: the process's bulk budget "
             "is nearly spent (2 of 8 left within 1h0m0s, kept for the other checks)"))
      << dump(w);
  EXPECT_FALSE(w.said("SUSPECT"));
  // With room, the watchdog makes a freeze suspect confirmed by a download of its own.
  legBulkResetForTest();
  w.run(10min);
  w.sel->onSuspect("A", "watchdog", "XHTTP's watchdog fired", w.clock.now());
  w.run(10s);
  EXPECT_TRUE(
      w.said("[sel] A SUSPECT (XHTTP's watchdog fired; bulk probe on a carrier of its own)"))
      << dump(w);
  EXPECT_TRUE(
      w.said("[sel] A: bulk confirm passed — no freeze; the XHTTP watchdog's bulk checks "
             "held off 10m0s"));
}

TEST_F(LegSelBulk, AFrozenLegIsKeptWhenNoOtherLegPassesTheSameDownload) {
  World w;
  start(w);
  w.legs["A"].freezeAfter = 8192;
  w.legs["B"].freezeAfter = 4096;
  stallBand(w, "A", 2, 2);
  w.run(40s);
  EXPECT_TRUE(
      w.said("[sel] A frozen (bulk probe) but no other leg passes the same probe — staying "
             "on it, next check in 15s"))
      << dump(w);
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "good");
  EXPECT_EQ(Access::leg(*w.sel, "B").cause, "freeze");
  // New connections pass the gate at once on the kept leg.
  auto d = w.dial();
  w.run(100ms);
  EXPECT_TRUE(d->done);
  EXPECT_EQ(d->result, "ok");
}

TEST_F(LegSelBulk, AStalledConnectionOnALegThatAnswersIsNotADeadLeg) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s start");  // bulk checks off: the light confirm decides
  w.run(1s);
  w.dial(false, false, 10min);
  w.run(100ms);
  // A connection that got a reply, asked again and heard nothing while the leg went silent.
  auto f = w.flows->add("A", "site.example:443", false, nullptr, nullptr);
  f->noteTx(300);
  f->noteRx(2000);
  w.run(100ms);
  f->noteTx(300);
  w.run(15s);
  EXPECT_TRUE(
      w.said("[sel] A SUSPECT (1 connection(s) that had carried data wrote and heard "
             "nothing for 6s, the leg silent as long) — confirm"))
      << dump(w);
  EXPECT_TRUE(
      w.said("[sel] A answered its confirm probe (80ms) — a stalled connection, not a dead "
             "leg; stall hold-off 10s"))
      << dump(w);
  EXPECT_EQ(w.sel->activeTCP(), "A");
}

TEST_F(LegSelBulk, FalseAlarmsOnSharedCarriersAreCheckedWithDownloadsOfTheirOwn) {
  World w;
  w.policy.bulk = true;
  w.make({{.tag = "A", .rtt = 80ms, .mux = true}, {.tag = "B", .rtt = 90ms}});
  w.sel->start();
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  // The first alarm's confirm answers on a fresh carrier: a download of its own passes.
  w.sel->onSuspect("A", "hello", "a connection got no answer", TimePoint{});
  w.run(11s);
  EXPECT_TRUE(
      w.said("[sel] A answered its confirm probe (80ms) on a fresh carrier, not on its "
             "open ones — bulk probe on a carrier of its own"))
      << dump(w);
  EXPECT_TRUE(
      w.said("[sel] A: bulk confirm passed — no freeze; the fresh-carrier bulk checks "
             "held off 10m0s"))
      << dump(w);
  // The fresh-carrier check is held off: a second alarm within a minute takes the twice rule's.
  w.legs["A"].freezeAfter = 8192;
  w.sel->onSuspect("A", "hello", "another connection got no answer", TimePoint{});
  w.run(20s);
  // Small replies pass on a fresh carrier, but the download freezes: the leg is left.
  EXPECT_TRUE(
      w.said("[sel] A SUSPECT (a second alarm within 1m0s answered on a fresh carrier "
             "(another connection got no answer)) — confirm"))
      << dump(w);
  EXPECT_EQ(w.sel->activeTCP(), "B");
  EXPECT_EQ(Access::leg(*w.sel, "A").cause, "freeze");
}

TEST(LegSelBulkVerdict, ResultsReadAsTheirWords) {
  struct Row {
    legProbeResult r;
    std::string word, detail;
  };
  auto make = [](auto f) {
    legProbeResult r;
    f(r);
    return r;
  };
  const std::vector<Row> rows = {
      {make([](auto& r) { r.cancelled = true; }), "cancelled", "no result"},
      {make([](auto& r) { r.local = true; }), "local", "the device's own refusal"},
      {make([](auto& r) {
         r.frozen = true;
         r.rx = 9000;
         r.body = 8000;
       }),
       "frozen", "after 9000 B (8000 B of the body)"},
      {make([](auto& r) {
         r.frozen = true;
         r.rx = 5000;
       }),
       "frozen", "after 5000 B"},
      {make([](auto& r) {
         r.cut = true;
         r.rx = 700;
       }),
       "cut", "after 700 B"},
      {make([](auto& r) { r.noResp = true; }), "unanswered", "after 0 B"},
      {make([](auto& r) { r.silent = true; }), "silent", "nothing came back"},
      {make([](auto&) {}), "silent", "no result in its time"},
      {make([](auto& r) {
         r.inconclusive = true;
         r.rx = 123;
       }),
       "inconclusive", "123 B"},
  };
  for (const auto& row : rows) {
    const auto [word, detail] = legBulkVerdict(row.r);
    EXPECT_EQ(word, row.word);
    EXPECT_EQ(detail, row.detail);
  }
}

}  // namespace
}  // namespace config::legsel
