/*
 * Pins how errors link into a chain and what can be seen through it. text() joins messages from
 * the outermost inwards, while is(), as(), hasFlag() and code() also find what a wrapped cause
 * carries. is() goes by identity and not by text, so a shared sentinel is recognised under a
 * wrapper.
 */
#include "util/error.h"

#include <gtest/gtest.h>

#include "util/result.h"

namespace util {
namespace {

struct DialFailure {
  std::string host;
};

TEST(ErrorTest, ChainOfThreeLevels) {
  // Only the root carries the payload and the flag, so whatever top reports of them has come
  // through two wraps.
  Error root = Error::withPayload("connection refused", DialFailure{"h"}, ErrorFlag::kResetsFlow);
  Error mid = Error::wrap("dial: tcp", root);
  Error top = Error::wrap("create xray instance", mid);

  EXPECT_EQ(top.text(), "create xray instance: dial: tcp: connection refused");
  EXPECT_EQ(top.message(), "create xray instance");
  EXPECT_TRUE(top.is(root));
  EXPECT_TRUE(top.is(mid));
  // The search runs from wrapper to cause, never back.
  EXPECT_FALSE(root.is(top));
  ASSERT_NE(top.as<DialFailure>(), nullptr);
  EXPECT_EQ(top.as<DialFailure>()->host, "h");
  EXPECT_EQ(top.as<int>(), nullptr);
  EXPECT_TRUE(top.hasFlag(ErrorFlag::kResetsFlow));
  EXPECT_FALSE(top.hasFlag(ErrorFlag::kTimeout));
  ASSERT_TRUE(top.cause().has_value());
  EXPECT_EQ(top.cause()->text(), "dial: tcp: connection refused");
  EXPECT_FALSE(root.cause().has_value());
}

TEST(ErrorTest, SentinelsAreIdentities) {
  Error wrapped = Error::wrap("parse", errUnsupported());
  EXPECT_TRUE(wrapped.is(errUnsupported()));
  EXPECT_TRUE(wrapped.hasFlag(ErrorFlag::kUnsupported));
  // Same text, different error: not the sentinel.
  EXPECT_FALSE(Error("unsupported operation").is(errUnsupported()));
  EXPECT_FALSE(wrapped.is(errCanceled()));
}

TEST(ErrorTest, WithCauseKeepsItsOwnTextButUnwraps) {
  Error cause("boom");
  // The text is taken as given, with no ": boom" appended as wrap() would do, yet the cause stays
  // reachable for is().
  Error e = Error::withCause("no supported option found: boom (2 tried)", cause);
  EXPECT_EQ(e.text(), "no supported option found: boom (2 tried)");
  EXPECT_TRUE(e.is(cause));
  EXPECT_EQ(Error::wrap("outer", e).text(), "outer: no supported option found: boom (2 tried)");
}

TEST(ErrorTest, SystemCodesAndCopiesWithFlags) {
  // The timeout flag is derived from the code; nobody sets it here.
  Error e = Error::fromCode(std::make_error_code(std::errc::timed_out), "dial");
  EXPECT_EQ(e.code(), std::errc::timed_out);
  EXPECT_TRUE(e.hasFlag(ErrorFlag::kTimeout));
  Error w = Error::wrap("outer", e);
  EXPECT_EQ(w.code(), std::errc::timed_out);

  Error plain("x");
  // Each with-call gives a changed copy, so plain keeps its flags as they were.
  Error flagged = plain.withFlags(ErrorFlag::kLocalNetwork).withPlatformCode(7);
  EXPECT_FALSE(plain.hasFlag(ErrorFlag::kLocalNetwork));
  EXPECT_TRUE(flagged.hasFlag(ErrorFlag::kLocalNetwork));
  EXPECT_EQ(flagged.platformCode(), 7);
  EXPECT_EQ(flagged.text(), "x");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = fail("nope");
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace util
