// The process-wide bulk budget and its short-lived records, on a manual clock.
#include "core/config/legsel/bulk_budget.h"

#include <gtest/gtest.h>

#include <functional>

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using util::Duration;
using util::TimePoint;

class BulkBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { legBulkResetForTest(); }
  void TearDown() override { legBulkResetForTest(); }
  util::ManualClock clock_;
};

struct ListCase {
  const char* name;
  std::function<bool(TimePoint, bool)> room;
  int size;
};

TEST_F(BulkBudgetTest, EachListAllowsItsSizePerHour) {
  const ListCase cases[] = {
      {"main", legBulkRoom, 8},
      {"one destination", legBulkOneRoom, 2},
      {"stay", legStayBulkRoom, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    legBulkResetForTest();
    TimePoint t0 = clock_.now();
    // Asking without taking books nothing.
    for (int i = 0; i < c.size + 3; ++i) EXPECT_TRUE(c.room(t0, false));
    for (int i = 0; i < c.size; ++i) EXPECT_TRUE(c.room(t0 + i * 1min, true)) << i;
    TimePoint full = t0 + Duration(c.size * 1min);
    EXPECT_FALSE(c.room(full, true));
    EXPECT_FALSE(c.room(full, false));
    // The first start turns an hour old: exactly one slot comes back.
    EXPECT_FALSE(c.room(t0 + 1h - 1ns, false));
    EXPECT_TRUE(c.room(t0 + 1h, true));
    EXPECT_FALSE(c.room(t0 + 1h, true));
    // Starts far in the future (a wall-clock jump taken as a start) do not hold the budget.
    legBulkResetForTest();
    for (int i = 0; i < c.size; ++i) EXPECT_TRUE(c.room(t0 + 2h, true));
    EXPECT_TRUE(c.room(t0, false));
  }
}

TEST_F(BulkBudgetTest, NinthStartIsRefusedUntilTheOldestOfTheLastEightTurnsAnHour) {
  TimePoint t0 = clock_.now();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(legBulkLeft(t0 + i * 5min), 8 - i);
    EXPECT_EQ(legBulkNextRoom(t0 + i * 5min), Duration::zero());
    ASSERT_TRUE(legBulkRoom(t0 + i * 5min, true));
  }
  TimePoint at = t0 + 40min;
  EXPECT_EQ(legBulkLeft(at), 0);
  EXPECT_FALSE(legBulkRoom(at, true));
  EXPECT_EQ(legBulkNextRoom(at), 20min);

  // The start at t0 leaves the hour and a new one takes its place: the answer now follows the
  // next-oldest of the last eight.
  EXPECT_TRUE(legBulkRoom(t0 + 1h, true));
  EXPECT_EQ(legBulkNextRoom(t0 + 1h), 5min);
  EXPECT_EQ(legBulkLeft(t0 + 1h + 5min), 1);
  EXPECT_EQ(legBulkNextRoom(t0 + 1h + 5min), Duration::zero());
}

TEST_F(BulkBudgetTest, RefundsGiveBackExactlyTheStartNamed) {
  TimePoint t0 = clock_.now();
  TimePoint a = t0, b = t0 + 1s;
  ASSERT_TRUE(legBulkRoom(a, true));
  ASSERT_TRUE(legBulkOneRoom(a, true));
  ASSERT_TRUE(legBulkRoom(b, true));
  ASSERT_TRUE(legBulkOneRoom(b, true));
  EXPECT_FALSE(legBulkOneRoom(b, false));
  EXPECT_EQ(legBulkLeft(b), 6);

  legBulkRefund(a);  // from both the main and the one-destination list
  EXPECT_EQ(legBulkLeft(b), 7);
  EXPECT_TRUE(legBulkOneRoom(b, false));
  legBulkRefund(a);        // already given back: nothing more
  legBulkRefund(t0 + 5s);  // never taken
  EXPECT_EQ(legBulkLeft(b), 7);

  for (int i = 0; i < 12; ++i) ASSERT_TRUE(legStayBulkRoom(t0 + i * 1s, true));
  EXPECT_FALSE(legStayBulkRoom(t0 + 20s, false));
  legStayBulkRefund(t0 + 3s);
  EXPECT_TRUE(legStayBulkRoom(t0 + 20s, false));
  EXPECT_EQ(legBulkLeft(b), 7);  // the stay list is its own
}

TEST_F(BulkBudgetTest, PassAndUnjudgedRecordsLastHalfAnHourPerLegAndNetwork) {
  struct Kind {
    const char* name;
    void (*note)(std::string_view, std::string_view, TimePoint);
    bool (*recent)(std::string_view, std::string_view, TimePoint);
  };
  const Kind kinds[] = {{"pass", legBulkNotePass, legBulkPassedRecently},
                        {"unjudged", legBulkNoteUnjudged, legBulkUnjudgedRecently}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    legBulkResetForTest();
    TimePoint t = clock_.now();
    k.note("leg-a", "net1", t);
    EXPECT_TRUE(k.recent("leg-a", "net1", t));
    EXPECT_TRUE(k.recent("leg-a", "net1", t + 30min - 1ns));
    EXPECT_FALSE(k.recent("leg-a", "net1", t + 30min));
    EXPECT_FALSE(k.recent("leg-a", "net1", t - 1s));  // a record from the future is no record
    EXPECT_FALSE(k.recent("leg-a", "net2", t));
    EXPECT_FALSE(k.recent("leg-b", "net1", t));
    // An empty id records nothing and reads false.
    k.note("", "net1", t);
    EXPECT_FALSE(k.recent("", "net1", t));
    // Forgetting removes both kinds of record.
    legBulkNotePass("leg-c", "net1", t);
    legBulkNoteUnjudged("leg-c", "net1", t);
    legBulkForgetPass("leg-c", "net1");
    EXPECT_FALSE(legBulkPassedRecently("leg-c", "net1", t));
    EXPECT_FALSE(legBulkUnjudgedRecently("leg-c", "net1", t));
  }
}

TEST_F(BulkBudgetTest, StreaksLoseOneCountPerWholeHourSinceUntil) {
  TimePoint until = clock_.now() + 2h;
  struct Case {
    Duration at;  // from `until`
    std::optional<int> n;
  };
  const Case cases[] = {
      {-90min, 3}, {0s, 3}, {59min, 3}, {1h, 2}, {2h + 59min, 1}, {3h, std::nullopt},
  };
  std::string key = legBulkStreakKey("leg-a", "net1", kLegStreakDeep);
  EXPECT_EQ(key, "leg-a|net1|deep");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::minutes>(c.at).count());
    legBulkResetForTest();
    legBulkNoteStreak(key, 3, until, until - 2h);
    auto got = legBulkStreakOf(key, until + c.at);
    ASSERT_EQ(got.has_value(), c.n.has_value());
    if (got) {
      EXPECT_EQ(got->n, *c.n);
      EXPECT_EQ(got->until, until);
    }
  }
  // A decayed streak is dropped: reading it at an earlier time finds nothing any more.
  legBulkResetForTest();
  legBulkNoteStreak(key, 1, until, until);
  EXPECT_FALSE(legBulkStreakOf(key, until + 1h));
  EXPECT_FALSE(legBulkStreakOf(key, until));
}

TEST_F(BulkBudgetTest, NotingAStreakPrunesDecayedOnesAndEndingRemovesTheKindsNamed) {
  TimePoint t = clock_.now();
  std::string old = legBulkStreakKey("leg-old", "net1", kLegStreakWeak);
  legBulkNoteStreak(old, 1, t, t);
  for (auto kind : kLegStreakKinds) {
    legBulkNoteStreak(legBulkStreakKey("leg-a", "net1", kind), 2, t + 2h, t + 2h);
    legBulkNoteStreak(legBulkStreakKey("leg-a", "net2", kind), 2, t + 2h, t + 2h);
  }
  // The note at t+2h pruned the old streak, which had decayed by then.
  EXPECT_FALSE(legBulkStreakOf(old, t));

  legBulkEndStreaks("leg-a", "net1", {kLegStreakWd, kLegStreakDns});
  for (auto kind : kLegStreakKinds) {
    bool ended = kind == kLegStreakWd || kind == kLegStreakDns;
    EXPECT_EQ(legBulkStreakOf(legBulkStreakKey("leg-a", "net1", kind), t + 2h).has_value(), !ended)
        << kind;
  }
  legBulkEndStreaks("leg-a", "net1");
  for (auto kind : kLegStreakKinds) {
    EXPECT_FALSE(legBulkStreakOf(legBulkStreakKey("leg-a", "net1", kind), t + 2h)) << kind;
    EXPECT_TRUE(legBulkStreakOf(legBulkStreakKey("leg-a", "net2", kind), t + 2h)) << kind;
  }
}

}  // namespace
}  // namespace config::legsel
