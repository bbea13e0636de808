// The host's rtnetlink calls inside a namespace of the test, read back with iproute2.
#include <gtest/gtest.h>

#include "e2e/netns.h"
#include "e2e/world.h"
#include "platform/netlink.h"
#include "platform/tun_device.h"

namespace e2e {
namespace {

using platform::Ipv4Prefix;
using platform::RouteKind;

Ipv4Prefix P(const char* t) { return *Ipv4Prefix::parse(t, true); }

TEST(NetlinkTest, AppliesAndRemovesTheTunnelsRoutesAndRules) {
  if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  NetNs ns("vl-nl");
  EnterNs in(ns);
  ASSERT_TRUE(in.ok());
  auto tun = platform::TunDevice::open("tun9");
  ASSERT_TRUE(tun) << tun.error().text();
  auto nl = platform::Netlink::open();
  ASSERT_TRUE(nl) << nl.error().text();

  ASSERT_TRUE(nl->setLink("tun9", true, 1400));
  ASSERT_TRUE(nl->addAddress("tun9", P("10.111.0.1/24")));
  ASSERT_TRUE(nl->addRoute(100, P("0.0.0.0/0"), RouteKind::kUnicast, "tun9"));
  ASSERT_TRUE(nl->addRoute(100, P("10.0.0.0/8"), RouteKind::kThrow));
  ASSERT_TRUE(nl->addRoute(1000, P("0.0.0.0/0"), RouteKind::kUnreachable));
  ASSERT_TRUE(nl->addMarkRule(0x2a, 100, 5100));
  ASSERT_TRUE(nl->addSuppressMainRule(5000));

  auto link = capture("ip -n " + ns.name() + " link show tun9").out;
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(capture("ip -n " + ns.name() + " -4 addr show tun9").out.find("10.111.0.1/24"), std::string::npos);
  auto t100 = capture("ip -n " + ns.name() + " route show table 100").out;
  EXPECT_NE(t100.find("default dev tun9"), std::string::npos) << t100;
  EXPECT_NE(t100.find("throw 10.0.0.0/8"), std::string::npos) << t100;
  EXPECT_NE(capture("ip -n " + ns.name() + " route show table 1000").out.find("unreachable default"),
            std::string::npos);
  auto rules = capture("ip -n " + ns.name() + " rule").out;
  EXPECT_NE(rules.find("5100:\tnot from all fwmark 0x2a lookup 100"), std::string::npos) << rules;
  EXPECT_NE(rules.find("5000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos) << rules;

  // A second rule at the same place is refused rather than stacked.
  EXPECT_FALSE(nl->addMarkRule(0x2a, 100, 5100));
  // Errors name what failed.
  auto missing = nl->addRoute(100, P("1.2.3.0/24"), RouteKind::kUnicast, "nosuchif0");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("nosuchif0"), std::string::npos);

  ASSERT_TRUE(nl->deleteRules(5100));
  ASSERT_TRUE(nl->deleteRules(5000));
  ASSERT_TRUE(nl->deleteRules(5000));  // nothing left: not an error
  ASSERT_TRUE(nl->flushTable(100));
  ASSERT_TRUE(nl->flushTable(1000));
  EXPECT_EQ(capture("ip -n " + ns.name() + " route show table 100").out, "");
  EXPECT_EQ(capture("ip -n " + ns.name() + " route show table 1000").out, "");
  rules = capture("ip -n " + ns.name() + " rule").out;
  EXPECT_EQ(rules.find("5100:"), std::string::npos) << rules;
  EXPECT_EQ(rules.find("5000:"), std::string::npos) << rules;
}

}  // namespace
}  // namespace e2e
