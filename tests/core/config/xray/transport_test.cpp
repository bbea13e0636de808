// The xray transport over this build's engine: what its pair tells the packet path before any
// flow runs.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/config/xray/transport.h"
#include "engines/xray/instance.h"
#include "net/protector.h"

namespace config::xray {
namespace {

// Starts transports from JSON text, each with an engine of its own, and checks what they answer
// before any traffic: the pair's verdict on UDP, the lookups for the selector and the supervisor,
// and the log lines of the start. started() comes first in each test: it builds the transport,
// runs its start coroutine on io_ and returns the object. Log lines collect in one list and the
// clock is moved by hand, so a test can tell equal results apart by log text and by age. Each test
// closes its transports when done with them.
class XrayTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<xrayTransport> started(const std::string& json, xrayUTLSExtras extras = {}) {
    xrayTransport::Deps deps;
    deps.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    deps.engine = std::make_shared<engines::xray::XrayEngine>();
    deps.log = [this](const std::string& l) { lines.push_back(l); };
    auto t = std::make_shared<xrayTransport>(std::move(deps), json, std::move(extras),
                                             policy::TrafficPolicy{});
    auto starting = t->start(XrayBuildMode::kNormal, {});
    auto done = boost::asio::co_spawn(io_, std::move(starting), boost::asio::use_future);
    // run() returns once the context has no work left, and get() then fetches the result of the
    // start. The context is stopped at that point and needs restart() before a second transport
    // can start on it, as in the UDP test.
    io_.run();
    io_.restart();
    auto r = done.get();
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return t;
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  std::vector<std::string> lines;
};

TEST_F(XrayTransportTest, ThePairTellsWhetherUDPCanEverBeCarried) {
  const std::string outbounds =
      R"("outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"a.example",)"
      R"("port":443,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b"}]}]}},)"
      R"({"tag":"hole","protocol":"blackhole"}])";
  // The rule sends all UDP to a blackhole outbound, so the configuration alone gives the reason
  // and no traffic is needed to find it.
  auto blocked = started("{" + outbounds +
                         R"(,"routing":{"rules":[{"network":"udp","outboundTag":"hole"}]}})");
  auto pair = blocked->pair();
  EXPECT_EQ(pair->knownUDPUnsupportedReason(),
            R"(routing sends all UDP to the blackhole outbound "hole")");
  EXPECT_EQ(pair->streamDialer.info.firstHop, "a.example:443");
  blocked->close();

  auto open = started("{" + outbounds + "}");
  EXPECT_EQ(open->pair()->knownUDPUnsupportedReason(), "");
  // The leg selector's finding comes first while it stands; an earlier build's selector is late.
  open->noteSelUDPRoute(5, "no member of its UDP balancers answered UDP");
  EXPECT_EQ(open->pair()->knownUDPUnsupportedReason(),
            "the leg selector found no leg that carries UDP now (no member of its UDP balancers "
            "answered UDP)");
  // Build 4 is older than build 5, which set the finding, so its empty reason must not clear it;
  // the same call with 5 does.
  open->noteSelUDPRoute(4, "");
  EXPECT_NE(open->pair()->knownUDPUnsupportedReason(), "");
  open->noteSelUDPRoute(5, "");
  EXPECT_EQ(open->pair()->knownUDPUnsupportedReason(), "");
  open->close();
}

TEST_F(XrayTransportTest, PlumbingForTheSelectorAndTheSupervisor) {
  // Leg a runs over ws and leg b has no streamSettings. The rule names a directly and there is no
  // balancer, which the blame check below relies on.
  auto t = started(
      R"({"qvLegs":{"required":["a"]},"outbounds":[{"tag":"a","protocol":"vless","settings":{"vnext":[)"
      R"({"address":"a.example","port":443,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b"}]}]},)"
      R"("streamSettings":{"network":"ws"}},{"tag":"b","protocol":"trojan","settings":{"servers":[)"
      R"({"address":"b.example","port":8443,"password":"x"}]}}],)"
      R"("routing":{"rules":[{"network":"tcp,udp","outboundTag":"a"}]}})");
  EXPECT_EQ(t->requiredTags(), std::vector<std::string>{"a"});
  EXPECT_EQ(t->legKind("a"), "vless");
  // An unknown tag is no error: legKind gives an empty string, and legRoute falls back to the
  // label "unknown" with tcp.
  EXPECT_EQ(t->legKind("nope"), "");
  auto route = t->legRoute("a");
  EXPECT_EQ(route.label, "vless/ws/xray");
  EXPECT_EQ(route.addr, "a.example:443");
  EXPECT_EQ(t->legRoute("x").label, "unknown/tcp/xray");

  // A failed liveness probe blames the leg of a recent background miss, and only then.
  EXPECT_FALSE(t->evadeDeadRoute());
  lines.clear();
  t->noteLegFailure(t->instance(), "a", kXrayBackgroundMissWhy, "hello");
  EXPECT_FALSE(t->evadeDeadRoute()) << "no balancer can leave it";
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[xray] xray leg a looks dead (the liveness probe through it got no "
                               "reply) but no balancer can leave it",
                               0),
            0u)
      << lines.back();
  // Sixteen seconds later the miss no longer counts. Both calls return false, so the empty log is
  // what separates a miss that is too old from a leg that cannot be left.
  clock_.advance(std::chrono::seconds(16));
  lines.clear();
  EXPECT_FALSE(t->evadeDeadRoute());
  EXPECT_TRUE(lines.empty()) << "the miss is too old to blame";
  t->close();
}

// Unusable fingerprint bytes must not stop the transport: started() expects success and the
// rejection appears as a log line. The second setting still takes effect and logs its own line.
TEST_F(XrayTransportTest, TheFingerprintExtrasReachTheInstanceAndItsStampIsLogged) {
  auto t = started(R"({"outbounds":[{"tag":"out","protocol":"freedom"}]})",
                   xrayUTLSExtras{"not a ClientHello", true});
  auto has = [&](std::string_view start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_TRUE(has("[xray] TLS fingerprint: clientHelloRaw REJECTED ("))
      << testing::PrintToString(lines);
  EXPECT_TRUE(
      has("[xray] TLS fingerprint: allowPQ=false: X25519MLKEM768 stripped from the "
          "ClientHello"));
  EXPECT_FALSE(has("[xray] TLS fingerprint: backend-shipped ClientHello applied"));
  t->close();
}

}  // namespace
}  // namespace config::xray
