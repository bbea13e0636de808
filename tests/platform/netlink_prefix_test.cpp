#include <gtest/gtest.h>

#include "platform/netlink.h"

namespace platform {
namespace {

TEST(Ipv4PrefixTest, ParsesAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
    const char* canonical;
  };
  const Case cases[] = {
      {"10.0.0.0/8", true, "10.0.0.0/8"},       {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"192.0.2.7", true, "192.0.2.7/32"},      {"240.0.0.0/4", true, "240.0.0.0/4"},
      {"10.0.0.1/8", false, ""},                {"10.0.0.0/33", false, ""},
      {"10.0.0.0/", false, ""},                 {"10.0.0/8", false, ""},
      {"10.0.0.0/-1", false, ""},               {"fd00::/8", false, ""},
      {"10.0.0.0/8x", false, ""},               {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Ipv4Prefix::parse(c.text);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(p->text(), c.canonical);
  }
  EXPECT_EQ(Ipv4Prefix::parse("10.111.0.1/24", true)->text(), "10.111.0.1/24");
}

}  // namespace
}  // namespace platform
