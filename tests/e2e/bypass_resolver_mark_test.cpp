// The bypass resolver's sockets carry the protector's mark: in a closed namespace whose firewall
// lets DNS out only with the mark (and counts what it lets through and what it drops), a resolver
// on a marking protector gets its answer from dnsmasq across a veth, and one on an unmarked
// protector is stopped at the firewall.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/netns.h"
#include "e2e/world.h"
#include "net/bypass_resolver.h"
#include "proto/peer_process.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

constexpr std::uint32_t kMark = 0x4242;

// The packets counted by the rule whose text contains `needle`; -1 when there is none.
long counted(const std::string& ruleset, const std::string& needle) {
  std::istringstream in(ruleset);
  static const std::regex packets("counter packets ([0-9]+)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (line.find(needle) != std::string::npos && std::regex_search(line, m, packets)) {
      return std::stol(m[1]);
    }
  }
  return -1;
}

TEST(BypassResolverMarkTest, QueriesLeaveOnlyWithTheMark) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  if (e2e::sh("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft";
  e2e::NetNs app("vl-rapp"), dns("vl-rdns");
  ASSERT_TRUE(e2e::linkVeth(app, "veth0", "198.18.5.1/24", dns, "eth0", "198.18.5.2/24"));

  testing_support::PeerProcess dnsmasq(
      {"ip", "netns", "exec", dns.name(), "dnsmasq", "-k", "--no-resolv", "--no-hosts",
       "--conf-file=/dev/null", "--port=53", "--listen-address=198.18.5.2", "--bind-interfaces",
       "--pid-file", "--log-facility=-", "--log-queries", "--local=/test/",
       "--host-record=marked.test,192.0.2.80,2001:db8::80,300", "--user=root"});
  ASSERT_TRUE(dnsmasq.waitForOutput("started, version")) << dnsmasq.output();

  // DNS out of the app namespace, over UDP or TCP: with the mark it passes, without it is dropped.
  char rules[] = "/tmp/vl-rmark-XXXXXX";
  const int fd = ::mkstemp(rules);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::ofstream f(rules);
    f << "table inet vlmark {\n"
         "  chain out {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    th dport 53 meta mark "
      << kMark
      << " counter accept comment \"marked\"\n"
         "    th dport 53 counter drop comment \"unmarked\"\n"
         "  }\n"
         "}\n";
  }
  const int loaded = e2e::sh("ip netns exec " + app.name() + " nft -f " + rules);
  ::unlink(rules);
  ASSERT_EQ(loaded, 0);

  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector marked, plain;
  marked.configure({.mark = kMark});
  net::DnsServerSources sources;
  sources.explicitServers = {{ip::make_address("198.18.5.2"), 53}};
  // Short tries: the unmarked queries are dropped and would otherwise wait the default time.
  const net::BypassResolverOptions options{.queryTimeout = 300ms, .tries = 1};

  // Every socket of the resolver is made on this thread, inside the app namespace.
  e2e::EnterNs in(app);
  ASSERT_TRUE(in.ok());
  net::BypassResolver viaMark(io.get_executor(), clock, marked, sources, options);
  net::BypassResolver unmarked(io.get_executor(), clock, plain, sources, options);

  auto got = testing_support::run(io, viaMark.Resolve(util::Context::background(), "marked.test"));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].to_string(), "192.0.2.80");
  EXPECT_EQ((*got)[1].to_string(), "2001:db8::80");

  auto refused =
      testing_support::run(io, unmarked.Resolve(util::Context::background(), "marked.test"));
  EXPECT_FALSE(refused);

  const auto ruleset =
      e2e::capture("ip netns exec " + app.name() + " nft list chain inet vlmark out");
  ASSERT_EQ(ruleset.status, 0);
  // The A and AAAA queries of the marked resolver passed; the unmarked one's were stopped.
  EXPECT_GE(counted(ruleset.out, "\"marked\""), 2) << ruleset.out;
  EXPECT_GE(counted(ruleset.out, "\"unmarked\""), 1) << ruleset.out;
  EXPECT_TRUE(dnsmasq.waitForOutput("query[AAAA] marked.test from 198.18.5.1")) << dnsmasq.output();
}

}  // namespace
