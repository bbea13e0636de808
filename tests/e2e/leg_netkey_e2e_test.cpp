// The network key must not change when the tunnel comes up: the source lookups carry the socket
// protector's mark, and the host's policy routing keeps marked sockets off the tunnel. In a closed
// namespace with a physical side and a tunnel side, the key is the same before and after a
// default route into the tunnel is installed for unmarked traffic.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "core/config/legsel/netkey.h"
#include "e2e/netns.h"
#include "net/protector.h"

namespace {

namespace ip = boost::asio::ip;
using config::legsel::legNetKeyEnv;
using config::legsel::legNetKeyFor;
using config::legsel::legNetKeyOf;

constexpr std::uint32_t kMark = 0x4243;

class LegNetKeyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { config::legsel::legNetKeyResetForTest(); }
  void TearDown() override { config::legsel::legNetKeyResetForTest(); }
};

TEST_F(LegNetKeyE2ETest, KeyIsTheSameBeforeAndAfterTheTunnelTakesTheDefaultRoute) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vl-nkapp"), phys("vl-nkphys"), tun("vl-nktun");
  ASSERT_TRUE(e2e::linkVeth(app, "vphys", "198.18.1.1/24", phys, "eth0", "198.18.1.2/24"));
  ASSERT_TRUE(e2e::linkVeth(app, "vtun", "198.18.2.1/24", tun, "eth0", "198.18.2.2/24"));
  // Without duplicate address detection the IPv6 sources are usable at once.
  ASSERT_TRUE(app.ip("addr add 2001:db8:1::1/64 dev vphys nodad"));
  ASSERT_TRUE(phys.ip("addr add 2001:db8:1::2/64 dev eth0 nodad"));
  ASSERT_TRUE(app.ip("addr add 2001:db8:2::1/64 dev vtun nodad"));
  ASSERT_TRUE(tun.ip("addr add 2001:db8:2::2/64 dev eth0 nodad"));
  ASSERT_TRUE(app.ip("route add default via 198.18.1.2"));
  ASSERT_TRUE(app.ip("-6 route add default via 2001:db8:1::2"));

  e2e::EnterNs in(app);
  ASSERT_TRUE(in.ok());
  net::SocketProtector marked, plain;
  marked.configure({.mark = kMark});
  std::vector<std::string> lines;
  auto envOf = [&](const net::SocketProtector& p) {
    legNetKeyEnv env;
    env.protector = &p;
    env.log = [&](const std::string& line) { lines.push_back(line); };
    return env;
  };

  const std::string physKey =
      legNetKeyOf(ip::make_address_v4("198.18.1.1"), ip::make_address_v6("2001:db8:1::1")).key;
  const std::string tunKey =
      legNetKeyOf(ip::make_address_v4("198.18.2.1"), ip::make_address_v6("2001:db8:2::1")).key;
  ASSERT_NE(physKey, tunKey);

  // A first hop of each family, and one given only as a name with no pin (the resolvers decide).
  const std::vector<std::string> hops = {"203.0.113.7:443", "[2001:db8:99::7]:8443",
                                         "edge.example:443"};
  for (const auto& hop : hops) EXPECT_EQ(legNetKeyFor(hop, {}, envOf(marked)), physKey) << hop;

  // The tunnel comes up: its routes in their own table, taken by everything without the mark.
  ASSERT_TRUE(app.ip("route add default via 198.18.2.2 table 100"));
  ASSERT_TRUE(app.ip("-6 route add default via 2001:db8:2::2 table 100"));
  ASSERT_TRUE(app.ip("rule add not fwmark " + std::to_string(kMark) + " lookup 100 priority 100"));
  ASSERT_TRUE(
      app.ip("-6 rule add not fwmark " + std::to_string(kMark) + " lookup 100 priority 100"));

  for (const auto& hop : hops) EXPECT_EQ(legNetKeyFor(hop, {}, envOf(marked)), physKey) << hop;
  // The same lookups without the mark would follow the tunnel and name another network.
  EXPECT_EQ(legNetKeyFor(hops[0], {}, envOf(plain)), tunKey);

  // No route at all is no key and no complaint.
  ASSERT_TRUE(app.ip("rule del not fwmark " + std::to_string(kMark) + " lookup 100 priority 100"));
  ASSERT_TRUE(
      app.ip("-6 rule del not fwmark " + std::to_string(kMark) + " lookup 100 priority 100"));
  ASSERT_TRUE(app.ip("route del default"));
  ASSERT_TRUE(app.ip("-6 route del default"));
  EXPECT_EQ(legNetKeyFor(hops[0], {}, envOf(marked)), "");
  EXPECT_TRUE(lines.empty());
}

}  // namespace
