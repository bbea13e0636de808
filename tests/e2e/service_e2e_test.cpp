// `VpnExtension run` as a service runs it, in the closed test world: readiness reaches the
// service manager's notify socket only once the tunnel carries traffic, `status` shows counters
// that grow during a download and never the server or its password, a control group's member may
// ask while others may not, and after a failed start the stored error still explains it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "e2e/host_world_fixture.h"
#include "e2e/world.h"
#include "util/base64url.h"

namespace e2e {
namespace {

using namespace std::string_literals;

constexpr const char* kPassword = "e2e-service-secret";
constexpr const char* kCipher = "chacha20-ietf-poly1305";

// A datagram socket standing in for systemd's notify socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path_.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next notice, or nothing within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

class ServiceE2ETest : public HostWorldTest {
 protected:
  static void SetUpTestSuite() {
    setUpWorld("hello through the service\n", 30000000, kCipher, kPassword);
  }
  void SetUp() override {
    HostWorldTest::SetUp();
    if (IsSkipped()) return;
    // The control socket's folder is open to everyone: the socket's mode and the sender check
    // decide, as under the service's /run folder.
    ctlDir = dir + "/run";
    std::filesystem::create_directories(ctlDir);
    ::chmod(ctlDir.c_str(), 0755);
    // Other users may pass through the world's folders (not list or write them).
    for (const auto& p : {world->dir(), dir}) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
    }
  }

  std::string writeProfile(std::uint16_t port) {
    std::string userinfo = std::string(kCipher) + ":" + kPassword;
    std::string key =
        "ss://" + util::base64UrlEncode(userinfo) + "@" + kProxyHost + ":" + std::to_string(port);
    std::string path = dir + "/profile.json";
    std::ofstream(path) << nlohmann::json{{"id", "e2e"}, {"transport", key}}.dump();
    ::chmod(path.c_str(), 0600);
    return path;
  }
  // `VpnExtension run` with this test's folders, control socket and the world's probe targets.
  std::vector<std::string> runCommand(const std::string& profile, const std::string& dns) {
    std::vector<std::string> out = {exe(),
                                    "run",
                                    "--profile",
                                    profile,
                                    "--data-dir",
                                    dir + "/data",
                                    "--state-dir",
                                    dir + "/state",
                                    "--dns",
                                    dns,
                                    "--control-socket",
                                    ctlDir + "/control.sock",
                                    "--probe-url",
                                    "http://"s + kDest + "/generate_204",
                                    "--probe-resolver",
                                    kDest + ":53"s};
    if (dns == "resolvconf") {
      out.insert(out.end(), {"--resolv-conf", dir + "/resolv.conf"});
    }
    return out;
  }
  std::vector<std::string> runArgs(const std::string& profile, std::vector<std::string> extra) {
    std::vector<std::string> out = {
        "env", "NOTIFY_SOCKET=" + dir + "/notify.sock", "ip", "netns", "exec", world->app().name()};
    for (auto& a : runCommand(profile, "resolvconf")) out.push_back(std::move(a));
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  static std::string exe() { return std::string(VL_BINARY_DIR) + "/VpnExtension"; }
  // `status` (or another client command) as the given user and group; root without them.
  CommandResult client(const std::string& args, const std::string& as = "") {
    return capture(as + " " + exe() + " " + args + " --control-socket " + ctlDir +
                   "/control.sock --data-dir " + dir + "/data 2>&1");
  }
  nlohmann::json statusJson() {
    auto r = client("status --json");
    auto doc = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc.is_discarded() ? nlohmann::json::object() : doc;
  }

  std::string ctlDir;
};

TEST_F(ServiceE2ETest, ReadinessAndStatusWithCountersThatGrowDuringADownload) {
  NotifySocket notify(dir + "/notify.sock");
  ASSERT_TRUE(notify.bound());
  testing_support::PeerProcess host(runArgs(writeProfile(8388), {"--control-group", "nogroup"}));

  // Readiness comes once, after the tunnel is up, and no other notice before it.
  auto ready = notify.next(std::chrono::seconds(30));
  ASSERT_TRUE(ready) << host.output();
  EXPECT_EQ(*ready, "READY=1\nSTATUS=the tunnel is up");
  // The line is written before the notice is sent; the pipe that carries it may be read later.
  EXPECT_TRUE(host.waitForOutput("the tunnel is up", std::chrono::seconds(5))) << host.output();

  auto first = statusJson();
  EXPECT_EQ(first["state"], "connected") << first.dump();
  EXPECT_EQ(first["transport"]["form"], "ss");
  EXPECT_EQ(first["transport"]["route"], "tunneled");
  EXPECT_EQ(first["transport"]["firstHop"], "[server]:8388");
  EXPECT_TRUE(first["lastError"].is_null());
  EXPECT_TRUE(first["udp"]["supported"].is_boolean());

  // A slow download: the counters are read while it runs and grow between two readings.
  testing_support::PeerProcess download({"ip", "netns", "exec", world->app().name(), "curl", "-sS",
                                         "--max-time", "60", "--limit-rate", "6M", "-o",
                                         "/dev/null", "-w", "done %{size_download}\n",
                                         "http://"s + kDest + "/bulk.bin"});
  std::uint64_t start = first["traffic"]["down"].get<std::uint64_t>();
  std::vector<std::uint64_t> readings;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Bounded by count and time; each reading is a full round trip to the provider.
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
    if (download.waitForOutput("done ", std::chrono::milliseconds(100))) break;
    auto down = statusJson()["traffic"]["down"];
    if (down.is_number_unsigned()) readings.push_back(down.get<std::uint64_t>());
  }
  ASSERT_TRUE(download.waitForOutput("done 30000000", std::chrono::seconds(30)))
      << download.output();
  ASSERT_GE(readings.size(), 3u);
  std::size_t grew = 0;
  for (std::size_t i = 1; i < readings.size(); ++i) grew += readings[i] > readings[i - 1];
  EXPECT_GE(grew, 2u);  // live, not a number read once
  auto after = statusJson();
  EXPECT_GE(after["traffic"]["down"].get<std::uint64_t>(), start + 30000000u);
  EXPECT_GT(after["traffic"]["up"].get<std::uint64_t>(),
            first["traffic"]["up"].get<std::uint64_t>());

  // The lines for people say the same, without the server or the password.
  auto text = client("status");
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_NE(text.out.find("state: connected\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("transport: ss, route tunneled, first hop [server]:8388"),
            std::string::npos)
      << text.out;
  for (const auto& r : {text.out, after.dump()}) {
    EXPECT_EQ(r.find(kProxyHost), std::string::npos) << r;
    EXPECT_EQ(r.find(kPassword), std::string::npos) << r;
  }

  // A member of the control group may ask; another user may not.
  auto member = client("status --json", "setpriv --reuid 65534 --regid 65534 --clear-groups");
  EXPECT_EQ(member.status, 0) << member.out;
  EXPECT_NE(member.out.find("\"connected\""), std::string::npos) << member.out;
  auto other = client("status --json", "setpriv --reuid 65534 --regid 65533 --clear-groups");
  EXPECT_NE(other.status, 0) << other.out;
  EXPECT_EQ(other.out.find("\"connected\""), std::string::npos) << other.out;

  host.signal(SIGTERM);
  auto stopping = notify.next(std::chrono::seconds(15));
  ASSERT_TRUE(stopping);
  EXPECT_EQ(*stopping, "STOPPING=1");
  EXPECT_EQ(host.waitForExit(std::chrono::seconds(15)), 0) << host.output();
  EXPECT_EQ(host.output().find(kPassword), std::string::npos);

  // With nothing running: said so, exit status 3, and a clean stop left no error behind.
  auto gone = client("status");
  EXPECT_EQ(gone.status, 3) << gone.out;
  EXPECT_NE(gone.out.find("state: not running\n"), std::string::npos) << gone.out;
  EXPECT_NE(gone.out.find("last error: none\n"), std::string::npos) << gone.out;
}

TEST_F(ServiceE2ETest, AFailedStartIsExplainedAfterwards) {
  NotifySocket notify(dir + "/notify.sock");
  ASSERT_TRUE(notify.bound());
  testing_support::PeerProcess host(runArgs(writeProfile(8399), {}));  // nothing listens there
  auto status = host.waitForExit(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << host.output();
  EXPECT_EQ(*status, 1) << host.output();
  // A start that failed never told the manager it was ready.
  EXPECT_FALSE(notify.next(std::chrono::milliseconds(0)));

  auto fetched = client("message fetchLastDisconnectDetailedJsonError");
  EXPECT_EQ(fetched.status, 0) << fetched.out;
  auto record = nlohmann::json::parse(fetched.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << fetched.out;
  EXPECT_EQ(record["errorCode"], "ERR_PROXY_SERVER_UNREACHABLE") << fetched.out;

  auto shown = client("status --json");
  EXPECT_EQ(shown.status, 3) << shown.out;
  auto doc = nlohmann::json::parse(shown.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << shown.out;
  EXPECT_EQ(doc["state"], "not running");
  EXPECT_EQ(doc["lastError"]["errorCode"], record["errorCode"]);
  // Shown with the log's redaction: neither the server nor the password.
  EXPECT_EQ(shown.out.find(kProxyHost), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find(kPassword), std::string::npos);
}

// What the unit without full root gives the run: another user with CAP_NET_ADMIN as its only
// capability (ambient, so the tools it runs have it too) and DNS left alone. The run opens the
// TUN, sets routes, rules, marks and the reply-mark table, and removes them at the stop.
TEST_F(ServiceE2ETest, RunsAsAnotherUserWithNetAdminAlone) {
  constexpr uid_t kUser = 65534;
  auto profile = writeProfile(8388);
  ASSERT_EQ(::chown(profile.c_str(), kUser, kUser), 0);
  for (const auto& d : {dir + "/data", dir + "/state"}) {
    ::mkdir(d.c_str(), 0700);
    ASSERT_EQ(::chown(d.c_str(), kUser, kUser), 0);
  }
  ASSERT_EQ(::chown(ctlDir.c_str(), kUser, kUser), 0);
  // Debian's udev makes /dev/net/tun mode 666; where this machine's is 600, a node of that
  // mode is put over it in a mount namespace of the run's own.
  const std::string tunNode = dir + "/tun";
  std::vector<std::string> args = {"unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "--",
                                   "sh",
                                   "-c",
                                   "mknod -m 666 \"$0\" c 10 200 && mount --bind \"$0\" "
                                   "/dev/net/tun && exec \"$@\"",
                                   tunNode,
                                   "ip",
                                   "netns",
                                   "exec",
                                   world->app().name(),
                                   "setpriv",
                                   "--reuid",
                                   std::to_string(kUser),
                                   "--regid",
                                   std::to_string(kUser),
                                   "--clear-groups",
                                   "--inh-caps",
                                   "-all,+net_admin",
                                   "--ambient-caps",
                                   "-all,+net_admin",
                                   "--bounding-set",
                                   "-all,+net_admin"};
  for (auto& a : runCommand(profile, "none")) args.push_back(std::move(a));
  testing_support::PeerProcess host(args);
  ASSERT_TRUE(host.waitForOutput("the tunnel is up", std::chrono::seconds(30))) << host.output();
  auto page = capture(world->inApp("curl -sS --max-time 5 http://"s + kDest + "/index.html"));
  EXPECT_EQ(page.out, "hello through the service\n");
  EXPECT_TRUE(ss->process->waitForOutput("connect to "s + kDest + ":80"));
  // Root may always ask, whoever runs the provider.
  EXPECT_EQ(statusJson()["state"], "connected");
  host.signal(SIGTERM);
  EXPECT_EQ(host.waitForExit(std::chrono::seconds(15)), 0) << host.output();
  // Nothing of the apply or the removal needed more than it had.
  for (const char* refused : {"not permitted", "Permission denied"}) {
    EXPECT_EQ(host.output().find(refused), std::string::npos) << host.output();
  }
  auto routes = capture("ip -n " + world->app().name() + " rule").out;
  EXPECT_EQ(routes.find("lookup 5644"), std::string::npos) << routes;
}

}  // namespace
}  // namespace e2e
