// `VpnExtension run` as users run it, in the closed test world: from a profile, the applications
// of the app namespace reach the server side through the proxy; excluded ranges go direct; the
// core's marked sockets stay off the TUN; a stop leaves nothing behind, and after a kill with
// includeAllNetworks traffic fails closed until `cleanup`.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/host_world_fixture.h"
#include "e2e/world.h"
#include "util/base64url.h"

namespace e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kPassword = "e2e-host-secret";
constexpr const char* kCipher = "chacha20-ietf-poly1305";

class HostE2ETest : public HostWorldTest {
 protected:
  static void SetUpTestSuite() {
    setUpWorld("hello through the host\n", 40000000, kCipher, kPassword);
  }

  static std::string accessKey(const std::string& host, std::uint16_t port) {
    std::string userinfo = std::string(kCipher) + ":" + kPassword;
    return "ss://" + util::base64UrlEncode(userinfo) + "@" + host + ":" + std::to_string(port);
  }
  // A profile as users write it: the access key itself is the transport.
  std::string writeKeyProfile(const std::string& host, std::uint16_t port) {
    std::string path = dir + "/profile.json";
    std::ofstream(path)
        << nlohmann::json{{"id", "e2e"}, {"transport", accessKey(host, port)}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::string writeProfile(bool includeAll, std::uint16_t port = 8388) {
    std::string key = accessKey(kProxyHost, port);
    std::string path = dir + "/profile.json";
    std::ofstream(path) << nlohmann::json{
        {"id", "e2e"},
        {"transport", {{"transport", key}}},
        {"includeAllNetworks",
         includeAll}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // A profile whose transport is an xray configuration with one Shadowsocks outbound to the
  // world's ss-server.
  std::string writeXrayProfile() {
    nlohmann::json outbound = {{"tag", "leg-ss"},
                               {"protocol", "shadowsocks"},
                               {"settings",
                                {{"servers", nlohmann::json::array({{{"address", kProxyHost},
                                                                     {"port", 8388},
                                                                     {"method", kCipher},
                                                                     {"password", kPassword}}})}}}};
    nlohmann::json transport = {{"$type", "xray"},
                                {"outbounds", nlohmann::json::array({outbound})}};
    std::string path = dir + "/profile.json";
    std::ofstream(path)
        << nlohmann::json{{"id", "e2e-xray"}, {"transport", {{"transport", transport}}}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  std::string ipApp(const std::string& args) {
    return capture("ip -n " + world->app().name() + " " + args + " 2>&1").out;
  }
  std::string inAppSh(const std::string& cmd) { return capture(world->inApp(cmd) + " 2>&1").out; }
  std::size_t proxiedTo(const std::string& destination) {
    const auto out = ss->process->output();
    const std::string needle = "connect to " + destination;
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // What the host's changes show up in: rules of both families and every table.
  std::string routingState() {
    return capture("ip -n " + world->app().name() + " rule; ip -n " + world->app().name() +
                   " -6 rule; ip -n " + world->app().name() +
                   " route show table all | grep -v '^local\\|^broadcast'")
        .out;
  }
  std::string resolvConf() {
    std::ifstream f(dir + "/resolv.conf");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  CommandResult curl(const std::string& url) {
    return capture(world->inApp("curl -sS --max-time 5 " + url) + " 2>&1");
  }
};

TEST_F(HostE2ETest, CarriesTrafficThroughTheProxyAndLeavesNothingAfterAStop) {
  const std::string initial = routingState();
  auto host = run(writeProfile(false));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();

  auto page = curl(std::string("http://") + kDest + "/index.html");
  EXPECT_EQ(page.out, "hello through the host\n");
  EXPECT_NE(ss->process->output().find(std::string("connect to ") + kDest + ":80"),
            std::string::npos);

  // An always-excluded range is reached directly: the proxy never hears of it.
  EXPECT_EQ(curl(std::string("http://") + kExcludedDest + "/index.html").out,
            "hello through the host\n");
  EXPECT_EQ(ss->process->output().find(kExcludedDest), std::string::npos);

  // The core's marked sockets take the main table; everything else goes into the TUN.
  auto marked =
      capture("ip -n " + world->app().name() + " route get " + kDest + " mark 0x564c").out;
  EXPECT_NE(marked.find("dev veth0"), std::string::npos) << marked;
  auto plain = capture("ip -n " + world->app().name() + " route get " + kDest).out;
  EXPECT_NE(plain.find("dev vltun0"), std::string::npos) << plain;
  EXPECT_NE(resolvConf().find("nameserver 1.1.1.1"), std::string::npos) << resolvConf();

  // Bulk both ways keeps every byte: the TUN runs with segmentation offload, so this crosses
  // joined segments in both directions.
  {
    auto down =
        capture(world->inApp("curl -sS --max-time 60 http://"s + kDest + "/bulk.bin | sha256sum"));
    auto local = capture("sha256sum < " + world->dir() + "/www/bulk.bin");
    EXPECT_EQ(down.out.substr(0, 64), local.out.substr(0, 64));
    const std::string sink =
        "import socket,hashlib\n"
        "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('" +
        std::string(kDest) +
        "', 9009)); s.listen(1); print('ready', flush=True)\n"
        "c,_=s.accept(); h=hashlib.sha256()\n"
        "while True:\n  b=c.recv(65536)\n  if not b: break\n  h.update(b)\n"
        "print('sum', h.hexdigest(), flush=True)\n";
    testing_support::PeerProcess receiver(world->serverArgv({"python3", "-c", sink}));
    ASSERT_TRUE(receiver.waitForOutput("ready"));
    auto up = capture(world->inApp("bash -c 'head -c 30000000 " + world->dir() +
                                   "/www/bulk.bin > /dev/tcp/" + kDest + "/9009' 2>&1; true"));
    (void)up;
    ASSERT_TRUE(receiver.waitForOutput("sum ", std::chrono::seconds(60))) << receiver.output();
    auto want =
        capture("head -c 30000000 " + world->dir() + "/www/bulk.bin | sha256sum").out.substr(0, 64);
    EXPECT_NE(receiver.output().find("sum " + want), std::string::npos) << receiver.output();
  }

  // An app message excludes the destination: the routes are re-applied and the page now comes
  // directly, so the proxy sees no new connection for it.
  auto message = [&](const std::string& text) {
    return capture(world->inApp(std::string(VL_BINARY_DIR) + "/VpnExtension message --state-dir " +
                                dir + "/state '" + text + "' 2>&1"));
  };
  auto split = message(R"({"splitTunnel":{"mode":"manual","userIps":[")"s + kDest + R"("]}})");
  EXPECT_EQ(split.status, 0) << split.out;
  ASSERT_TRUE(host->waitForOutput("IPC: setSplitTunnel (changed) -> reapply routes"))
      << host->output();
  const std::string needle = std::string("connect to ") + kDest;
  auto proxied = [&] {
    auto out = ss->process->output();
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  const auto before = proxied();
  EXPECT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");
  EXPECT_EQ(proxied(), before);
  auto none = message("fetchLastDisconnectDetailedJsonError");
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");

  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  EXPECT_NE(host->output().find("Stopping tunnel, reason: 1"), std::string::npos);
  EXPECT_EQ(routingState(), initial);
  EXPECT_EQ(resolvConf(), "nameserver 10.200.0.2\n");
  EXPECT_EQ(host->output().find(kPassword), std::string::npos);
  // Every method the host calls at start and stop exists in the core.
  EXPECT_EQ(host->output().find("unsupported method"), std::string::npos) << host->output();
}

TEST_F(HostE2ETest, RunsAnXrayProfile) {
  auto host = run(writeXrayProfile());
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  auto page = curl(std::string("http://") + kDest + "/index.html");
  EXPECT_EQ(page.out, "hello through the host\n");
  EXPECT_TRUE(ss->process->waitForOutput(std::string("connect to ") + kDest + ":80"));
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  // The password is in the profile only, never in what the run writes.
  EXPECT_EQ(host->output().find(kPassword), std::string::npos);
}

TEST_F(HostE2ETest, AKilledRunWithIncludeAllNetworksFailsClosedUntilCleanup) {
  const std::string before = routingState();
  auto host = run(writeProfile(true));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  EXPECT_EQ(curl(std::string("http://") + kDest + "/index.html").out, "hello through the host\n");

  host->signal(SIGKILL);
  ASSERT_TRUE(host->waitForExit().has_value());
  auto blocked = curl(std::string("http://") + kDest + "/index.html");
  EXPECT_NE(blocked.status, 0) << blocked.out;
  auto lookup = capture("ip -n " + world->app().name() + " route get " + kDest + " 2>&1").out;
  EXPECT_NE(lookup.find("No route to host"), std::string::npos) << lookup;

  auto cleanup = capture([&] {
    std::string cmd;
    for (const auto& a : hostArgs({"cleanup"})) cmd += a + " ";
    return cmd + "2>&1";
  }());
  EXPECT_EQ(cleanup.status, 0) << cleanup.out;
  EXPECT_EQ(routingState(), before);
  EXPECT_EQ(resolvConf(), "nameserver 10.200.0.2\n");
  // Without the tunnel the page is reached directly again.
  EXPECT_EQ(curl(std::string("http://") + kDest + "/index.html").out, "hello through the host\n");
}

TEST_F(HostE2ETest, AFailedStartExitsWithItsErrorAndLeavesNothing) {
  const std::string before = routingState();
  auto host = run(writeProfile(false, 8399));  // nothing listens there
  auto status = host->waitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << host->output();
  EXPECT_EQ(*status, 1) << host->output();
  EXPECT_NE(host->output().find("ERR_PROXY_SERVER_UNREACHABLE"), std::string::npos)
      << host->output();
  EXPECT_EQ(routingState(), before);
  std::ifstream defaults(dir + "/data/defaults.json");
  std::string stored((std::istreambuf_iterator<char>(defaults)), {});
  EXPECT_NE(stored.find("lastDisconnectError"), std::string::npos) << stored;

  // A profile others can read is refused before anything happens.
  auto profile = writeProfile(false);
  ::chmod(profile.c_str(), 0644);
  auto refused = run(profile);
  EXPECT_EQ(refused->waitForExit(), 2);
  EXPECT_NE(refused->output().find("open to other users"), std::string::npos) << refused->output();
}

TEST_F(HostE2ETest, HangUpAndQuitStopTheTunnelAsCleanlyAsATermination) {
  const std::string initial = routingState();
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    auto host = run(writeProfile(true));
    ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30)))
        << host->output();
    host->signal(sig);
    EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
    EXPECT_NE(host->output().find("Stopping tunnel, reason: 1"), std::string::npos);
    // With includeAllNetworks only a clean stop removes the unreachable default.
    EXPECT_EQ(routingState(), initial);
    EXPECT_EQ(resolvConf(), "nameserver 10.200.0.2\n");
  }
}

TEST_F(HostE2ETest, AResolvConfRewriteDuringTheRunIsUndoneAndTheStopPutsBackTheOneFromBefore) {
  auto host = run(writeProfile(false));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  const std::string ours = resolvConf();
  ASSERT_NE(ours.find("nameserver 1.1.1.1"), std::string::npos) << ours;
  // As a DHCP client does: a new file renamed over it.
  std::ofstream(dir + "/resolv.conf.dhcp") << "nameserver 10.200.0.99\n";
  std::filesystem::rename(dir + "/resolv.conf.dhcp", dir + "/resolv.conf");
  ASSERT_TRUE(host->waitForOutput("[dns] resolv.conf was rewritten", std::chrono::seconds(1)))
      << host->output();
  EXPECT_EQ(resolvConf(), ours);
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  EXPECT_EQ(resolvConf(), "nameserver 10.200.0.2\n");
}

// The proxy reached through the default route, not a connected subnet: with a strict
// reverse-path filter its replies are checked against the way back, which for an unmarked lookup
// is the tunnel. The profile holds the bare access key.
TEST_F(HostE2ETest, CarriesTrafficWithAStrictReversePathFilter) {
  const std::string initial = routingState();
  const std::string nft = inAppSh("nft list tables");
  testing_support::PeerProcess farProxy(world->serverArgv(
      {"ss-server", "-s", kDest, "-p", "8390", "-k", kPassword, "-m", kCipher, "-v", "-u"}));
  ASSERT_TRUE(farProxy.waitForOutput("running from root user")) << farProxy.output();
  inAppSh("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.veth0.rp_filter=1");
  struct Restore {
    std::string cmd;
    ~Restore() { capture(cmd); }
  } restore{
      world->inApp("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.veth0.rp_filter=0")};
  ASSERT_EQ(inAppSh("sysctl -n net.ipv4.conf.all.src_valid_mark"), "0\n");

  auto host = run(writeKeyProfile(kDest, 8390));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  EXPECT_EQ(inAppSh("sysctl -n net.ipv4.conf.all.src_valid_mark"), "1\n");
  EXPECT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");
  EXPECT_TRUE(farProxy.waitForOutput("connect to "s + kDest + ":80")) << farProxy.output();
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  EXPECT_EQ(inAppSh("sysctl -n net.ipv4.conf.all.src_valid_mark"), "0\n");
  EXPECT_EQ(inAppSh("nft list tables"), nft);
  EXPECT_EQ(routingState(), initial);
}

TEST_F(HostE2ETest, ATunDeletedUnderTheRunEndsItWithItsErrorAndLeavesNothing) {
  const std::string initial = routingState();
  auto host = run(writeProfile(false));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  ipApp("link del vltun0");
  auto status = host->waitForExit(std::chrono::seconds(15));
  ASSERT_TRUE(status.has_value()) << host->output();
  EXPECT_EQ(*status, 1) << host->output();
  EXPECT_NE(host->output().find("[tun] the packet flow ended"), std::string::npos)
      << host->output();
  EXPECT_EQ(routingState(), initial);
  EXPECT_EQ(resolvConf(), "nameserver 10.200.0.2\n");
  std::ifstream defaults(dir + "/data/defaults.json");
  std::string stored((std::istreambuf_iterator<char>(defaults)), {});
  EXPECT_NE(stored.find("lastDisconnectError"), std::string::npos) << stored;
}

// A killed run had excluded the destination (a split "throw" route); the next start with the same
// table and priority, whose settings exclude nothing of the kind, carries it through the proxy.
TEST_F(HostE2ETest, AStartAfterAKillAtTheSameTableLeavesNoStaleRoute) {
  const std::string initial = routingState();
  const std::string splitProfile = dir + "/split-profile.json";
  std::ofstream(splitProfile) << nlohmann::json{{"id", "e2e"},
                                                {"transport", accessKey(kProxyHost, 8388)},
                                                {"options",
                                                 {{"quillSplitTunnel",
                                                   {{"mode", "manual"},
                                                    {"userIps", nlohmann::json::array({kDest})}}}}}}
                                     .dump();
  ::chmod(splitProfile.c_str(), 0600);
  auto killed = run(splitProfile, "data-killed");
  ASSERT_TRUE(killed->waitForOutput("the tunnel is up", std::chrono::seconds(30)))
      << killed->output();
  ASSERT_NE(ipApp("route show table 5644").find("throw "s + kDest), std::string::npos);
  killed->signal(SIGKILL);
  ASSERT_TRUE(killed->waitForExit().has_value());

  auto host = run(writeProfile(false), "data-fresh");
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  auto table = ipApp("route show table 5644");
  EXPECT_EQ(table.find(kDest), std::string::npos) << table;
  const auto before = proxiedTo(kDest);
  EXPECT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");
  EXPECT_GT(proxiedTo(kDest), before);
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  EXPECT_EQ(routingState(), initial);
}

// The host log file of a run with `--data-dir DIR/data`.
std::string hostLogFile(const std::string& dir) {
  std::ifstream f(dir + "/data/logs/vpnextension.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Whether the host log file comes to hold `line` within a few seconds: the file is written by the
// run's own log thread, so a line on the standard output may reach it a little later.
bool hostLogFileGets(const std::string& dir, const std::string& line) {
  for (int i = 0; i < 100; ++i) {
    if (hostLogFile(dir).find(line) != std::string::npos) return true;
    // Polls another process's file: nothing in this process signals it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A second link from the app namespace to the server side (10.201.0.0/24), and moving the default
// route onto it as a network change does: the old link's address goes, and every way out with it
// (the server takes the proxy address on either link).
struct SecondLink {
  static bool add(const World& w) {
    const std::string app = w.app().name(), server = w.server().name();
    return capture("ip -n " + app + " link add veth1 type veth peer name veth1 netns " + server +
                   " && ip -n " + app + " addr add 10.201.0.1/24 dev veth1 && ip -n " + server +
                   " addr add 10.201.0.2/24 dev veth1 && ip -n " + app +
                   " link set veth1 up && ip -n " + server + " link set veth1 up 2>&1")
               .status == 0;
  }
  static bool moveOnto(const World& w) {
    const std::string app = w.app().name();
    return capture("ip -n " + app + " route replace default via 10.201.0.2 dev veth1 && ip -n " +
                   app + " route replace 10.200.0.2/32 via 10.201.0.2 dev veth1 && ip -n " + app +
                   " addr del 10.200.0.1/24 dev veth0 2>&1")
               .status == 0;
  }
  static void remove(const World& w) {
    const std::string app = w.app().name();
    capture("ip -n " + app + " link del veth1; ip -n " + app +
            " addr add 10.200.0.1/24 dev veth0; ip -n " + app +
            " route replace default via 10.200.0.2 dev veth0; ip -n " + app +
            " route del 10.200.0.2/32");
  }
};

TEST_F(HostE2ETest, TheLadderRebuildsTheTunnelWhenTheDefaultRouteMovesToAnotherLink) {
  // A second link to the server side, idle until the default route moves onto it.
  const std::string app = world->app().name();
  ASSERT_TRUE(SecondLink::add(*world));
  auto host = run(writeProfile(false));
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  ASSERT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");

  // A download runs while the network changes under it.
  testing_support::PeerProcess download({"ip", "netns", "exec", app, "curl", "-sS", "--limit-rate",
                                         "2M", "-o", "/dev/null",
                                         "http://"s + kDest + "/bulk.bin"});
  const auto before = proxiedTo(kDest + ":80"s);

  // A change right after our own settings apply would count as its echo (3 s): the network
  // changes later than that, as a real one does.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // The old link's address goes, and every way out with it: the proxy is now reached over the
  // second link only (the server takes its address on either link).
  const auto changedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(SecondLink::moveOnto(*world));
  ASSERT_TRUE(
      host->waitForOutput("[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify",
                          std::chrono::seconds(10)))
      << host->output();

  // New connections work within 10 s of the change, through the proxy.
  bool worked = false;
  for (int i = 0; i < 20 && !worked; ++i) {
    const auto left = std::chrono::seconds(10) - (std::chrono::steady_clock::now() - changedAt);
    if (left <= std::chrono::seconds(0)) break;
    auto page = capture(world->inApp("curl -sS --max-time 2 http://"s + kDest + "/index.html"));
    worked = page.out == "hello through the host\n";
  }
  EXPECT_TRUE(worked) << host->output();
  EXPECT_GT(proxiedTo(kDest + ":80"s), before);
  auto marked =
      capture("ip -n " + world->app().name() + " route get " + kProxyHost + " mark 0x564c").out;
  EXPECT_NE(marked.find("dev veth1"), std::string::npos) << marked;

  ASSERT_TRUE(
      host->waitForOutput("[redial] no in-core transport to probe", std::chrono::seconds(10)))
      << host->output();
  const auto out = host->output();
  for (const std::string line : {
           "[net] path update: satisfied, ",
           "re-dial scheduled",
           "[redial] network settled - in-process rebuild (-1s since the last one in this process)",
           "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify",
           "[redial] no in-core transport to probe (plain Vorlane/Shadowsocks) \u2014 keeping the "
           "rebuilt tunnel, stopping the ladder (attempt 0)",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_TRUE(hostLogFileGets(dir, line)) << line;
  }
  EXPECT_EQ(out.find("unsupported method"), std::string::npos) << out;

  download.signal(SIGTERM);
  (void)download.waitForExit(std::chrono::seconds(5));
  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  SecondLink::remove(*world);
}

TEST_F(HostE2ETest, NoLineOfTheFileOrTheJournalCarriesASecret) {
  const std::string token = "tok3nAbCdEfGh12345678";
  // Standard error is the journal's stream here (JOURNAL_STREAM names it), as under systemd.
  const std::string binary = std::string(VL_BINARY_DIR) + "/VpnExtension";
  std::string cmd =
      "exec 2> >(tee " + dir +
      "/journal.txt >&2); export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/2); exec";
  for (const auto& a : hostArgs({"run", "--profile", writeProfile(false), "--data-dir",
                                 dir + "/data", "--probe-url", "http://"s + kDest + "/generate_204",
                                 "--probe-resolver", kDest + ":53"s})) {
    cmd += " '" + a + "'";
  }
  testing_support::PeerProcess host({"bash", "-c", cmd});
  ASSERT_TRUE(host.waitForOutput("<6>Starting tunnel", std::chrono::seconds(30))) << host.output();
  ASSERT_TRUE(host.waitForOutput("Routing started", std::chrono::seconds(30))) << host.output();
  EXPECT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");
  // A message the host logs whole: a token, the server's address and the password in it.
  auto sent = capture(world->inApp(binary + " message --state-dir " + dir +
                                   "/state '{\"other\":" + "\"token=" + token + " server " +
                                   kProxyHost + " password=" + kPassword + "\"}' 2>&1"));
  EXPECT_EQ(sent.status, 0) << sent.out;
  ASSERT_TRUE(host.waitForOutput("Invalid Extension IPC call", std::chrono::seconds(10)));
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(std::chrono::seconds(15)), 0) << host.output();

  std::ifstream jf(dir + "/journal.txt");
  const std::string journal(std::istreambuf_iterator<char>(jf), {});
  const std::string file = hostLogFile(dir);
  ASSERT_NE(file.find("Stopping tunnel, reason: 1"), std::string::npos) << file;
  ASSERT_NE(journal.find("<6>Stopping tunnel, reason: 1"), std::string::npos) << journal;
  for (const auto* sink : {&journal, &file}) {
    EXPECT_EQ(sink->find(kPassword), std::string::npos) << *sink;
    EXPECT_EQ(sink->find(token), std::string::npos) << *sink;
    EXPECT_EQ(sink->find(kProxyHost), std::string::npos) << *sink;
    EXPECT_NE(sink->find("{\"other\":\"token=\u2026 server 10\u20262 password=\u2026\"}"),
              std::string::npos)
        << *sink;
  }
  // Every journal line carries its priority; a warning is filed as one.
  std::istringstream lines(journal);
  for (std::string l; std::getline(lines, l);) {
    EXPECT_EQ(l.front(), '<') << l;
  }
  EXPECT_NE(journal.find("<4>Invalid Extension IPC call"), std::string::npos);
}

// A pool of two Shadowsocks legs whose first leg cannot be reached over the link the device moves
// to: the network change makes the selector race again, and new connections go through the leg
// that the new network reaches.
TEST_F(HostE2ETest, ANetworkChangeRacesThePoolAgainOntoTheLegTheNewNetworkReaches) {
  const std::string app = world->app().name();
  ASSERT_TRUE(SecondLink::add(*world));
  // Over the second link leg-a's server port is closed to us.
  ASSERT_EQ(sh(world->inServer("nft add table inet vl_newlink")), 0);
  ASSERT_EQ(sh(world->inServer(
                "nft 'add chain inet vl_newlink in { type filter hook input priority 0; }'")),
            0);
  ASSERT_EQ(
      sh(world->inServer("nft add rule inet vl_newlink in iifname veth1 tcp dport 8388 drop")), 0);
  SsServerNs second(*world, kCipher, kPassword, false, 8389);
  auto leg = [](const std::string& tag, int port) {
    return nlohmann::json{{"tag", tag},
                          {"protocol", "shadowsocks"},
                          {"settings",
                           {{"servers", nlohmann::json::array({{{"address", kProxyHost},
                                                                {"port", port},
                                                                {"method", kCipher},
                                                                {"password", kPassword}}})}}}};
  };
  nlohmann::json transport = {
      {"$type", "xray"},
      {"outbounds", nlohmann::json::array({leg("leg-a", 8388), leg("leg-b", 8389)})},
      {"routing",
       {{"balancers", nlohmann::json::array({{{"tag", "pool"}, {"selector", {"leg-"}}}})},
        {"rules", nlohmann::json::array({{{"network", "tcp,udp"}, {"balancerTag", "pool"}}})}}}};
  const std::string profile = dir + "/profile.json";
  std::ofstream(profile)
      << nlohmann::json{{"id", "e2e-pool"}, {"transport", {{"transport", transport}}}}.dump();
  ::chmod(profile.c_str(), 0600);

  auto host = run(profile);
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();
  ASSERT_EQ(curl("http://"s + kDest + "/index.html").out, "hello through the host\n");
  ASSERT_TRUE(host->waitForOutput("[sel] race: winner leg-a", std::chrono::seconds(5)))
      << host->output();
  // The tunnel's client takes over the instance the connectivity check built: the legs are raced
  // once.
  EXPECT_TRUE(host->waitForOutput("its running instance is taken over (nothing rebuilt)",
                                  std::chrono::seconds(5)))
      << host->output();
  {
    const auto out = host->output();
    std::size_t races = 0;
    for (auto at = out.find("[sel] race:"); at != std::string::npos;
         at = out.find("[sel] race:", at + 1)) {
      ++races;
    }
    EXPECT_EQ(races, 1u) << out;
  }

  // A change right after our own settings apply would count as its echo (3 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const auto changedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(SecondLink::moveOnto(*world));
  bool worked = false;
  for (int i = 0; i < 40 && !worked; ++i) {
    if (std::chrono::steady_clock::now() - changedAt > std::chrono::seconds(15)) break;
    worked = capture(world->inApp("curl -sS --max-time 2 http://"s + kDest + "/index.html")).out ==
             "hello through the host\n";
  }
  const auto took = std::chrono::steady_clock::now() - changedAt;
  EXPECT_TRUE(worked) << host->output();
  std::cout << "[measure] network change onto a link that reaches only leg-b: first page after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_TRUE(host->waitForOutput("[sel] race: leg-a refused", std::chrono::seconds(1)) ||
              host->waitForOutput("winner leg-b", std::chrono::seconds(1)))
      << host->output();
  EXPECT_TRUE(second.process->waitForOutput("connect to "s + kDest + ":80")) << host->output();

  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  sh(world->inServer("nft delete table inet vl_newlink"));
  SecondLink::remove(*world);
}

}  // namespace
}  // namespace e2e
