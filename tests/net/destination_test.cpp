#include "net/destination.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "test_support.h"

namespace net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(DestinationTest, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    bool domain;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:80", true, false, "127.0.0.1", 80},
      {"[::1]:443", true, false, "::1", 443},
      {"[::ffff:10.0.0.1]:53", true, false, "10.0.0.1", 53},  // mapped IPv4 is IPv4
      {"example.test:8388", true, true, "example.test", 8388},
      {"xn--bcher-kva.test:1", true, true, "xn--bcher-kva.test", 1},
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:99999", false, false, "", 0},
      {"[::1", false, false, "", 0},
      {"a:b:c", false, false, "", 0},
      {":80", false, false, "", 0},
      {"bad host:80", false, false, "", 0},
      {std::string("nul\0x", 5) + ":80", false, false, "", 0},
      {std::string(256, 'h') + ":80", false, false, "", 0},
      {std::string(255, 'h') + ":80", true, true, std::string(255, 'h'), 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Destination::parse(c.text, Network::kUdp);
    ASSERT_EQ(static_cast<bool>(d), c.ok) << (d ? "" : d.error().text());
    if (!d) continue;
    EXPECT_EQ(d->address.isDomain(), c.domain);
    EXPECT_EQ(d->address.toString(), c.host);
    EXPECT_EQ(d->port, c.port);
    EXPECT_EQ(d->network, Network::kUdp);
    // hostPort gives back a text that parses to the same destination.
    EXPECT_EQ(Destination::parse(d->hostPort(), Network::kUdp).value(), *d);
  }
}

// Answers every name with a fixed list and counts the questions.
class CountingResolver final : public Resolver {
 public:
  explicit CountingResolver(std::vector<boost::asio::ip::address> answer)
      : answer_(std::move(answer)) {}
  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(
      util::Context, std::string host) override {
    asked.push_back(host);
    if (answer_.empty()) co_return util::fail("lookup " + host + ": no such host");
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  std::vector<boost::asio::ip::address> answer_;
};

// The plain dialers resolve names through the resolver of their environment, never elsewhere, and
// try the addresses it gives in order.
TEST(DestinationTest, DialersResolveNamesThroughTheirEnvironment) {
  boost::asio::io_context io;
  util::ManualClock clock;
  SocketProtector protector;
  tcp::acceptor acceptor(io, tcp::endpoint(make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // The first address refuses (nothing listens on 127.0.0.2 at that port): the second one is
  // dialed.
  auto resolver = std::make_shared<CountingResolver>(
      std::vector{make_address("127.0.0.2"), make_address("127.0.0.1")});
  Env env{io.get_executor(), &clock, &protector, resolver};
  TCPDialer dialer(env);
  auto conn = testing_support::run(
      io,
      dialer.DialStream(util::Context::background(),
                        Destination(Address::domain("proxy.test").value(), port, Network::kTcp)));
  ASSERT_TRUE(conn) << conn.error().text();
  (*conn)->Close();
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"proxy.test"});

  // An IP needs no question.
  auto direct = testing_support::run(
      io, dialer.DialStream(util::Context::background(), acceptor.local_endpoint()));
  ASSERT_TRUE(direct);
  (*direct)->Close();
  EXPECT_EQ(resolver->asked.size(), 1u);

  // A failed lookup is the dial's error, with the name in it.
  auto none = std::make_shared<CountingResolver>(std::vector<boost::asio::ip::address>{});
  TCPDialer failing(Env{io.get_executor(), &clock, &protector, none});
  auto failed = testing_support::run(
      io,
      failing.DialStream(util::Context::background(),
                         Destination(Address::domain("gone.test").value(), port, Network::kTcp)));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("gone.test"), std::string::npos) << failed.error().text();

  UDPDialer udp(Env{io.get_executor(), &clock, &protector, none});
  auto udpFailed = testing_support::run(
      io, udp.DialPacket(util::Context::background(),
                         Destination(Address::domain("gone.test").value(), 53, Network::kUdp)));
  ASSERT_FALSE(udpFailed);
  EXPECT_EQ(none->asked, (std::vector<std::string>{"gone.test", "gone.test"}));
}

}  // namespace
}  // namespace net
