// A client built from an access key, against real peers on loopback for every cipher: TCP through
// ss-server to an nginx page and a multi-megabyte file, and UDP through ss-server (-u) to dnsmasq
// answering a real DNS query.
#include <gtest/gtest.h>

#include "core/vorlane/client.h"
#include "proto/test_peers.h"
#include "test_support.h"
#include "util/runtime.h"

namespace proto::shadowsocks {
namespace {

using namespace std::chrono_literals;
using testing_support::DnsmasqServer;
using testing_support::NginxServer;
using testing_support::SsServer;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "real-peers-password";

// A standard query: id, recursion desired, one question of `type` in class IN.
Bytes dnsQuery(std::uint16_t id, const std::string& name, std::uint16_t type) {
  Bytes q = {static_cast<std::uint8_t>(id >> 8),
             static_cast<std::uint8_t>(id),
             0x01,
             0x00,
             0,
             1,
             0,
             0,
             0,
             0,
             0,
             0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  return q;
}

struct DnsAnswer {
  std::uint16_t id = 0;
  int rcode = -1;
  std::vector<std::string> addresses;  // the A records, dotted
};

// Reads the reply of a one-question query; nullopt when it is malformed.
std::optional<DnsAnswer> parseDns(const Bytes& m) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]); };
  if (m.size() < 12 || (m[2] & 0x80) == 0) return std::nullopt;
  DnsAnswer a;
  a.id = u16(0);
  a.rcode = m[3] & 0x0f;
  std::size_t at = 12;
  auto skipName = [&]() -> bool {
    for (int labels = 0; at < m.size() && labels < 128; ++labels) {
      if ((m[at] & 0xc0) == 0xc0) return (at += 2) <= m.size();
      if (m[at] == 0) return ++at <= m.size();
      at += m[at] + 1u;
    }
    return false;
  };
  for (int q = 0; q < u16(4); ++q) {
    if (!skipName() || (at += 4) > m.size()) return std::nullopt;
  }
  for (int r = 0; r < u16(6); ++r) {
    if (!skipName() || at + 10 > m.size()) return std::nullopt;
    std::uint16_t type = u16(at), len = u16(at + 8);
    at += 10;
    if (at + len > m.size()) return std::nullopt;
    if (type == 1 && len == 4) {
      a.addresses.push_back(std::to_string(m[at]) + "." + std::to_string(m[at + 1]) + "." +
                            std::to_string(m[at + 2]) + "." + std::to_string(m[at + 3]));
    }
    at += len;
  }
  return a;
}

class SsHttpDnsTest : public ::testing::TestWithParam<const char*> {
 protected:
  SsHttpDnsTest()
      : page_("<html><body>hello over shadowsocks</body></html>\n"),
        big_(testing_support::pseudoRandomText(4 * 1024 * 1024 + 777)),
        nginx_({{"index.html", page_}, {"big.bin", big_}}),
        dns_({"/test.example/10.1.2.3"}),
        ss_(SsServer::Options{.cipher = GetParam(), .password = kPassword, .udp = true}) {}

  std::shared_ptr<vorlane::Client> client() {
    auto built = vorlane::ClientConfig{}.New("", "transport: 'ss://" + std::string(GetParam()) +
                                                     ":" + kPassword + "@" + ss_.addr() + "'");
    EXPECT_NE(built.Client, nullptr) << built.Error->Error();
    return built.Client;
  }

  boost::asio::io_context io_;
  std::string page_, big_;
  NginxServer nginx_;
  DnsmasqServer dns_;
  SsServer ss_;
};

TEST_P(SsHttpDnsTest, PageAndLargeFileOverTcp) {
  auto c = client();
  ASSERT_NE(c, nullptr);
  auto page = testing_support::httpGetThrough(io_, *c, nginx_.addr(), "/index.html");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->head.status, 200u);
  EXPECT_EQ(page->body, page_);

  auto big = testing_support::httpGetThrough(io_, *c, nginx_.addr(), "/big.bin");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->head.status, 200u);
  ASSERT_EQ(big->body.size(), big_.size());
  EXPECT_EQ(testing_support::sha256Hex(big->body), testing_support::sha256Hex(big_));
  EXPECT_TRUE(ss_.process().waitForOutput("connect to " + nginx_.addr())) << ss_.process().output();
}

TEST_P(SsHttpDnsTest, DnsQueryOverUdp) {
  auto c = client();
  ASSERT_NE(c, nullptr);
  net::UdpEndpoint resolver(boost::asio::ip::make_address("127.0.0.1"), dns_.port());
  struct Exchange {
    std::string name;
    std::optional<DnsAnswer> answer;
  };
  auto got = testing_support::run(io_, [&]() -> util::Task<util::Result<std::vector<Exchange>>> {
    auto listen = c->ListenPacket(util::Context::background());
    auto conn = co_await std::move(listen);
    if (!conn) co_return util::fail(conn.error());
    (*conn)->SetReadDeadline(util::Runtime::global().clock().now() + 10s);
    std::vector<Exchange> out;
    std::uint16_t id = 0x5a17;
    for (std::string name : {"test.example", "www.test.example", "elsewhere.example"}) {
      auto query = dnsQuery(++id, name, 1);
      auto w = co_await (*conn)->WriteTo(query, resolver);
      if (!w) co_return util::fail(w.error());
      Bytes buf(1500);
      auto d = co_await (*conn)->ReadFrom(buf);
      if (!d) co_return util::fail(d.error());
      EXPECT_EQ(d->from, resolver);
      buf.resize(d->size);
      out.push_back({name, parseDns(buf)});
      if (out.back().answer) {
        EXPECT_EQ(out.back().answer->id, id) << name;
      }
    }
    (*conn)->Close();
    co_return out;
  }());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  for (int i = 0; i < 2; ++i) {
    const auto& e = (*got)[i];
    ASSERT_TRUE(e.answer) << e.name;
    EXPECT_EQ(e.answer->rcode, 0) << e.name;
    EXPECT_EQ(e.answer->addresses, std::vector<std::string>{"10.1.2.3"}) << e.name;
  }
  // A name outside the rules, with no upstream: refused, and no address made up.
  ASSERT_TRUE((*got)[2].answer);
  EXPECT_NE((*got)[2].answer->rcode, 0);
  EXPECT_TRUE((*got)[2].answer->addresses.empty());
}

INSTANTIATE_TEST_SUITE_P(Ciphers, SsHttpDnsTest,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305"),
                         [](const auto& param) {
                           std::string name = param.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace proto::shadowsocks
