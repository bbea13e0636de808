// The bypass resolver against a real dnsmasq on loopback that logs every query it answers, and
// against a UDP socket that takes queries and never answers. The cache runs on a ManualClock, so
// TTLs pass without waiting.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/bypass_resolver.h"
#include "proto/peer_process.h"
#include "test_support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using Addresses = std::vector<ip::address>;
using util::Context;

std::vector<std::string> texts(const Addresses& a) {
  std::vector<std::string> out;
  for (const auto& x : a) out.push_back(x.to_string());
  return out;
}

// dnsmasq on a free loopback port: the records below and nothing else (names under "test" that it
// does not hold are NXDOMAIN), each query logged on its output.
class Dnsmasq {
 public:
  Dnsmasq() : port_(testing_support::freeLoopbackPort()) {
    std::vector<std::string> argv = {
        "dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null",
        "--port=" + std::to_string(port_), "--listen-address=127.0.0.1", "--bind-interfaces",
        "--pid-file", "--log-facility=-", "--log-queries", "--local=/test/",
        // The AAAA record comes first: the answer's order is ours.
        "--host-record=dual.test,2001:db8::7,192.0.2.7,300",
        "--host-record=v6only.test,2001:db8::8,300", "--host-record=shared.test,192.0.2.9,300",
        "--host-record=ttl30.test,192.0.2.30,30", "--host-record=ttl3600.test,192.0.2.36,3600",
        "--host-record=ttl0.test,192.0.2.1,0", "--host-record=many.test,192.0.2.44,300"};
    if (::getuid() == 0) argv.push_back("--user=root");
    process_ = std::make_unique<testing_support::PeerProcess>(argv);
    if (!process_->waitForOutput("started, version")) {
      throw std::runtime_error("dnsmasq did not start: " + process_->output());
    }
  }
  std::uint16_t port() const { return port_; }
  testing_support::PeerProcess& process() { return *process_; }

 private:
  std::uint16_t port_;
  std::unique_ptr<testing_support::PeerProcess> process_;
};

// A UDP socket on loopback that receives queries and never reads or answers them.
class BlackHole {
 public:
  BlackHole() : socket_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)) {}
  DnsServer server() const {
    return {ip::make_address("127.0.0.1"), socket_.local_endpoint().port()};
  }
  // Queries waiting in the socket (it is never read).
  bool holdsQuery() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // Queries received so far (taken out of the socket to count them; nothing is answered).
  std::size_t queued() {
    std::size_t count = 0;
    char buf[1];
    while (::recv(socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC) >= 0) ++count;
    drained_ += count;
    return drained_;
  }

 private:
  boost::asio::io_context io_;
  ip::udp::socket socket_;
  std::size_t drained_ = 0;
};

class BypassResolverTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { dnsmasq_ = new Dnsmasq(); }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }

  std::unique_ptr<BypassResolver> resolver(std::vector<DnsServer> servers,
                                           BypassResolverOptions options = {}) {
    DnsServerSources sources;
    sources.explicitServers = std::move(servers);
    return std::make_unique<BypassResolver>(io.get_executor(), clock, protector, sources, options);
  }
  std::unique_ptr<BypassResolver> dnsmasqResolver(BypassResolverOptions options = {}) {
    return resolver({{ip::make_address("127.0.0.1"), dnsmasq_->port()}}, options);
  }

  util::Result<Addresses> resolve(BypassResolver& r, const std::string& host,
                                  Context ctx = Context::background()) {
    return testing_support::run(io, r.Resolve(ctx, host), 10s);
  }

  // dnsmasq's log once every query sent so far shows in it: dnsmasq logs queries in the order
  // they come, so when a fresh name's query shows, every earlier one has shown too.
  std::string logAfterFence(BypassResolver& r) {
    const std::string fence = "fence-" + std::to_string(++fences_) + ".test";
    (void)resolve(r, fence);
    EXPECT_TRUE(dnsmasq_->process().waitForOutput("query[A] " + fence + " "));
    return dnsmasq_->process().output();
  }

  // How many A queries for `name` dnsmasq has answered.
  int aQueries(BypassResolver& r, const std::string& name) {
    const std::string out = logAfterFence(r);
    const std::string needle = "query[A] " + name + " from";
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }

  static Dnsmasq* dnsmasq_;
  static int fences_;
  boost::asio::io_context io;
  util::ManualClock clock;
  SocketProtector protector;  // unmarked: loopback needs no policy routing
};

Dnsmasq* BypassResolverTest::dnsmasq_ = nullptr;
int BypassResolverTest::fences_ = 0;

TEST_F(BypassResolverTest, AnswersIPv4First) {
  auto r = dnsmasqResolver();
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"dual.test", {"192.0.2.7", "2001:db8::7"}},
                                         {"DUAL.Test.", {"192.0.2.7", "2001:db8::7"}},
                                         {"v6only.test", {"2001:db8::8"}}}) {
    auto got = resolve(*r, c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().text();
    EXPECT_EQ(texts(*got), c.want) << c.host;
  }
}

TEST_F(BypassResolverTest, ErrorsNameTheNameOnly) {
  auto r = dnsmasqResolver();
  struct Case {
    std::string host;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"missing.test", "lookup missing.test: no such host"},
           {"bad name.test", "lookup bad name.test: invalid name"},
           {"a..test", "lookup a..test: invalid name"},
           {"", "lookup: invalid name"},
           {std::string(64, 'x') + ".test",
            "lookup " + std::string(64, 'x') + ".test: invalid name"},
           {std::string("nul\0.test", 9), "lookup: invalid name"},
       }) {
    auto got = resolve(*r, c.host);
    ASSERT_FALSE(got) << c.host;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // None of the refused names was asked.
  const std::string log = logAfterFence(*r);
  for (const char* asked : {"bad name", "a..test", "xxxxxxxx", "nul"}) {
    EXPECT_EQ(log.find(asked), std::string::npos) << asked;
  }
}

TEST_F(BypassResolverTest, LiteralsAndLoopbackNamesNeedNoQuery) {
  BlackHole hole;
  auto r = resolver({hole.server()});
  struct Case {
    std::string host;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"192.0.2.55", {"192.0.2.55"}},
                                         {"2001:db8::55", {"2001:db8::55"}},
                                         {"localhost", {"127.0.0.1", "::1"}},
                                         {"Web.LocalHost.", {"127.0.0.1", "::1"}}}) {
    auto got = resolve(*r, c.host);
    ASSERT_TRUE(got) << c.host << ": " << got.error().text();
    EXPECT_EQ(texts(*got), c.want) << c.host;
  }
  EXPECT_FALSE(hole.holdsQuery());
}

// Two resolves within the TTL ask once; after the TTL (capped by maxTtl) they ask again. A zero
// TTL is never cached.
TEST_F(BypassResolverTest, CacheFollowsTheTtl) {
  struct Case {
    std::string name;
    util::Duration maxTtl;
    util::Duration advance;
    int wantQueries;
  };
  const std::vector<Case> cases = {
      {"ttl30.test", 5min, 29s, 1},  {"ttl30.test", 5min, 31s, 2}, {"ttl3600.test", 60s, 59s, 1},
      {"ttl3600.test", 60s, 61s, 2}, {"ttl0.test", 5min, 0s, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.advance.count() / 1'000'000'000) + "s");
    auto r = dnsmasqResolver({.maxTtl = c.maxTtl});
    const int before = aQueries(*r, c.name);
    auto first = resolve(*r, c.name);
    ASSERT_TRUE(first) << first.error().text();
    clock.advance(c.advance);
    auto second = resolve(*r, c.name);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(texts(*second), texts(*first));
    EXPECT_EQ(aQueries(*r, c.name) - before, c.wantQueries);
  }
}

TEST_F(BypassResolverTest, ConcurrentResolvesShareOneQuery) {
  auto r = dnsmasqResolver();
  const int before = aQueries(*r, "shared.test");
  constexpr int kResolves = 8;
  std::vector<util::Result<Addresses>> results;
  for (int i = 0; i < kResolves; ++i) {
    boost::asio::co_spawn(io, r->Resolve(Context::background(), "shared.test"),
                          [&](std::exception_ptr e, util::Result<Addresses> got) {
                            results.push_back(e ? util::fail("fault") : std::move(got));
                          });
  }
  io.restart();
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (results.size() < kResolves && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(50ms);
  }
  ASSERT_EQ(results.size(), std::size_t{kResolves});
  for (const auto& got : results) {
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(texts(*got), std::vector<std::string>{"192.0.2.9"});
  }
  EXPECT_EQ(aQueries(*r, "shared.test") - before, 1);
}

TEST_F(BypassResolverTest, BoundedCacheKeepsWorking) {
  auto r = dnsmasqResolver({.maxEntries = 2});
  const int before = aQueries(*r, "many.test");
  for (const std::string host : {"many.test", "dual.test", "v6only.test", "many.test"}) {
    auto got = resolve(*r, host);
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    clock.advance(1s);
  }
  // Three names through a cache of two: the first, closest to expiry, made room and is asked
  // again.
  EXPECT_EQ(aQueries(*r, "many.test") - before, 2);
}

// A query to a server that never answers ends as soon as its context does, with the context's
// error; the abandoned query is not joined by the next resolve of the name, which asks anew.
TEST_F(BypassResolverTest, ContextEndsAQueryThatGetsNoAnswer) {
  for (bool byDeadline : {false, true}) {
    SCOPED_TRACE(byDeadline ? "deadline" : "cancel");
    BlackHole hole;
    // c-ares alone would wait far longer than the test's bound.
    auto r = resolver({hole.server()}, {.queryTimeout = 60s, .tries = 1});
    for (int round = 1; round <= 2; ++round) {
      auto ctx = byDeadline ? Context::withTimeout(Context::background(), clock, 10s)
                            : Context::withCancel(Context::background());
      std::optional<util::Result<Addresses>> got;
      const std::size_t sent = hole.queued();
      boost::asio::co_spawn(io, r->Resolve(ctx, "silent.test"),
                            [&](std::exception_ptr e, util::Result<Addresses> v) {
                              got = e ? util::fail("fault") : std::move(v);
                            });
      io.restart();
      const auto limit = std::chrono::steady_clock::now() + 5s;
      while (hole.queued() == sent && !got && std::chrono::steady_clock::now() < limit) {
        io.run_one_for(20ms);
      }
      ASSERT_GT(hole.queued(), sent) << "the query never left";
      ASSERT_FALSE(got);
      if (byDeadline) {
        clock.advance(11s);
      } else {
        ctx.cancel();
      }
      io.restart();
      while (!got && std::chrono::steady_clock::now() < limit) io.run_one_for(20ms);
      ASSERT_TRUE(got);
      ASSERT_FALSE(*got);
      EXPECT_TRUE(got->error().is(byDeadline ? util::errDeadlineExceeded() : util::errCanceled()))
          << got->error().text();
    }
  }
}

TEST_F(BypassResolverTest, SilentServerTimesOut) {
  BlackHole hole;
  auto r = resolver({hole.server()}, {.queryTimeout = 100ms, .tries = 1});
  auto got = resolve(*r, "silent.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "lookup silent.test: i/o timeout");
  EXPECT_TRUE(got.error().hasFlag(util::ErrorFlag::kTimeout));
}

// The protector makes every socket: when it refuses one, the lookup fails with its reason.
TEST_F(BypassResolverTest, SocketsComeFromTheProtector) {
  protector.configure({.bindInterface = "vl-no-such0"});
  auto r = dnsmasqResolver();
  auto got = resolve(*r, "dual.test");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("lookup dual.test: protect socket: bind to interface"),
            std::string::npos)
      << got.error().text();
}

TEST_F(BypassResolverTest, NoServersIsAClearError) {
  DnsServerSources sources;
  sources.resolvConfPath = "/nonexistent/resolv.conf";
  sources.resolvedUplinkPath = "/nonexistent/uplink.conf";
  BypassResolver r(io.get_executor(), clock, protector, sources);
  auto got = resolve(r, "dual.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "lookup dual.test: no DNS servers outside the tunnel in /nonexistent/resolv.conf");
}

}  // namespace
}  // namespace net
