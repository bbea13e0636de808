// The host's rtnetlink calls inside a namespace of the test, read back with iproute2.
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>

#include <cerrno>

#include "e2e/netns.h"
#include "e2e/world.h"
#include "platform/netlink.h"
#include "platform/tun_device.h"

namespace e2e {
namespace {

using platform::Ipv4Prefix;
using platform::RouteKind;

Ipv4Prefix P(const char* t) {
  return *Ipv4Prefix::parse(t, true);
}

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
  EXPECT_NE(capture("ip -n " + ns.name() + " -4 addr show tun9").out.find("10.111.0.1/24"),
            std::string::npos);
  auto t100 = capture("ip -n " + ns.name() + " route show table 100").out;
  EXPECT_NE(t100.find("default dev tun9"), std::string::npos) << t100;
  EXPECT_NE(t100.find("throw 10.0.0.0/8"), std::string::npos) << t100;
  EXPECT_NE(
      capture("ip -n " + ns.name() + " route show table 1000").out.find("unreachable default"),
      std::string::npos);
  auto rules = capture("ip -n " + ns.name() + " rule").out;
  EXPECT_NE(rules.find("5100:\tnot from all fwmark 0x2a lookup 100"), std::string::npos) << rules;
  EXPECT_NE(rules.find("5000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
      << rules;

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

TEST(NetlinkTest, Ipv6AddressesRoutesRulesAndMarkedLookups) {
  if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  NetNs ns("vl-nl6");
  EnterNs in(ns);
  ASSERT_TRUE(in.ok());
  auto tun = platform::TunDevice::open("tun9");
  ASSERT_TRUE(tun) << tun.error().text();
  auto nl = platform::Netlink::open();
  ASSERT_TRUE(nl) << nl.error().text();
  auto P6 = [](const char* t) { return *platform::IpPrefix::parse(t, true); };

  ASSERT_TRUE(nl->setLink("tun9", true, 1500));
  auto addr = nl->addAddress("tun9", P6("fd00::1/128"));
  ASSERT_TRUE(addr) << addr.error().text();
  ASSERT_TRUE(nl->addAddress("tun9", P6("10.111.0.1/24")));
  ASSERT_TRUE(nl->addRoute(100, P6("::/0"), RouteKind::kUnicast, "tun9", 1024));
  ASSERT_TRUE(nl->addRoute(100, P6("2001:db8::/32"), RouteKind::kThrow, {}, 1024));
  ASSERT_TRUE(nl->addRoute(100, P6("::/0"), RouteKind::kUnreachable, {}, 4096));
  ASSERT_TRUE(nl->addRoute(100, P6("0.0.0.0/0"), RouteKind::kUnicast, "tun9", 0));
  ASSERT_TRUE(nl->addRoute(100, P6("0.0.0.0/0"), RouteKind::kUnreachable, {}, 4096));
  // Replacing an equal route is not an error and does not add a second one.
  ASSERT_TRUE(nl->addRoute(100, P6("2001:db8::/32"), RouteKind::kThrow, {}, 1024));
  for (int family : {AF_INET, AF_INET6}) {
    ASSERT_TRUE(nl->addSuppressMainRule(5000, family));
    ASSERT_TRUE(nl->addMarkRule(0x2a, 100, 5100, family));
  }

  EXPECT_NE(capture("ip -n " + ns.name() + " -6 addr show tun9").out.find("fd00::1/128"),
            std::string::npos);
  auto t6 = capture("ip -n " + ns.name() + " -6 route show table 100").out;
  EXPECT_NE(t6.find("default dev tun9"), std::string::npos) << t6;
  EXPECT_NE(t6.find("throw 2001:db8::/32"), std::string::npos) << t6;
  EXPECT_NE(t6.find("unreachable default"), std::string::npos) << t6;
  EXPECT_EQ(t6.find("throw 2001:db8::/32", t6.find("throw 2001:db8::/32") + 1), std::string::npos)
      << t6;
  auto rules6 = capture("ip -n " + ns.name() + " -6 rule").out;
  EXPECT_NE(rules6.find("5100:\tnot from all fwmark 0x2a lookup 100"), std::string::npos) << rules6;
  EXPECT_NE(rules6.find("5000:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
      << rules6;

  // Lookups as "ip route get ... mark ...": unmarked into the TUN, marked past it.
  const int tunIndex = *nl->linkIndex("tun9");
  for (const char* dst : {"1.1.1.1", "2606:4700::1111"}) {
    SCOPED_TRACE(dst);
    auto plain = nl->routeGet(dst, 0);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->error, 0);
    EXPECT_EQ(plain->oif, tunIndex);
    EXPECT_EQ(plain->ifname, "tun9");
    EXPECT_EQ(plain->table, 100u);
    auto marked = nl->routeGet(dst, 0x2a);
    ASSERT_TRUE(marked) << marked.error().text();
    EXPECT_NE(marked->oif, tunIndex) << marked->describe();
    EXPECT_NE(marked->error, 0) << marked->describe();  // this namespace has no other way out
  }
  auto excluded = nl->routeGet("2001:db8::5", 0);
  ASSERT_TRUE(excluded);
  EXPECT_NE(excluded->oif, tunIndex) << excluded->describe();
  EXPECT_FALSE(nl->routeGet("not-an-address", 0));

  // With the TUN gone only the unreachable defaults answer.
  (*tun)->close();
  for (const char* dst : {"1.1.1.1", "2606:4700::1111"}) {
    SCOPED_TRACE(dst);
    auto closed = nl->routeGet(dst, 0);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_NE(closed->oif, tunIndex);
    EXPECT_TRUE(closed->error == EHOSTUNREACH || closed->type == RTN_UNREACHABLE)
        << closed->describe();
  }

  EXPECT_EQ(*nl->deleteRules(5100, AF_INET6), 1);
  EXPECT_EQ(*nl->deleteRules(5000, AF_INET6), 1);
  EXPECT_EQ(*nl->deleteRules(5000, AF_INET6), 0);
  EXPECT_EQ(*nl->flushTable(100, AF_INET6), 2);  // throw and unreachable; the TUN took its own
  EXPECT_EQ(*nl->flushTable(100, AF_INET), 1);
  EXPECT_EQ(capture("ip -n " + ns.name() + " -6 route show table 100").out, "");
  EXPECT_EQ(capture("ip -n " + ns.name() + " -6 rule").out.find("5100:"), std::string::npos);
  ASSERT_TRUE(
      nl->deleteAddress("tun9", P6("fd00::1/128")));  // the interface is gone: nothing to do
}

}  // namespace
}  // namespace e2e
