// The tunnel device through a real TUN: applications in the app namespace (curl, dig, iperf3)
// reach real servers in the server namespace through the core, either directly (the stack and
// relays alone) or through a real ss-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/state_folder.h"
#include "core/config/xray/probe_url.h"
#include "core/connectivity/connectivity.h"
#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/tun_interface.h"
#include "core/tun2socks/tunnel.h"
#include "core/vorlane/client.h"
#include "e2e/world.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "util/runtime.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char* kPassword = "e2e-tunnel-password";

// Removes the world when the test program ends, also after failed tests.
class WorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override { World::destroy(); }
};
const auto* registered = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

class TunnelE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    world = World::get(&why);
    if (!world) GTEST_SKIP() << why;
    net::SocketProtector::global().configure({.mark = kMark});
    // Each test starts with state files of its own: what a leg selector learned in another test
    // (or another run on this machine) would make its cold start warm.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    stateDir_ = world->dir() + "/state-" + info->name();
    std::filesystem::remove_all(stateDir_);
    std::filesystem::create_directories(stateDir_);
    std::filesystem::permissions(stateDir_, std::filesystem::perms::owner_all);
    config::reconnect::setEngineLogDir(stateDir_);
  }
  // Forgets what the test's runs learned (leg memory and the rest of the state folder).
  void freshState() {
    for (const auto& e : std::filesystem::directory_iterator(stateDir_)) {
      std::filesystem::remove_all(e.path());
    }
  }
  void TearDown() override {
    if (!stateDir_.empty()) config::reconnect::setEngineLogDir("");
  }

  static std::shared_ptr<vorlane::Client> ssClient(const std::string& cipher) {
    std::string key = "ss://" + cipher + ":" + kPassword + "@" + kProxyHost + ":8388";
    auto built = vorlane::ClientConfig{}.New("", "{\"transport\":\"" + key + "\"}");
    if (!built.Client) throw std::runtime_error(built.Error->Error());
    return built.Client;
  }

  // An xray pool of two legs behind one balancer: a REALITY leg this build cannot speak and a
  // Shadowsocks leg to the world's ss-server.
  static std::shared_ptr<vorlane::Client> xrayClient(const std::string& cipher) {
    return xrayPool(
        R"({"tag":"leg-reality","protocol":"vless","settings":{"vnext":[{"address":")" +
        std::string(kProxyHost) +
        R"(","port":443,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}]}]},)"
        R"("streamSettings":{"security":"reality"}},)" +
        ssLeg("leg-ss", cipher, 8388));
  }
  static std::string ssLeg(const std::string& tag, const std::string& cipher, int port) {
    return R"({"tag":")" + tag +
           R"(","protocol":"shadowsocks","settings":{"servers":[{"address":")" + kProxyHost +
           R"(","port":)" + std::to_string(port) + R"(,"method":")" + cipher + R"(","password":")" +
           kPassword + R"("}]}})";
  }
  // Two Shadowsocks legs behind one balancer: leg-a to the server on 8388, leg-b on 8389.
  static std::shared_ptr<vorlane::Client> abPool() {
    return xrayPool(ssLeg("leg-a", "aes-256-gcm", 8388) + "," +
                    ssLeg("leg-b", "aes-256-gcm", 8389));
  }
  // Outbounds behind one balancer "pool" that every TCP and UDP flow goes to.
  static std::shared_ptr<vorlane::Client> xrayPool(const std::string& outbounds) {
    const std::string transport =
        R"({"$type":"xray","outbounds":[)" + outbounds +
        R"(],"routing":{"balancers":[{"tag":"pool","selector":["leg-"]}],)"
        R"("rules":[{"network":"tcp,udp","balancerTag":"pool"}]}})";
    auto built = vorlane::ClientConfig{}.New("", R"({"transport":)" + transport + "}");
    if (!built.Client) throw std::runtime_error(built.Error->Error());
    return built.Client;
  }

  // A file of `mb` MiB under the web root and its SHA-256.
  std::string bigFile(const std::string& name, int mb) {
    const std::string path = world->dir() + "/www/" + name;
    if (!std::filesystem::exists(path)) {
      sh("head -c " + std::to_string(mb) + "M /dev/urandom > " + path);
    }
    return capture("sha256sum " + path + " | cut -d' ' -f1").out;
  }
  CommandResult curl(const std::string& args) {
    return capture(world->inApp("curl -sS --max-time 120 " + args + " 2>&1"));
  }

  // Every guard counter that only moves on a fault, and the registries, once the tunnel is gone.
  // (writeMid is not one: it counts a write cut short by the application's reset, which iperf3
  // does when a reverse test ends.)
  static void expectNoLeaks() {
    auto& g = stack::guards();
    EXPECT_EQ(g.writeNil.load() + g.abortFreed.load() + g.closeFreed.load() +
                  g.rxClosedFree.load() + g.ownedFree.load() + g.stalePcb.load() +
                  g.orphanPcb.load(),
              0)
        << stack::GuardStats();
    auto& st = stack::detail::state();
    {
      std::lock_guard lock(st.tcpMu);
      EXPECT_EQ(st.tcp.size(), 0u);
    }
    EXPECT_EQ(stack::tunInterface().udpCount(), 0u);
  }

  World* world = nullptr;
  std::string stateDir_;
};

// The leg selector's light probes ask the world's web server and its UDP probes the world's DNS
// server, not the public endpoints.
class ProbeAtWorld {
 public:
  ProbeAtWorld() {
    config::xray::xraySetProbeURL(std::string("http://") + kDest + "/generate_204");
    config::xray::xraySetProbeDNS(std::string(kDest) + ":53");
  }
  ~ProbeAtWorld() {
    config::xray::xraySetProbeURL(config::xray::kDefaultProbeURL);
    config::xray::xraySetProbeDNS("");
  }
};

TEST_F(TunnelE2ETest, DirectPathCarriesPagesBigFilesIperfAndManyConnections) {
  std::ofstream(world->dir() + "/www/index.html") << "hello through the tunnel\n";
  const std::string sum = bigFile("big.bin", 100);
  Nginx nginx(*world);
  Iperf3Server iperf(*world);
  {
    RunningTunnel t(*world, directClient(), true);
    auto page = curl(std::string("http://") + kDest + "/index.html");
    EXPECT_EQ(page.out, "hello through the tunnel\n");

    auto big = capture(world->inApp(std::string("curl -sS --max-time 120 http://") + kDest +
                                    "/big.bin | sha256sum | cut -d' ' -f1"));
    EXPECT_EQ(big.out, sum);

    for (const char* dir : {"", " -R"}) {
      auto r = capture(world->inApp(std::string("iperf3 -c ") + kDest + " -t 2 -J" + dir));
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
      EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos);
    }

    // 500 connections at once, each a full request and reply.
    std::string cfg = world->dir() + "/many.curl";
    {
      std::ofstream c(cfg);
      for (int i = 0; i < 500; ++i)
        c << "url = \"http://" << kDest << "/index.html\"\noutput = \"/dev/null\"\n";
    }
    auto many = capture(world->inApp(
        "curl -sS --max-time 120 -Z --parallel-max 500 -w '%{http_code}\\n' -K " + cfg));
    EXPECT_EQ(many.status, 0) << many.out.substr(0, 2000);
    std::size_t ok = 0;
    for (std::size_t at = many.out.find("200"); at != std::string::npos;
         at = many.out.find("200", at + 3))
      ++ok;
    EXPECT_EQ(ok, 500u);
  }
  expectNoLeaks();
}

TEST_F(TunnelE2ETest, ShadowsocksCarriesTcpAndDnsAndRefusesIpv6) {
  std::ofstream(world->dir() + "/www/index.html") << "hello via shadowsocks\n";
  const std::string sum = bigFile("big.bin", 100);
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/test.example/10.1.2.3"});
  SsServerNs ss(*world, "aes-256-gcm", kPassword, true);
  {
    RunningTunnel t(*world, ssClient("aes-256-gcm"), true);
    auto page = curl(std::string("http://") + kDest + "/index.html");
    EXPECT_EQ(page.out, "hello via shadowsocks\n");
    EXPECT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":80"));

    auto big = capture(world->inApp(std::string("curl -sS --max-time 120 http://") + kDest +
                                    "/big.bin | sha256sum | cut -d' ' -f1"));
    EXPECT_EQ(big.out, sum);

    // UDP through the proxy: a plain answer, no truncation.
    auto q =
        capture(world->inApp(std::string("dig +tries=2 +time=3 @") + kDest + " test.example A"));
    EXPECT_NE(q.out.find("10.1.2.3"), std::string::npos) << q.out;
    EXPECT_EQ(q.out.find("Truncated"), std::string::npos) << q.out;

    // IPv6 is refused at once by the reset the core builds; the kernel accepts its checksum.
    auto start = std::chrono::steady_clock::now();
    auto v6 = curl("--connect-timeout 10 http://[2001:db8::1]:80/");
    EXPECT_EQ(v6.status, 7) << v6.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  expectNoLeaks();
}

// The "xray" form: a pool whose REALITY leg this build cannot speak (blackholed by the plan)
// and whose Shadowsocks leg reaches the world's ss-server.
// The server side of a two-leg pool (`abPool`): nginx with `page` as its index, ss-server for
// leg-a on 8388 and for leg-b on 8389 (no UDP relay), and the selector's probes at the world.
struct TwoLegServers {
  TwoLegServers(const World& w, const std::string& page)
      : nginx(w),
        a(w, "aes-256-gcm", kPassword, false, 8388),
        b(w, "aes-256-gcm", kPassword, false, 8389) {
    std::ofstream(w.dir() + "/www/index.html") << page;
  }
  Nginx nginx;
  SsServerNs a, b;
  ProbeAtWorld probe;
};

TEST_F(TunnelE2ETest, AnXrayPoolCarriesPagesBigFilesAndDnsThroughItsUsableLeg) {
  std::ofstream(world->dir() + "/www/index.html") << "hello via xray\n";
  const std::string sum = bigFile("big50.bin", 50);
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/xray.example/10.4.5.6"});
  SsServerNs ss(*world, "aes-256-gcm", kPassword, true);
  ProbeAtWorld probe;
  {
    RunningTunnel t(*world, xrayClient("aes-256-gcm"), true);
    auto page = curl(std::string("http://") + kDest + "/index.html");
    EXPECT_EQ(page.out, "hello via xray\n");
    EXPECT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":80"));

    auto big = capture(world->inApp(std::string("curl -sS --max-time 120 http://") + kDest +
                                    "/big50.bin | sha256sum | cut -d' ' -f1"));
    EXPECT_EQ(big.out, sum);

    auto q =
        capture(world->inApp(std::string("dig +tries=2 +time=3 @") + kDest + " xray.example A"));
    EXPECT_NE(q.out.find("10.4.5.6"), std::string::npos) << q.out;
  }
}

// A pool of two Shadowsocks legs: once the server of the leg in use dies, new connections go
// through the other leg within 10 s, on the same tunnel.
TEST_F(TunnelE2ETest, AnXrayPoolMovesNewConnectionsOffALegWhoseServerDied) {
  std::ofstream(world->dir() + "/www/index.html") << "pool page\n";
  Nginx nginx(*world);
  auto a = std::make_unique<SsServerNs>(*world, "aes-256-gcm", kPassword, false, 8388);
  SsServerNs b(*world, "aes-256-gcm", kPassword, false, 8389);
  ProbeAtWorld probe;
  RunningTunnel t(*world, abPool(), false);
  const std::string page = std::string("--max-time 5 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "pool page\n");
  EXPECT_TRUE(a->process->waitForOutput(std::string("connect to ") + kDest + ":80"));

  a.reset();  // leg-a's server is gone
  const auto killed = std::chrono::steady_clock::now();
  bool through = false;
  for (int i = 0; i < 40 && !through; ++i) {
    if (std::chrono::steady_clock::now() - killed > std::chrono::seconds(15)) break;
    through = curl(page).out == "pool page\n";
    // Polls a peer's state: nothing in this process signals it.
    if (!through) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(through) << "no connection got through after leg-a's server died";
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
}

// nftables in the server namespace drops everything sent to one proxy port while it lives: a
// server that went silent rather than away.
class DropPort {
 public:
  // `newOnly`: only new connections are dropped; those already open go on. `reset`: they are
  // refused with a reset instead (a server that is up but turns connections away).
  DropPort(const World& w, int port, bool newOnly = false, bool reset = false)
      : w_(w), table_("vl_drop_" + std::to_string(port)) {
    EXPECT_EQ(sh(w.inServer("nft add table inet " + table_)), 0);
    EXPECT_EQ(sh(w.inServer("nft 'add chain inet " + table_ +
                            " in { type filter hook input priority 0; }'")),
              0);
    EXPECT_EQ(sh(w.inServer("nft add rule inet " + table_ + " in tcp dport " +
                            std::to_string(port) + (newOnly ? " ct state new" : "") +
                            (reset ? " reject with tcp reset" : " drop"))),
              0);
  }
  ~DropPort() { sh(w_.inServer("nft delete table inet " + table_)); }
  DropPort(const DropPort&) = delete;
  DropPort& operator=(const DropPort&) = delete;

 private:
  const World& w_;
  std::string table_;
};

// Tries `page` until it comes back or `limit` passes; how long it took, or nothing.
std::optional<std::chrono::milliseconds> firstThrough(const std::function<CommandResult()>& fetch,
                                                      const std::string& want,
                                                      std::chrono::steady_clock::time_point from,
                                                      std::chrono::seconds limit) {
  for (int i = 0; i < 200; ++i) {
    if (fetch().out == want) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - from);
    }
    if (std::chrono::steady_clock::now() - from > limit) break;
    // Polls the application's view: nothing in this process signals it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// A cold start whose first leg is silent or refuses: the race asks the second after its head delay
// (at once after a refusal) and the first connections go through it within about two seconds.
TEST_F(TunnelE2ETest, AColdStartWithADeadFirstLegGoesThroughTheSecondAtOnce) {
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "refusing" : "silent");
    freshState();  // a start that remembers the dead leg would not be cold
    TwoLegServers servers(*world, "cold page\n");
    DropPort dead(*world, 8388, false, refusing);
    const auto began = std::chrono::steady_clock::now();
    RunningTunnel t(*world, abPool(), false);
    const std::string page = std::string("--max-time 5 http://") + kDest + "/index.html";
    auto took = firstThrough([&] { return curl(page); }, "cold page\n", began, 20s);
    ASSERT_TRUE(took) << "nothing got through with the first leg dead";
    std::cout << "[measure] cold start, first leg " << (refusing ? "refusing" : "silent")
              << ": first page after " << took->count() << " ms\n";
    EXPECT_LT(*took, 4s);
    EXPECT_TRUE(servers.b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  }
}

// The active leg's server goes silent while the tunnel is in use: its failing connections raise
// a suspect, the confirm fails, and new connections go through the other leg.
TEST_F(TunnelE2ETest, AnXrayPoolLeavesALegThatWentSilent) {
  TwoLegServers servers(*world, "silent page\n");
  RunningTunnel t(*world, abPool(), false);
  // Applications wait a few seconds for an answer before they give up.
  const std::string page = std::string("--max-time 8 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "silent page\n");
  EXPECT_TRUE(servers.a.process->waitForOutput(std::string("connect to ") + kDest + ":80"));

  DropPort silent(*world, 8388);
  const auto from = std::chrono::steady_clock::now();
  auto took = firstThrough([&] { return curl(page); }, "silent page\n", from, 30s);
  ASSERT_TRUE(took) << "no connection got through after leg-a went silent";
  std::cout << "[measure] active leg silent: first page through the other leg after "
            << took->count() << " ms\n";
  EXPECT_LT(*took, 15s);
  EXPECT_TRUE(servers.b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  // Once moved, new connections keep working.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(curl(page).out, "silent page\n") << i;
}

// The active leg's server stops taking new connections while a download runs on it: new
// connections move to the other leg, and the download, still receiving, is not closed.
TEST_F(TunnelE2ETest, AFailoverClosesNoConnectionThatStillReceives) {
  const std::string sum = bigFile("big20.bin", 20);
  TwoLegServers servers(*world, "busy page\n");
  RunningTunnel t(*world, abPool(), false);
  const std::string page = std::string("--max-time 8 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "busy page\n");
  // About 14 s at 1.5 MB/s: it outlives the failover.
  auto download = std::async(std::launch::async, [&] {
    return capture(world->inApp(std::string("curl -sS --max-time 60 --limit-rate 1500K http://") +
                                kDest + "/big20.bin | sha256sum | cut -d' ' -f1"));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the download is under way
  DropPort refusing(*world, 8388, true);
  const auto from = std::chrono::steady_clock::now();
  auto took = firstThrough([&] { return curl(page); }, "busy page\n", from, 30s);
  ASSERT_TRUE(took) << "no new connection got through after leg-a stopped taking new ones";
  std::cout << "[measure] new connections refused on the active leg: first page through the "
               "other leg after "
            << took->count() << " ms\n";
  EXPECT_TRUE(servers.b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  EXPECT_EQ(download.get().out, sum) << "the download on leg-a was cut";
}

// The active leg's server is stopped (SIGSTOP: its sockets stay, nothing answers) while a
// download runs on it: new connections move to the other leg. The download is not waiting for
// an answer to a request, so the switch does not close it; once the server goes on, it completes.
TEST_F(TunnelE2ETest, AStoppedServerIsLeftWithoutCuttingItsDownload) {
  bigFile("big20.bin", 20);
  TwoLegServers servers(*world, "stopped page\n");
  RunningTunnel t(*world, abPool(), false);
  const std::string page = std::string("--max-time 8 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "stopped page\n");
  auto download = std::async(std::launch::async, [&] {
    const auto began = std::chrono::steady_clock::now();
    auto r = capture(world->inApp(std::string("curl -sS -o /dev/null --max-time 60 --limit-rate "
                                              "1M -w '%{size_download}' http://") +
                                  kDest + "/big20.bin"));
    return std::make_pair(r, std::chrono::steady_clock::now() - began);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the download is under way
  servers.a.process->signal(SIGSTOP);
  const auto from = std::chrono::steady_clock::now();
  auto took = firstThrough([&] { return curl(page); }, "stopped page\n", from, 30s);
  servers.a.process->signal(SIGCONT);
  ASSERT_TRUE(took) << "no new connection got through after leg-a's server stopped";
  std::cout << "[measure] active leg's server stopped: first page through the other leg after "
            << took->count() << " ms\n";
  auto [result, lasted] = download.get();
  EXPECT_EQ(result.out, std::to_string(20 << 20)) << "the download on leg-a was cut";
  EXPECT_LT(lasted, 60s);
}

// The connectivity check takes the pool's own verdicts: the race proves TCP (the public check
// URLs are out of reach in this world) and a pool that cannot answer is reported by its selector.
TEST_F(TunnelE2ETest, TheConnectivityCheckTakesThePoolsOwnVerdicts) {
  Nginx nginx(*world);
  SsServerNs a(*world, "aes-256-gcm", kPassword, true, 8388);
  ProbeAtWorld probe;
  {
    auto client =
        xrayPool(ssLeg("leg-a", "aes-256-gcm", 8388) + "," + ssLeg("leg-b", "aes-256-gcm", 8397));
    const auto began = std::chrono::steady_clock::now();
    auto r = connectivity::CheckTCPAndUDPConnectivity(client, client);
    EXPECT_EQ(r.tcp, nullptr) << r.tcp->Error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  }
  {
    // Nothing listens on either port: every leg refuses.
    auto client =
        xrayPool(ssLeg("leg-c", "aes-256-gcm", 8396) + "," + ssLeg("leg-d", "aes-256-gcm", 8397));
    auto r = connectivity::CheckTCPAndUDPConnectivity(client, client);
    ASSERT_NE(r.tcp, nullptr);
    EXPECT_EQ(r.tcp->Code, "ERR_PROXY_SERVER_UNREACHABLE");
    EXPECT_EQ(r.tcp->Message, "no leg of the pool answered (2 tried)") << r.tcp->Error();
  }
}

// The leg memory: a second start on the same network asks the leg that answered last time first
// and leaves the one that was silent to the end of the order.
TEST_F(TunnelE2ETest, ASecondStartOnTheSameNetworkTakesTheRememberedLegFirst) {
  TwoLegServers servers(*world, "memory page\n");
  const std::string page = std::string("--max-time 5 http://") + kDest + "/index.html";
  {
    DropPort silent(*world, 8388);
    RunningTunnel t(*world, abPool(), false);
    EXPECT_EQ(curl(page).out, "memory page\n");
    EXPECT_TRUE(servers.b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  }
  // leg-a answers again, but it was silent on this network a moment ago: leg-b goes first and
  // wins before leg-a is asked at all.
  const auto began = std::chrono::steady_clock::now();
  RunningTunnel t(*world, abPool(), false);
  auto took = firstThrough([&] { return curl(page); }, "memory page\n", began, 10s);
  ASSERT_TRUE(took);
  std::cout << "[measure] second start on the same network: first page after " << took->count()
            << " ms\n";
  EXPECT_FALSE(servers.a.process->waitForOutput("connect to", 200ms));
}

// TCP and UDP take separate balancers over the same two legs; leg-a's server relays no UDP. The
// race pins TCP on leg-a, the UDP stage finds that only leg-b answers UDP and pins UDP there.
TEST_F(TunnelE2ETest, UDPGoesToTheLegThatCarriesItWhileTCPStays) {
  std::ofstream(world->dir() + "/www/index.html") << "split page\n";
  Nginx nginx(*world);
  Dnsmasq dns(*world, {"/udp.example/10.7.7.7"});
  SsServerNs a(*world, "aes-256-gcm", kPassword, false, 8388);
  SsServerNs b(*world, "aes-256-gcm", kPassword, true, 8389);
  ProbeAtWorld probe;
  const std::string transport =
      R"({"$type":"xray","outbounds":[)" + ssLeg("leg-a", "aes-256-gcm", 8388) + "," +
      ssLeg("leg-b", "aes-256-gcm", 8389) +
      R"(],"routing":{"balancers":[{"tag":"pool","selector":["leg-"]},)"
      R"({"tag":"upool","selector":["leg-"]}],)"
      R"("rules":[{"network":"tcp","balancerTag":"pool"},{"network":"udp","balancerTag":"upool"}]}})";
  auto built = vorlane::ClientConfig{}.New("", R"({"transport":)" + transport + "}");
  ASSERT_TRUE(built.Client) << built.Error->Error();
  RunningTunnel t(*world, built.Client, true);
  EXPECT_EQ(curl(std::string("--max-time 5 http://") + kDest + "/index.html").out, "split page\n");
  EXPECT_TRUE(a.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  std::string answer;
  for (int i = 0; i < 10 && answer.find("10.7.7.7") == std::string::npos; ++i) {
    answer = capture(world->inApp(std::string("dig +tries=1 +time=2 +short @") + kDest +
                                  " udp.example A"))
                 .out;
  }
  EXPECT_NE(answer.find("10.7.7.7"), std::string::npos) << answer;
}

// The host rebuilds the tunnel on the same device (a reconnect): the new one serves at once.
TEST_F(TunnelE2ETest, ASecondTunnelOnTheSameDeviceServes) {
  std::ofstream(world->dir() + "/www/index.html") << "again\n";
  Nginx nginx(*world);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    RunningTunnel t(*world, directClient(), false);
    EXPECT_EQ(curl(std::string("--max-time 10 http://") + kDest + "/index.html").out, "again\n");
  }
}

TEST_F(TunnelE2ETest, WithoutUdpDnsIsTruncatedAndRetriedOverTcp) {
  Dnsmasq dns(*world, {"/test.example/10.1.2.3"});
  SsServerNs ss(*world, "chacha20-ietf-poly1305", kPassword, false);
  RunningTunnel t(*world, ssClient("chacha20-ietf-poly1305"), false);
  auto q = capture(world->inApp(std::string("dig +tries=2 +time=3 @") + kDest + " test.example A"));
  EXPECT_NE(q.out.find("Truncated, retrying in TCP mode"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("10.1.2.3"), std::string::npos) << q.out;
  EXPECT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":53"));
}

// Relays belong to the client's session: a disconnect closes every proxy connection at once,
// idle ones included, instead of leaving them open until the server gives up on them.
TEST_F(TunnelE2ETest, DisconnectClosesEveryIdleProxyConnection) {
  constexpr int kConns = 50;
  TcpSink sink(*world, 9000);
  ASSERT_TRUE(sink.ok());
  SsServerNs ss(*world, "chacha20-ietf-poly1305", kPassword, false);
  auto proxied = [&] {
    auto r = capture(world->inServer("ss -Htn state established '( sport = :8388 )'"));
    return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
  };
  std::optional<RunningTunnel> t;
  t.emplace(*world, ssClient("chacha20-ietf-poly1305"), false);
  // The application holds its connections open and idle (for at most a minute).
  const std::string script =
      "import socket,sys,time\n"
      "s=[socket.create_connection(('" +
      std::string(kDest) + "',9000),timeout=10) for _ in range(" + std::to_string(kConns) +
      ")]\n"
      "print('ready',flush=True)\n"
      "time.sleep(60)\n";
  testing_support::PeerProcess app(
      {"ip", "netns", "exec", world->app().name(), "python3", "-c", script});
  ASSERT_TRUE(app.waitForOutput("ready"));
  int open = 0;
  for (int i = 0; i < 200 && (open = proxied()) < kConns; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(open, kConns);

  const auto start = std::chrono::steady_clock::now();
  t.reset();
  for (int i = 0; i < 120 && (open = proxied()) > 0; ++i) std::this_thread::sleep_for(25ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(open, 0);
  // Closed at the disconnect itself, not by a timeout of the server or the destination.
  EXPECT_LT(took, 3s);
  std::cout << "proxy connections closed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after the disconnect\n";
}

TEST_F(TunnelE2ETest, AProxyResetMidDownloadReachesTheApplicationAsAReset) {
  bigFile("big.bin", 100);
  Nginx nginx(*world);
  SsServerNs ss(*world, "aes-128-gcm", kPassword, false);
  RunningTunnel t(*world, ssClient("aes-128-gcm"), false);
  // A slow reader keeps the download going; then the server side answers the core with resets.
  std::string cmd =
      world->inApp(std::string("curl -sS --max-time 60 --limit-rate 2M -o /dev/null http://") +
                   kDest + "/big.bin 2>&1");
  auto reset = std::async(std::launch::async, [&] { return capture(cmd); });
  ASSERT_TRUE(ss.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  // Let a few MiB flow before the cut.
  for (int i = 0; i < 400 && tun2socks::trafficDown() < (4u << 20); ++i) {
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(sh(world->inServer(
                "iptables -I INPUT -p tcp --dport 8388 -j REJECT --reject-with tcp-reset")),
            0);
  auto r = reset.get();
  sh(world->inServer("iptables -D INPUT -p tcp --dport 8388 -j REJECT --reject-with tcp-reset"));
  // curl: 56 = "Recv failure: Connection reset by peer"; a clean end would be 0 or 18.
  EXPECT_EQ(r.status, 56) << r.out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// 200 uploads whose destination freezes for 40 s behind the proxy: the core resets them once
// they have stalled for 30 s, keeps carrying other flows meanwhile, and leaks nothing.
TEST_F(TunnelE2ETest, FrozenDestinationStallsAreResetWhileOtherFlowsGoOn) {
  std::ofstream(world->dir() + "/www/index.html") << "still here\n";
  bigFile("upload.bin", 256);
  Nginx nginx(*world);
  TcpSink sink(*world, 9000);
  ASSERT_TRUE(sink.ok());
  SsServerNs ss(*world, "aes-256-gcm", kPassword, false);
  // Small socket buffers on both sides, so every upload stops soon after the freeze instead of
  // first filling megabytes of kernel buffers.
  for (const auto* ns : {&world->app(), &world->server()}) {
    ASSERT_EQ(sh("ip netns exec " + ns->name() +
                 " sysctl -q -w net.ipv4.tcp_wmem='4096 16384 65536' "
                 "net.ipv4.tcp_rmem='4096 16384 65536'"),
              0);
  }
  const auto stallsBefore = stack::guards().recvStall.load();
  {
    RunningTunnel t(*world, ssClient("aes-256-gcm"), false);
    std::string cfg = world->dir() + "/uploads.curl";
    {
      std::ofstream c(cfg);
      for (int i = 0; i < 200; ++i) {
        c << "upload-file = \"" << world->dir() << "/www/upload.bin\"\nurl = \"http://" << kDest
          << ":9000/u" << i << "\"\noutput = \"/dev/null\"\n";
      }
    }
    auto uploads = std::async(std::launch::async, [&] {
      return capture(world->inApp(
          "curl -sS --max-time 90 -H 'Expect:' -Z --parallel-immediate --parallel-max 200 -K " +
          cfg + " 2>&1"));
    });
    const std::string connectLine = std::string("connect to ") + kDest + ":9000";
    for (int i = 0; i < 400 && count(ss.process->output(), connectLine) < 200; ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(count(ss.process->output(), connectLine), 200);
    const std::string freeze = "OUTPUT -o lo -p tcp --dport 9000 -j DROP";
    ASSERT_EQ(sh(world->inServer("iptables -I " + freeze)), 0);
    const auto frozenAt = std::chrono::steady_clock::now();

    // Other flows keep going while the uploads are stuck.
    auto page = curl(std::string("http://") + kDest + "/index.html");
    EXPECT_EQ(page.out, "still here\n");

    // The stalled uploads are reset 30 s (+ one 2 s check) after they stopped moving.
    for (int i = 0; i < 300 && stack::guards().recvStall.load() - stallsBefore < 200; ++i) {
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(stack::guards().recvStall.load() - stallsBefore, 200) << stack::GuardStats();
    EXPECT_GE(std::chrono::steady_clock::now() - frozenAt, 30s);
    auto r = uploads.get();
    EXPECT_NE(r.status, 0);
    while (std::chrono::steady_clock::now() - frozenAt < 40s) std::this_thread::sleep_for(100ms);
    sh(world->inServer("iptables -D " + freeze));
    auto after = curl(std::string("http://") + kDest + "/index.html");
    EXPECT_EQ(after.out, "still here\n");
  }
  expectNoLeaks();
}

// nftables in the server namespace lets every connection of one proxy port carry `bytes` toward
// the client and then drops the rest: downloads freeze after a few kilobytes while small replies
// still pass.
class FreezePort {
 public:
  FreezePort(const World& w, int port, int bytes)
      : w_(w), table_("vl_freeze_" + std::to_string(port)) {
    // Byte counts of connections are kept only when accounting is on, and packets must leave at
    // their wire size: one segmentation-offload packet would carry past the limit at once.
    EXPECT_EQ(sh(w.inServer("sysctl -qw net.netfilter.nf_conntrack_acct=1")), 0);
    veth_ = capture(w.inServer("sh -c \"ip -o link show type veth | cut -d: -f2 | cut -d@ -f1 | "
                               "tr -d ' ' | head -1\""))
                .out;
    while (!veth_.empty() && veth_.back() == '\n') veth_.pop_back();
    EXPECT_FALSE(veth_.empty());
    EXPECT_EQ(sh(w.inServer("ip link set dev " + veth_ + " gso_max_segs 1")), 0);
    EXPECT_EQ(sh(w.inServer("nft add table inet " + table_)), 0);
    EXPECT_EQ(sh(w.inServer("nft 'add chain inet " + table_ +
                            " out { type filter hook output priority 0; }'")),
              0);
    EXPECT_EQ(
        sh(w.inServer("nft add rule inet " + table_ + " out tcp sport " + std::to_string(port) +
                      " ct reply bytes gt " + std::to_string(bytes) + " drop")),
        0);
  }
  ~FreezePort() {
    sh(w_.inServer("nft delete table inet " + table_));
    if (!veth_.empty()) sh(w_.inServer("ip link set dev " + veth_ + " gso_max_segs 65535"));
  }
  FreezePort(const FreezePort&) = delete;
  FreezePort& operator=(const FreezePort&) = delete;

 private:
  const World& w_;
  std::string table_, veth_;
};

// With bulk checks on, the active leg starts to freeze every download after a few kilobytes (20 KiB
// on the wire: Shadowsocks sends a response in chunks of up to 16 KiB, so the applications get
// one chunk): the stalled downloads make it a suspect, the bulk download through it freezes twice,
// and the pool moves to the leg that passes the same download; the frozen downloads are closed
// instead of hanging.
TEST_F(TunnelE2ETest, ALegThatFreezesDownloadsAfterAFewKiBIsLeft) {
  const std::string sum = bigFile("big2.bin", 2);
  TwoLegServers servers(*world, "freeze page\n");
  sh("head -c 32768 /dev/urandom > " + world->dir() + "/www/bulk32k.bin");
  config::xray::xraySetBulkURL(std::string("http://") + kDest + "/bulk32k.bin");
  ASSERT_TRUE(config::reconnect::policyStore().apply(R"({"bulkProbe":true})"));
  struct Restore {
    ~Restore() {
      config::xray::xraySetBulkURL("");
      (void)config::reconnect::policyStore().apply("{}");
    }
  } restore;
  RunningTunnel t(*world, abPool(), false);
  const std::string page = std::string("--max-time 8 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "freeze page\n");
  EXPECT_TRUE(servers.a.process->waitForOutput(std::string("connect to ") + kDest + ":80"));

  FreezePort freeze(*world, 8388, 20480);
  const auto from = std::chrono::steady_clock::now();
  // Three downloads that freeze on leg-a; each ends once the selector closes it.
  std::vector<std::future<CommandResult>> frozen;
  for (int i = 0; i < 3; ++i) {
    frozen.push_back(std::async(std::launch::async, [&] {
      return capture(world->inApp(std::string("curl -sS -o /dev/null --max-time 90 "
                                              "-w '%{size_download}' http://") +
                                  kDest + "/big2.bin"));
    }));
  }
  const std::string big = std::string("--max-time 20 http://") + kDest + "/big2.bin";
  auto took = firstThrough(
      [&] { return capture(world->inApp("curl -sS " + big + " | sha256sum | cut -d' ' -f1")); },
      sum, from, 80s);
  ASSERT_TRUE(took) << "no whole download after leg-a began to freeze";
  std::cout << "[measure] active leg freezes after 20 KiB: first whole download through the other "
               "leg after "
            << took->count() << " ms\n";
  EXPECT_TRUE(servers.b.process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  for (auto& f : frozen) {
    const auto r = f.get();
    // Closed by the switch, long before curl's own limit.
    EXPECT_LT(std::stoll("0" + r.out.substr(0, r.out.find_first_not_of("0123456789"))), 2 << 20)
        << r.out;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - from, 85s);
}

}  // namespace
}  // namespace e2e
