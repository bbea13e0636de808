/*
 * Checks small helpers against fixed expectations: hashing, base64url, log formatting, exception
 * texts and the limiter on fault lines. Log lines are caught by swapping the sink for one that
 * stores them, and the limiter runs on a manual clock, so its five-second spacing costs no real
 * waiting.
 */
#include <gtest/gtest.h>

#include "util/base64url.h"
#include "util/fault.h"
#include "util/fnv.h"
#include "util/log.h"

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Fnv1aTest, KnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(Base64UrlTest, RoundTripsAndRejects) {
  struct Case {
    std::string plain, encoded;
  };
  // The bytes fb ff fe split into the six-bit values 62, 63, 63, 62, the two digits where
  // base64url writes - and _ in place of + and /.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"f", "Zg"},
                                         {"fo", "Zm8"},
                                         {"foo", "Zm9v"},
                                         {"\xfb\xff\xfe", "-__-"},
                                         {"hello?>", "aGVsbG8_Pg"}}) {
    EXPECT_EQ(base64UrlEncode(c.plain), c.encoded);
    auto back = base64UrlDecode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*base64UrlDecode("Zm8="), "fo");  // padding accepted
  EXPECT_FALSE(base64UrlDecode("Zm+v"));     // standard alphabet is not base64url
  EXPECT_FALSE(base64UrlDecode("Z"));        // impossible length
  // Two digits hold 12 bits for one byte, so the last four must be zero: "Zg" ends in 100000, "Zh"
  // in 100001.
  EXPECT_FALSE(base64UrlDecode("Zh"));       // non-zero trailing bits
}

class CapturingSink {
 public:
  CapturingSink() {
    // The sink holds `this`, so the object must stay in place while installed; the destructor puts
    // the earlier sink back before `lines` goes away.
    previous_ = log::setSink([this](log::Level l, std::string_view m, const std::vector<log::Attr>& a) {
      lines.push_back({l, std::string(m), a});
    });
  }
  ~CapturingSink() { log::setSink(previous_); }
  struct Line {
    log::Level level;
    std::string message;
    std::vector<log::Attr> attrs;
    std::string attr(std::string_view key) const {
      for (const auto& x : attrs) {
        if (x.key == key) return x.value;
      }
      // Tells an absent key from one present with an empty value.
      return "<none>";
    }
  };
  std::vector<Line> lines;

 private:
  log::Sink previous_;
};

TEST(FaultLoggerTest, FirstThreeThenOnePerFiveSecondsPerSite) {
  CapturingSink sink;
  ManualClock clock;
  FaultLogger faults(clock);
  // Three of these ten become lines and seven are held back; the other site's report makes the
  // fourth line.
  for (int i = 0; i < 10; ++i) faults.report("relay", "recovered panic", {}, "stack");
  faults.report("other", "recovered panic", {}, "stack");  // another site has its own budget
  EXPECT_EQ(sink.lines.size(), 4u);
  clock.advance(4s);
  // Still inside the five seconds, so this is the eighth fault held back; the report at 5 s gets a
  // line and carries that count.
  faults.report("relay", "recovered panic", {}, "stack");
  EXPECT_EQ(sink.lines.size(), 4u);
  clock.advance(1s);
  faults.report("relay", "recovered panic", {{"why", "x"}}, std::string(10000, 's'));
  ASSERT_EQ(sink.lines.size(), 5u);
  const auto& last = sink.lines.back();
  EXPECT_EQ(last.level, log::Level::kError);
  EXPECT_EQ(last.attr("count"), "8");  // the faults held back since the last line
  EXPECT_EQ(last.attr("why"), "x");
  EXPECT_EQ(last.attr("stack").size(), kFaultStackLimit);
}

// Values with spaces and empty values are quoted, plain ones stay bare. Quotes and newlines inside
// a value are escaped, so one entry stays on one line.
TEST(LogTest, FormatQuotesWhereNeeded) {
  EXPECT_EQ(log::format("dial failed", {{"err", "connection refused"}, {"count", 3}, {"why", ""}}),
            R"(dial failed err="connection refused" count=3 why="")");
  EXPECT_EQ(log::format("x", {{"k", "a\"b\nc"}}), R"(x k="a\"b\nc")");
}

TEST(FaultTest, DescribesExceptions) {
  EXPECT_EQ(describeException(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  // A thrown int has no what() to take a text from.
  EXPECT_EQ(describeException(std::make_exception_ptr(42)), "unknown exception");
  EXPECT_LE(currentStack().size(), kFaultStackLimit);
}

}  // namespace
}  // namespace util
