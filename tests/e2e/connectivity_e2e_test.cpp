// The connectivity checks and the traffic policy through a real TUN and a real ss-server: the
// deferred UDP verdict with and without a UDP relay on the server, and the policy's effect on
// applications' UDP and on BitTorrent connections.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/config/policy/traffic_policy.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/deferred_verdict.h"
#include "core/connectivity/udp_probe.h"
#include "core/tun2socks/tunnel.h"
#include "core/vorlane/client.h"
#include "e2e/world.h"
#include "net/protector.h"
#include "util/runtime.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char* kPassword = "e2e-connectivity-password";


class ConnectivityE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world = World::get(&why);
    if (!world) GTEST_SKIP() << why;
    net::SocketProtector::global().configure({.mark = kMark});
    std::ofstream(world->dir() + "/www/generate_204") << "";
    std::ofstream(world->dir() + "/www/index.html") << "tcp still works\n";
    connectivity::setTestURLs({std::string("http://") + kDest + "/generate_204"});
    connectivity::setProbeResolver({boost::asio::ip::make_address_v4(kDest), 53});
  }

  static std::shared_ptr<config::TransportPair> ssPair(const std::string& cipher) {
    std::string key = "ss://" + cipher + ":" + kPassword + "@" + kProxyHost + ":8388";
    auto built = vorlane::ClientConfig{}.New("", "{\"transport\":\"" + key + "\"}");
    if (!built.Client) throw std::runtime_error(built.Error->Error());
    return std::make_shared<config::TransportPair>(built.Client->sd(), built.Client->pl());
  }
  static std::shared_ptr<vorlane::Client> clientOf(
      const std::shared_ptr<config::TransportPair>& p) {
    return std::make_shared<vorlane::Client>(p->streamDialer, p->packetListener);
  }

  static connectivity::CheckResult check(const std::shared_ptr<vorlane::Client>& client,
                                         std::string known = "") {
    auto& rt = util::Runtime::global();
    auto fut = boost::asio::co_spawn(
        rt.executor(),
        connectivity::checkTCPAndUDPConnectivity(client, client, true, std::move(known), rt.clock(),
                                                 connectivity::DeferredUDPVerdict::global()),
        boost::asio::use_future);
    if (fut.wait_for(60s) != std::future_status::ready) throw std::runtime_error("check hung");
    return fut.get();
  }
  // Waits (bounded) until the deferred verdict is no longer pending.
  static std::string settledState(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string s = connectivity::DeferredUDPVerdictState();
    while (s.ends_with(":pending") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      s = connectivity::DeferredUDPVerdictState();
    }
    return s;
  }
  CommandResult dig(const std::string& args) {
    return capture(world->inApp(std::string("dig +tries=1 +time=3 @") + kDest + " " + args));
  }

  World* world = nullptr;
};

TEST_F(ConnectivityE2ETest, UdpRelayOnTheServerGivesSupportedAndDnsGoesThroughTheProxy) {
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/test.example/10.1.2.3"});
  SsServerNs ss(*world, "aes-256-gcm", kPassword, true);
  auto client = clientOf(ssPair("aes-256-gcm"));
  auto r = check(client);
  EXPECT_FALSE(r.tcp) << r.tcp->Error();
  EXPECT_FALSE(r.udp) << r.udp->Error();
  EXPECT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  const std::string state = settledState(15s);
  // The probe may answer before TCP is proven (then the check returns its verdict at once and
  // nothing is armed) or after (then the deferred verdict settles as supported).
  EXPECT_TRUE(state.empty() || state.ends_with(":supported")) << state;

  RunningTunnel t(*world, client, true);
  auto q = dig("test.example A");
  EXPECT_NE(q.out.find("10.1.2.3"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.find("Truncated"), std::string::npos) << "not the DNS fallback: " << q.out;
}

TEST_F(ConnectivityE2ETest, NoUdpRelayGivesUnsupportedInTimeAndNewFlowsUseTheFallback) {
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/test.example/10.1.2.3"});
  SsServerNs ss(*world, "chacha20-ietf-poly1305", kPassword, false);
  // The server's "port unreachable" would end each probe attempt at once; dropped here, as many
  // networks do, the probe meets silence and the verdict has to follow in the background.
  const std::string dropIcmp = "iptables -w -{} OUTPUT -p icmp -j DROP 2>&1";
  auto dropped = capture(world->inServer(fmt::format(fmt::runtime(dropIcmp), "A")));
  ASSERT_EQ(dropped.status, 0) << dropped.out;
  struct Undo {
    World* w;
    std::string rule;
    ~Undo() { capture(w->inServer(fmt::format(fmt::runtime(rule), "D"))); }
  } undo{world, dropIcmp};
  auto client = clientOf(ssPair("chacha20-ietf-poly1305"));
  const auto start = std::chrono::steady_clock::now();
  auto r = check(client);
  EXPECT_FALSE(r.tcp) << r.tcp->Error();
  EXPECT_FALSE(r.udp) << "reported connected; the UDP verdict follows";
  const std::string pending = connectivity::DeferredUDPVerdictState();
  EXPECT_TRUE(pending.ends_with(":pending")) << pending;

  // The tunnel attaches while the verdict is still coming.
  RunningTunnel t(*world, client, true);
  const std::string state = settledState(20s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(state.ends_with(":unsupported")) << state;
  // Four silent attempts of 2 s, well inside the 12 s wait.
  EXPECT_LT(took, 12s);

  auto q = dig("test.example A");
  EXPECT_NE(q.out.find("Truncated, retrying in TCP mode"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("10.1.2.3"), std::string::npos) << q.out;
  auto page = capture(
      world->inApp(std::string("curl -sS --max-time 30 http://") + kDest + "/index.html 2>&1"));
  EXPECT_EQ(page.out, "tcp still works\n");
}

TEST_F(ConnectivityE2ETest, BlockQuicDropsPort443AndPassesOtherPorts) {
  Dnsmasq quic(*world, {"/test.example/10.1.2.3"}, 443), other(*world, {"/test.example/10.1.2.3"}, 4433);
  SsServerNs ss(*world, "aes-128-gcm", kPassword, true);
  auto pair = ssPair("aes-128-gcm");
  config::policy::applyTrafficPolicy(pair, {false, true, false}, nullptr);
  RunningTunnel t(*world, clientOf(pair), true);
  auto passed = dig("-p 4433 test.example A");
  EXPECT_NE(passed.out.find("10.1.2.3"), std::string::npos) << passed.out;
  auto dropped = dig("-p 443 test.example A");
  EXPECT_EQ(dropped.out.find("10.1.2.3"), std::string::npos) << dropped.out;
  EXPECT_NE(dropped.out.find("timed out"), std::string::npos) << dropped.out;
  EXPECT_EQ(quic.process->output().find("query["), std::string::npos) << "nothing reached port 443";
}

TEST_F(ConnectivityE2ETest, BlockUdpRefusesUdpWhileTcpGoesOn) {
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/test.example/10.1.2.3"}, 4433);
  SsServerNs ss(*world, "aes-128-gcm", kPassword, true);
  auto pair = ssPair("aes-128-gcm");
  config::policy::applyTrafficPolicy(pair, {true, false, false}, nullptr);
  const std::string why = config::policy::KnownUDPUnsupported(pair->packetListener.impl);
  EXPECT_EQ(why, "the blockUDP traffic policy drops all UDP");
  auto client = clientOf(pair);
  // The exported form finds the reason on the listener itself.
  auto r = connectivity::CheckTCPAndUDPConnectivity(client, pair->packetListener.impl);
  EXPECT_FALSE(r.tcp) << r.tcp->Error();
  ASSERT_TRUE(r.udp);
  // Either the black hole's refusals already ended the probe, or the known reason answered.
  EXPECT_EQ(r.udp->Code, platerrors::ProxyServerUDPUnsupported);
  EXPECT_EQ(connectivity::DeferredUDPVerdictState(), "") << "nothing left pending";

  RunningTunnel t(*world, client, true);
  auto q = dig("-p 4433 test.example A");
  EXPECT_EQ(q.out.find("10.1.2.3"), std::string::npos) << q.out;
  EXPECT_EQ(dns.process->output().find("query["), std::string::npos) << "no UDP left the device";
  auto page = capture(
      world->inApp(std::string("curl -sS --max-time 30 http://") + kDest + "/index.html 2>&1"));
  EXPECT_EQ(page.out, "tcp still works\n");
}

TEST_F(ConnectivityE2ETest, BitTorrentHandshakeGoesDirectWhileOtherTcpStaysInTheTunnel) {
  Nginx nginx(*world);
  SsServerNs ss(*world, "aes-256-gcm", kPassword, false);
  auto pair = ssPair("aes-256-gcm");
  config::policy::applyTrafficPolicy(pair, {false, false, true},
                                     config::policy::protectedDirectDialSource());
  RunningTunnel t(*world, clientOf(pair), false);
  // A BitTorrent handshake to the web server: nginx answers it with an error page, reached
  // directly (ss-server never sees the destination).
  auto bt = capture(
      world->inApp(std::string("bash -c 'exec 3<>/dev/tcp/") + kDest +
                   "/80; printf \"\\x13BitTorrent protocol\\0\\0\\0\\0\\0\\0\\0\\0" +
                   "aaaaaaaaaaaaaaaaaaaabbbbbbbbbbbbbbbbbbbb\" >&3; timeout 10 head -c 12 <&3'"));
  EXPECT_NE(bt.out.find("HTTP/1.1 400"), std::string::npos) << bt.out;
  EXPECT_EQ(ss.process->output().find(std::string("connect to ") + kDest + ":80"),
            std::string::npos)
      << "the handshake must not go through the proxy";
  auto page = capture(
      world->inApp(std::string("curl -sS --max-time 30 http://") + kDest + "/index.html 2>&1"));
  EXPECT_EQ(page.out, "tcp still works\n");
  EXPECT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
}

}  // namespace
}  // namespace e2e
