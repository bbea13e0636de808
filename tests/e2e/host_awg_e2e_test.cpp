// `VpnExtension run` with an AmneziaWG profile: the profile's transport is the WireGuard ".conf"
// text users hold, the peer is wireguard-go (set up with wireguard-tools) in the server
// namespace, and the app namespace's applications fetch a page and a 50 MB file through the TUN
// and our device.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/awg/config.h"
#include "e2e/host_world_fixture.h"
#include "e2e/wireguard_go.h"
#include "engines/awg/noise.h"

namespace e2e {
namespace {

using namespace std::string_literals;
namespace cfg = config::awg;

constexpr std::size_t kFileBytes = 50u << 20;

std::string base64(const engines::awg::Key32& k) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < 32; i += 3) {
    std::uint32_t v = k[i] << 16 | (i + 1 < 32 ? k[i + 1] << 8 : 0) | (i + 2 < 32 ? k[i + 2] : 0);
    out += t[v >> 18 & 63];
    out += t[v >> 12 & 63];
    out += i + 1 < 32 ? t[v >> 6 & 63] : '=';
    out += i + 2 < 32 ? t[v & 63] : '=';
  }
  return out;
}
std::string pubOf(const char* priv) {
  return base64(engines::awg::awgIdentity::fromPrivate(*cfg::awgKeyBytes(priv)).pub);
}

class HostAWGTest : public HostWorldTest {
 protected:
  static void SetUpTestSuite() {
    setUpWorld("hello through amneziawg\n", 1000, "chacha20-ietf-poly1305", "unused-here");
    if (!world) return;
    if (e2e::sh("command -v wireguard-go >/dev/null 2>&1 && command -v wg >/dev/null 2>&1") != 0) {
      why = "wireguard-go and wireguard-tools are not installed (scripts/setup installs them)";
      world = nullptr;
      return;
    }
    capture("head -c " + std::to_string(kFileBytes) + " /dev/urandom > " + world->dir() +
            "/www/awg50.bin");
    const std::string ifname = "awgh" + std::to_string(::getpid() % 100000);
    wg = std::make_unique<WireguardGo>(world->server(), ifname);
    if (!wg->ready()) {
      why = "wireguard-go did not start: " + wg->output();
      world = nullptr;
      return;
    }
    const std::string key = world->dir() + "/wg.key";
    std::ofstream(key) << kServerPriv << "\n";
    std::ofstream(key + ".psk") << kPsk << "\n";
    const int rc = e2e::sh(world->inServer("wg set " + ifname + " listen-port 51820 private-key " +
                                           key + " peer " + pubOf(kClientPriv) + " preshared-key " +
                                           key + ".psk allowed-ips 10.77.0.1/32"));
    if (rc != 0 || !world->server().ip("addr add 10.77.0.2/24 dev " + ifname) ||
        !world->server().ip("link set " + ifname + " up")) {
      why = "could not set wireguard-go up";
      world = nullptr;
    }
  }
  static void TearDownTestSuite() {
    wg.reset();
    HostWorldTest::TearDownTestSuite();
  }

  // The profile: its transport is the ".conf" text itself.
  std::string writeConfProfile() {
    const std::string conf = "[Interface]\nPrivateKey = "s + kClientPriv +
                             "\nAddress = 10.77.0.1/32\nDNS = 10.77.0.2\nMTU = 1420\n\n"
                             "[Peer]\nPublicKey = " +
                             pubOf(kServerPriv) + "\nPresharedKey = " + kPsk +
                             "\nEndpoint = " + kProxyHost +
                             ":51820\nAllowedIPs = 0.0.0.0/0\n"
                             "PersistentKeepalive = 25\n";
    const std::string path = dir + "/profile.json";
    std::ofstream(path) << nlohmann::json{{"id", "e2e-awg"}, {"transport", conf}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }

  inline static std::unique_ptr<WireguardGo> wg;
};

TEST_F(HostAWGTest, CarriesAPageAndA50MBFileThroughWireguardGo) {
  auto host = run(writeConfProfile());
  ASSERT_TRUE(host->waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host->output();

  auto page = capture(world->inApp("curl -sS --max-time 10 http://"s + kDest + "/index.html"));
  EXPECT_EQ(page.out, "hello through amneziawg\n") << host->output();
  auto down =
      capture(world->inApp("curl -sS --max-time 120 http://"s + kDest + "/awg50.bin | sha256sum"));
  auto local = capture("sha256sum < " + world->dir() + "/www/awg50.bin");
  EXPECT_EQ(down.out.substr(0, 64), local.out.substr(0, 64));
  // The traffic went through wireguard-go: it has a handshake with us and counted the file.
  const std::string peer = wg->uapi("get=1\n\n");
  EXPECT_EQ(peer.find("last_handshake_time_sec=0\n"), std::string::npos) << peer;
  const auto tx = peer.find("tx_bytes=");
  ASSERT_NE(tx, std::string::npos) << peer;
  EXPECT_GT(std::stoull(peer.substr(tx + 9)), kFileBytes);

  // One device for the key: the tunnel's client took back the one the connectivity check built
  // (two would make the peer follow whichever spoke last).
  const std::string out = host->output();
  std::size_t devices = 0;
  for (auto at = out.find("[awg] UDP bind has been updated"); at != std::string::npos;
       at = out.find("[awg] UDP bind has been updated", at + 1)) {
    ++devices;
  }
  EXPECT_EQ(devices, 1u) << out;

  host->signal(SIGTERM);
  EXPECT_EQ(host->waitForExit(std::chrono::seconds(15)), 0) << host->output();
  // The keys are in the profile only, never in what the run writes.
  for (const char* secret : {kClientPriv, kPsk}) {
    EXPECT_EQ(host->output().find(secret), std::string::npos);
  }
  EXPECT_EQ(host->output().find(*cfg::awgKeyHex(kClientPriv)), std::string::npos);
}

}  // namespace
}  // namespace e2e
