// An access key that names its server by a host name, with `VpnExtension run` as users run it:
// while the tunnel's DNS is in resolv.conf, every new connection still finds the server, because
// the core asks the physical network's DNS server (the one of the saved original) directly over
// its marked sockets; and again after the run is stopped and started. dnsmasq in the server
// namespace answers the name with a zero TTL, so every dial asks it, and its log shows each query
// coming from the app side's own veth address, not through the tunnel.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "e2e/host_world_fixture.h"
#include "e2e/world.h"
#include "util/base64url.h"

namespace e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kPassword = "e2e-bypass-dns-secret";
constexpr const char* kCipher = "chacha20-ietf-poly1305";
constexpr const char* kProxyName = "ss.test";
constexpr const char* kAppVeth = "10.200.0.1";
constexpr int kConnections = 12;

std::unique_ptr<testing_support::PeerProcess> dnsmasq;

class HostBypassDnsE2ETest : public HostWorldTest {
 protected:
  static void SetUpTestSuite() {
    setUpWorld("hello by name\n", 0, kCipher, kPassword);
    if (!world) return;
    // The physical network's DNS server on the server's veth address (the proxy's name, never
    // cached), and on the destination address for the UDP probe that goes through the tunnel.
    dnsmasq = std::make_unique<testing_support::PeerProcess>(world->serverArgv(
        {"dnsmasq", "-k", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--port=53",
         "--listen-address="s + kProxyHost, "--listen-address="s + kDest, "--bind-interfaces",
         "--pid-file", "--log-facility=-", "--log-queries", "--local=/test/",
         "--host-record="s + kProxyName + "," + kProxyHost + ",0", "--user=root"}));
    if (!dnsmasq->waitForOutput("started, version")) {
      why = "dnsmasq did not start: " + dnsmasq->output();
      world = nullptr;
    }
  }
  static void TearDownTestSuite() {
    dnsmasq.reset();
    HostWorldTest::TearDownTestSuite();
  }

  std::string writeProfile() {
    std::string userinfo = std::string(kCipher) + ":" + kPassword;
    std::string key = "ss://" + util::base64UrlEncode(userinfo) + "@" + kProxyName + ":8388";
    std::string path = dir + "/profile.json";
    std::ofstream(path)
        << nlohmann::json{{"id", "e2e"}, {"transport", {{"transport", key}}}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::string resolvConf() {
    std::ifstream f(dir + "/resolv.conf");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Queries for the proxy's name that reached dnsmasq straight from the app namespace's veth.
  std::size_t directQueries() {
    // dnsmasq logs queries in the order they come: once a fresh name asked from the server side
    // shows, every earlier query shows too.
    const std::string fence = "fence-" + std::to_string(++fences) + ".test";
    capture(world->inServer("dig +short +time=2 +tries=1 @"s + kProxyHost + " " + fence));
    EXPECT_TRUE(dnsmasq->waitForOutput("query[A] " + fence)) << dnsmasq->output();
    const std::string out = dnsmasq->output();
    const std::string needle = "query[A] "s + kProxyName + " from " + kAppVeth;
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // New connections one after another, each a new dial of the proxy by name.
  void connectionsWork(const char* phase) {
    for (int i = 0; i < kConnections; ++i) {
      auto page =
          capture(world->inApp("curl -sS --max-time 5 http://"s + kDest + "/index.html") + " 2>&1");
      EXPECT_EQ(page.out, "hello by name\n") << phase << ", connection " << i + 1;
    }
  }

  int fences = 0;
};

TEST_F(HostBypassDnsE2ETest, ProxyNamedByHostNameKeepsWorkingWithTheTunnelsDns) {
  const auto profile = writeProfile();
  const std::string networkDns = "nameserver "s + kProxyHost;
  for (const char* phase : {"first run", "after a reconnect"}) {
    SCOPED_TRACE(phase);
    auto host = run(profile);
    ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30)))
        << host->output();
    // The tunnel's DNS is in place: a resolver that followed resolv.conf would ask it.
    ASSERT_EQ(resolvConf().find(networkDns), std::string::npos) << resolvConf();

    const std::size_t before = directQueries();
    connectionsWork(phase);
    // Every dial asked the network's server directly while the tunnel's DNS was in place.
    EXPECT_GE(directQueries() - before, static_cast<std::size_t>(kConnections))
        << dnsmasq->output();
    EXPECT_NE(ss->process->output().find("connect to "s + kDest + ":80"), std::string::npos);

    host->signal(SIGTERM);
    ASSERT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
    EXPECT_NE(resolvConf().find(networkDns), std::string::npos) << resolvConf();
  }
}

}  // namespace
}  // namespace e2e
