// Durations written back the way configurations and log lines write them.
#include <gtest/gtest.h>

#include "util/duration_text.h"

namespace util {
namespace {

using namespace std::chrono_literals;

// Once minutes appear, the seconds are written even when zero, as in "1m0s"; shorter values use
// one unit with a decimal fraction. 3723500 ms is 3600 s + 120 s + 3.5 s, hence "1h2m3.5s".
TEST(DurationTextTest, FormatsShortestFirstAndReadsBack) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"},
      {6s, "6s"},
      {8500ms, "8.5s"},
      {60s, "1m0s"},
      {62s, "1m2s"},
      {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {1ms + 1ns, "1.000001ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDurationText(c.d), c.text);
    // The round trip must be exact to the nanosecond, as "1.000001ms" demands.
    auto back = parseDurationText(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

}  // namespace
}  // namespace util
