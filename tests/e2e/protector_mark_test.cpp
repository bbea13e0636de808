// The socket protector's mark keeps the core's own sockets off the tunnel: in a closed namespace
// with the host's policy routing ("not fwmark MARK lookup TABLE", the tunnel's default route in
// TABLE), a marked socket takes the main table while an unmarked one follows the tunnel's route.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "e2e/netns.h"
#include "net/tcp_dialer.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

constexpr std::uint32_t kMark = 0x4242;

TEST(ProtectorMarkTest, MarkedSocketsBypassTheTunnelTable) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vl-app"), phys("vl-phys"), tun("vl-tun");
  ASSERT_TRUE(e2e::linkVeth(app, "vphys", "198.18.1.1/24", phys, "eth0", "198.18.1.2/24"));
  ASSERT_TRUE(e2e::linkVeth(app, "vtun", "198.18.2.1/24", tun, "eth0", "198.18.2.2/24"));
  // The same destination exists on both sides; which one answers tells the path taken.
  for (const auto* ns : {&phys, &tun}) ASSERT_TRUE(ns->ip("addr add 198.19.0.1/32 dev lo"));
  ASSERT_TRUE(app.ip("route add default via 198.18.1.2"));
  ASSERT_TRUE(app.ip("route add default via 198.18.2.2 table 100"));
  ASSERT_TRUE(app.ip("rule add not fwmark " + std::to_string(kMark) + " lookup 100 priority 100"));
  for (const auto* ns : {&phys, &tun}) ASSERT_TRUE(ns->ip("route add 198.18.0.0/15 dev eth0"));

  boost::asio::io_context io;
  // Only the physical side listens: a dial that follows the tunnel's route is refused.
  std::optional<tcp::acceptor> physListener;
  {
    e2e::EnterNs in(phys);
    ASSERT_TRUE(in.ok());
    physListener.emplace(io, tcp::endpoint(boost::asio::ip::make_address("198.19.0.1"), 8443));
  }

  e2e::EnterNs in(app);
  ASSERT_TRUE(in.ok());
  util::ManualClock clock;
  net::SocketProtector marked, plain;
  marked.configure({.mark = kMark});

  auto fd = marked.openSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(fd);
  std::uint32_t got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(*fd, SOL_SOCKET, SO_MARK, &got, &len), 0);
  EXPECT_EQ(got, kMark);
  ::close(*fd);

  net::TCPDialer markedDialer(testing_support::env(io.get_executor(), clock, marked));
  net::TCPDialer plainDialer(testing_support::env(io.get_executor(), clock, plain));
  auto viaMain =
      testing_support::run(io, markedDialer.DialStream(util::Context::background(),
                                                       testing_support::dest("198.19.0.1:8443")));
  EXPECT_TRUE(viaMain) << (viaMain ? "" : viaMain.error().text());
  auto viaTunnel =
      testing_support::run(io, plainDialer.DialStream(util::Context::background(),
                                                      testing_support::dest("198.19.0.1:8443")));
  ASSERT_FALSE(viaTunnel);
  EXPECT_EQ(viaTunnel.error().code(), std::errc::connection_refused) << viaTunnel.error().text();
}

}  // namespace
