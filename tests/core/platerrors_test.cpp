#include "core/platerrors/platerrors.h"

#include <gtest/gtest.h>

namespace platerrors {
namespace {

PlatformErrorRef example() {
  return MakePlatformError(InvalidConfig, "invalid reporter config", {},
                           NewPlatformError(InternalError, "boom"));
}

TEST(PlatformErrorTest, ExampleTextAndJsonByteForByte) {
  auto e = example();
  EXPECT_EQ(e->Error(), "(ERR_INVALID_CONFIG) invalid reporter config: (ERR_INTERNAL_ERROR) boom");
  EXPECT_EQ(*MarshalJSONString(e),
            R"({"code":"ERR_INVALID_CONFIG","message":"invalid reporter config","cause":{"code":"ERR_INTERNAL_ERROR","message":"boom"}})");
  EXPECT_EQ(e->Unwrap(), e->Cause);
}

TEST(PlatformErrorTest, ChainOfThreeJoinsOutermostToInnermost) {
  auto e = MakePlatformError(ProviderError, "a", {},
                             MakePlatformError(FetchConfigFailed, "b", {},
                                               NewPlatformError("   ", "c")));
  EXPECT_EQ(e->Error(),
            "(ERR_PROVIDER) a: (ERR_FETCH_CONFIG_FAILURE) b: (ERR_INTERNAL_ERROR) c");
}

TEST(PlatformErrorTest, JsonKeysDetailsOrderAndCauseCodeUnchanged) {
  EXPECT_EQ(*MarshalJSONString(NewPlatformError(InternalError, "m")),
            R"({"code":"ERR_INTERNAL_ERROR","message":"m"})");
  auto e = MakePlatformError(" ", "m", {{"url", "u"}, {"httpStatus", "401"}, {"Z", 1}},
                             NewPlatformError("", "inner"));
  // Blank code of the error itself fixed; the cause's code written as it is.
  EXPECT_EQ(*MarshalJSONString(e),
            R"({"code":"ERR_INTERNAL_ERROR","message":"m","details":{"Z":1,"httpStatus":"401","url":"u"},"cause":{"code":"","message":"inner"}})");
  // The shared original is not changed by marshalling.
  EXPECT_EQ(e->Code, " ");
}

TEST(PlatformErrorTest, InvalidUtf8IsReplacedNotThrown) {
  auto e = NewPlatformError(InternalError, std::string("bad \xff\xfe byte"));
  auto json = MarshalJSONString(e);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\"code\":\"ERR_INTERNAL_ERROR\",\"message\":\"bad \xEF\xBF\xBD\xEF\xBF\xBD byte\"}");
}

TEST(PlatformErrorTest, NilHandling) {
  auto json = MarshalJSONString(nullptr);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().text(), "a non-nil PlatformError is required");
  EXPECT_EQ(ToPlatformError(PlatformErrorRef{}), nullptr);
  EXPECT_EQ(ToPlatformError(std::optional<util::Error>{}), nullptr);
}

TEST(ToPlatformErrorTest, BlankCodeGivesCorrectedCopy) {
  auto shared = NewPlatformError("   ", "keep me");
  auto fixed = ToPlatformError(shared);
  EXPECT_EQ(fixed->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(fixed->Message, "keep me");
  EXPECT_EQ(shared->Code, "   ");  // a copy, not an edit of what others hold
  auto good = NewPlatformError(InvalidConfig, "x");
  EXPECT_EQ(ToPlatformError(good), good);  // unchanged reference
}

TEST(ToPlatformErrorTest, OtherErrorsBecomeInternalAndWrappersAreNotSearched) {
  auto plain = ToPlatformError(util::Error::wrap("dial", util::Error("refused")));
  EXPECT_EQ(plain->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(plain->Message, "dial: refused");

  auto carried = asError(NewPlatformError(ProxyServerUnreachable, "failed to dial to the server"));
  EXPECT_EQ(ToPlatformError(carried)->Code, "ERR_PROXY_SERVER_UNREACHABLE");
  auto wrapped = ToPlatformError(util::Error::wrap("outer", carried));
  EXPECT_EQ(wrapped->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(wrapped->Message, "outer: (ERR_PROXY_SERVER_UNREACHABLE) failed to dial to the server");
}

}  // namespace
}  // namespace platerrors
