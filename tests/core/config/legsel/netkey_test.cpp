// The network key: its text and hash rules as a pure function, and the source lookups on the
// loopback network of the machine running the tests.
#include "core/config/legsel/netkey.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "net/protector.h"

namespace config::legsel {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address_v4> v4(const char* s) {
  if (!s) return std::nullopt;
  return ip::make_address_v4(s);
}
std::optional<ip::address_v6> v6(const char* s) {
  if (!s) return std::nullopt;
  return ip::make_address_v6(s);
}

TEST(LegNetKeyOfTest, TextPrefixAndPrivateRules) {
  struct Case {
    const char* src4;
    const char* src6;
    std::string text;
    bool priv;
  };
  const Case cases[] = {
      {"192.168.1.20", nullptr, "4=192.168.1.0/24", true},
      {"10.1.2.3", nullptr, "4=10.1.0.0/16", true},
      {"100.64.5.6", nullptr, "4=100.64.0.0/16", true},
      {"100.127.255.1", nullptr, "4=100.127.0.0/16", true},
      {"100.128.1.1", nullptr, "4=100.128.1.0/24", false},
      {"172.16.5.4", nullptr, "4=172.16.5.0/24", true},
      {"172.31.9.9", nullptr, "4=172.31.9.0/24", true},
      {"172.32.0.1", nullptr, "4=172.32.0.0/24", false},
      {"192.0.0.9", nullptr, "4=192.0.0.0/24", true},
      {"192.0.1.9", nullptr, "4=192.0.1.0/24", false},
      {"169.254.3.4", nullptr, "4=169.254.3.0/24", true},
      {"127.0.0.1", nullptr, "4=127.0.0.0/24", true},
      {"8.8.4.4", nullptr, "4=8.8.4.0/24", false},
      // An IPv6 source makes the network more than a private IPv4 one.
      {"192.168.1.20", "2001:db8:1:2:3::4", "4=192.168.1.0/24;6=2001:db8:1:2::/64", false},
      {nullptr, "2a00:1450:4001:82a::200e", "6=2a00:1450:4001:82a::/64", false},
      // Only global unicast IPv6 sources count.
      {"192.168.1.20", "fe80::1", "4=192.168.1.0/24", true},
      {nullptr, "fd00::1", "", false},
      {nullptr, "::ffff:192.0.2.1", "", false},
      {nullptr, "::1", "", false},
      {nullptr, nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parts = legNetKeyOf(v4(c.src4), v6(c.src6));
    EXPECT_EQ(parts.text, c.text);
    if (c.text.empty()) {
      EXPECT_EQ(parts.key, "");
      continue;
    }
    ASSERT_EQ(parts.key.size(), c.priv ? 17u : 16u) << parts.key;
    EXPECT_EQ(legNetKeyPrivate(parts.key), c.priv);
    EXPECT_EQ(parts.key.find_first_not_of("0123456789abcdef", c.priv ? 1 : 0), std::string::npos);
  }
  // FNV-1a 64 of the text, in lowercase hex.
  EXPECT_EQ(legNetKeyOf(v4("192.168.1.20"), std::nullopt).key, "pfbe3fb5ff872eb05");
  EXPECT_EQ(legNetKeyOf(v4("10.1.200.3"), std::nullopt).key, "p05cca2ab69afc89c");
  EXPECT_EQ(legNetKeyOf(v4("192.168.1.77"), v6("2001:db8:1:2:ffff::1")).key, "913f9ded752dda3e");
}

class LegNetKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { legNetKeyResetForTest(); }
  void TearDown() override { legNetKeyResetForTest(); }

  // Lookups that stay on this machine: the first hop on loopback, the IPv6 side pointed at
  // loopback too, whose source never counts.
  legNetKeyEnv env(const net::SocketProtector& p) {
    legNetKeyEnv e;
    e.protector = &p;
    e.log = [this](const std::string& line) { lines_.push_back(line); };
    e.v4Resolver = "127.0.0.1";
    e.v6Resolver = "::1";
    return e;
  }
  std::vector<std::string> lines_;
};

TEST_F(LegNetKeyTest, LoopbackFirstHopGivesThePrivateLoopbackKey) {
  net::SocketProtector plain;
  std::string want = legNetKeyOf(v4("127.0.0.1"), std::nullopt).key;
  for (std::string hop : {"127.0.0.1:8443", "127.0.0.1", "127.0.0.1:notaport", "[::1]:443"}) {
    SCOPED_TRACE(hop);
    EXPECT_EQ(legNetKeyFor(hop, {}, env(plain)), want);
  }
  auto last = legNetLastKnown();
  ASSERT_TRUE(last.v4);
  EXPECT_EQ(last.v4->to_string(), "127.0.0.1");
  EXPECT_FALSE(last.v6);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(LegNetKeyTest, NamesCountOnlyThroughTheirPinnedAddress) {
  net::SocketProtector plain;
  std::vector<std::string> asked;
  legPinnedLookup pinned = [&](const std::string& host) {
    asked.push_back(host);
    return host == "edge.example" ? std::string("127.0.0.1") : std::string();
  };
  std::string want = legNetKeyOf(v4("127.0.0.1"), std::nullopt).key;
  EXPECT_EQ(legNetKeyFor("edge.example:443", pinned, env(plain)), want);
  EXPECT_EQ(legNetKeyFor("other.example:443", pinned, env(plain)), want);  // via the resolver
  EXPECT_EQ(legNetKeyFor("127.0.0.1:443", pinned, env(plain)), want);
  EXPECT_EQ(asked, (std::vector<std::string>{"edge.example", "other.example"}));
}

TEST_F(LegNetKeyTest, AFailedLookupKeepsTheLastKnownSourceAndSaysSoOnce) {
  net::SocketProtector plain, broken;
  // Binding to an interface that does not exist fails every lookup with an error that is not
  // "no route".
  broken.configure({.mark = 0, .bindInterface = "vlnosuch0"});

  EXPECT_EQ(legNetKeyFor("127.0.0.1:443", {}, env(broken)), kLegNetKeyLookupFailed);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("[sel] network key: the source lookup failed (udp4: ", 0), 0u)
      << lines_[0];
  EXPECT_NE(lines_[0].find(") — the last known value is kept"), std::string::npos);

  std::string known = legNetKeyFor("127.0.0.1:443", {}, env(plain));
  EXPECT_EQ(known, legNetKeyOf(v4("127.0.0.1"), std::nullopt).key);
  EXPECT_EQ(legNetKeyFor("127.0.0.1:443", {}, env(broken)), known);
  EXPECT_EQ(lines_.size(), 1u);  // once per process
}

TEST_F(LegNetKeyTest, ARegisteredOverrideReplacesTheComputation) {
  std::vector<std::string> hops;
  legNetKeySetOverride([&](const std::string& hop) {
    hops.push_back(hop);
    return std::string("sim-net-1");
  });
  EXPECT_EQ(legNetKey("203.0.113.9:443"), "sim-net-1");
  EXPECT_EQ(hops, (std::vector<std::string>{"203.0.113.9:443"}));
  legNetKeySetOverride(nullptr);
  EXPECT_NE(legNetKey("127.0.0.1:443"), "sim-net-1");
  EXPECT_EQ(hops.size(), 1u);
}

}  // namespace
}  // namespace config::legsel
