// `VpnExtension run` with an xray pool of three legs on real servers in the closed test world:
// vless over websocket and TLS and trojan over TLS (two v2ray processes, their certificate from
// the test's CA, trusted through SSL_CERT_FILE) and Shadowsocks (ss-server). Pages, a 50 MiB file
// and DNS over UDP go through it; when the active leg's server dies, new connections go through
// another leg within 10 s and the log says which leg died.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/host_world_fixture.h"
#include "e2e/world.h"
#include "proto/websocket/test_certs.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPassword = "e2e-pool-secret";
constexpr const char* kCipher = "aes-256-gcm";
constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kServerName = "proxy.test";
constexpr int kVlessPort = 8443;
constexpr int kTrojanPort = 8444;

// v2ray in the server namespace with one inbound over TLS (the certificate `cert`) and a direct
// outbound; it logs every connection it carries.
class V2rayNs {
 public:
  V2rayNs(const World& w, const std::string& name, json inbound,
          const testing_support::CertPair& cert) {
    const std::string base = w.dir() + "/" + name;
    std::ofstream(base + "-cert.pem") << cert.certPem;
    std::ofstream(base + "-key.pem") << cert.keyPem;
    inbound["listen"] = kProxyHost;
    inbound["streamSettings"]["security"] = "tls";
    inbound["streamSettings"]["tlsSettings"] = {
        {"certificates",
         json::array({{{"certificateFile", base + "-cert.pem"}, {"keyFile", base + "-key.pem"}}})}};
    const json config = {{"log", {{"loglevel", "info"}}},
                         {"inbounds", json::array({inbound})},
                         {"outbounds", json::array({{{"protocol", "freedom"}}})}};
    std::ofstream(base + ".json") << config.dump();
    process = std::make_unique<testing_support::PeerProcess>(
        w.serverArgv({"v2ray", "-config", base + ".json"}));
    if (!process->waitForOutput(" started")) {
      throw std::runtime_error("v2ray did not start: " + process->output());
    }
  }
  std::unique_ptr<testing_support::PeerProcess> process;
};

class XrayPoolRunE2ETest : public HostWorldTest {
 protected:
  static void SetUpTestSuite() {
    setUpWorld("hello through the pool\n", 50 << 20, kCipher, kPassword);
  }

  // The profile: three legs behind one balancer that every TCP and UDP flow goes to.
  std::string writeProfile() {
    const json tls = {{"serverName", kServerName}};
    const json legs = json::array(
        {{{"tag", "leg-vless"},
          {"protocol", "vless"},
          {"settings",
           {{"vnext",
             json::array({{{"address", kProxyHost},
                           {"port", kVlessPort},
                           {"users", json::array({{{"id", kId}, {"encryption", "none"}}})}}})}}},
          {"streamSettings",
           {{"network", "ws"},
            {"security", "tls"},
            {"wsSettings", {{"path", "/vl"}}},
            {"tlsSettings", tls}}}},
         {{"tag", "leg-trojan"},
          {"protocol", "trojan"},
          {"settings",
           {{"servers",
             json::array(
                 {{{"address", kProxyHost}, {"port", kTrojanPort}, {"password", kPassword}}})}}},
          {"streamSettings", {{"security", "tls"}, {"tlsSettings", tls}}}},
         {{"tag", "leg-ss"},
          {"protocol", "shadowsocks"},
          {"settings",
           {{"servers", json::array({{{"address", kProxyHost},
                                      {"port", 8388},
                                      {"method", kCipher},
                                      {"password", kPassword}}})}}}}});
    const json transport = {
        {"$type", "xray"},
        {"outbounds", legs},
        {"routing",
         {{"balancers", json::array({{{"tag", "pool"}, {"selector", json::array({"leg-"})}}})},
          {"rules", json::array({{{"network", "tcp,udp"}, {"balancerTag", "pool"}}})}}}};
    const std::string path = dir + "/profile.json";
    std::ofstream(path)
        << json{{"id", "e2e-pool"}, {"transport", {{"transport", transport}}}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  CommandResult curl(const std::string& args) {
    return capture(world->inApp("curl -sS " + args) + " 2>&1");
  }
  // Everything the run wrote: its output and every file under its data folder.
  std::string runLog(testing_support::PeerProcess& host) {
    std::string all = host.output();
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/data", ec)) {
      if (!e.is_regular_file()) continue;
      std::ifstream f(e.path());
      all.append(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(XrayPoolRunE2ETest, CarriesPagesBulkAndDnsAndLeavesALegWhoseServerDied) {
  testing_support::TestCa ca;
  const auto cert = ca.issue(std::string("DNS:") + kServerName + ",IP:" + kProxyHost);
  const std::string caFile = dir + "/ca.pem";
  std::ofstream(caFile) << ca.pem();
  auto vless = std::make_unique<V2rayNs>(
      *world, "vless",
      json{{"port", kVlessPort},
           {"protocol", "vless"},
           {"settings", {{"clients", json::array({{{"id", kId}}})}, {"decryption", "none"}}},
           {"streamSettings", {{"network", "ws"}, {"wsSettings", {{"path", "/vl"}}}}}},
      cert);
  auto trojan = std::make_unique<V2rayNs>(
      *world, "trojan",
      json{{"port", kTrojanPort},
           {"protocol", "trojan"},
           {"settings", {{"clients", json::array({{{"password", kPassword}}})}}},
           {"streamSettings", {{"network", "tcp"}}}},
      cert);
  Dnsmasq dns(*world, {"/pool.example/10.9.8.7"});

  auto host = run(writeProfile(), "data", {"SSL_CERT_FILE=" + caFile});
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", 30s)) << host->output();
  const std::string page = std::string("--max-time 5 http://") + kDest + "/index.html";
  EXPECT_EQ(curl(page).out, "hello through the pool\n");

  auto down = curl(std::string("--max-time 60 http://") + kDest + "/bulk.bin | sha256sum");
  auto local = capture("sha256sum < " + world->dir() + "/www/bulk.bin");
  EXPECT_EQ(down.out.substr(0, 64), local.out.substr(0, 64));

  // The pool settles where UDP goes while the first queries run: a few tries.
  std::string answer;
  for (int i = 0; i < 10 && answer.find("10.9.8.7") == std::string::npos; ++i) {
    answer = capture(world->inApp(std::string("dig +tries=1 +time=2 +short @") + kDest +
                                  " pool.example A"))
                 .out;
  }
  EXPECT_NE(answer.find("10.9.8.7"), std::string::npos) << answer;

  // The leg in use: the race's winner, whose server carried the page.
  const std::string before = runLog(*host);
  const auto won = before.rfind("winner leg-");
  ASSERT_NE(won, std::string::npos) << before;
  const std::string dead = before.substr(won + 7, before.find(' ', won + 7) - won - 7);
  testing_support::PeerProcess* server = dead == "leg-vless"    ? vless->process.get()
                                         : dead == "leg-trojan" ? trojan->process.get()
                                                                : ss->process.get();
  const std::string toWeb = std::string(kDest) + ":80";
  ASSERT_NE(server->output().find(toWeb), std::string::npos) << dead << " carried no page";

  // A download runs on it when its server dies.
  const auto carried = occurrences(server->output(), toWeb);
  auto download = std::async(std::launch::async, [&] {
    return curl(std::string("-o /dev/null --max-time 30 --limit-rate 1M http://") + kDest +
                "/bulk.bin");
  });
  for (int i = 0; i < 200 && occurrences(server->output(), toWeb) == carried; ++i)
    std::this_thread::sleep_for(25ms);  // polls the server's log: nothing else tells it
  server->signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();

  bool through = false;
  for (int i = 0; i < 60 && !through; ++i) {
    if (std::chrono::steady_clock::now() - killed > 15s) break;
    through = curl(page).out == "hello through the pool\n";
    if (!through) std::this_thread::sleep_for(100ms);  // polls the application's view
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  ASSERT_TRUE(through) << "no new connection got through after " << dead << "'s server died";
  std::cout << "[measure] active leg's server killed: first page through another leg after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, 10s);
  const std::string log = runLog(*host);
  const auto line = log.find("[sel] " + dead + " DEAD (");
  ASSERT_NE(line, std::string::npos) << log;
  std::cout << log.substr(line, log.find('\n', line) - line) << "\n";
  download.get();

  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(30s), 0) << host->output();
  const std::string all = runLog(*host);
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_EQ(all.find(kProxyHost), std::string::npos) << "a server address in clear";
}

}  // namespace
}  // namespace e2e
