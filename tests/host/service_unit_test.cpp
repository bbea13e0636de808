// The systemd unit: the repository's unit files are what install-service writes, systemd accepts
// what it writes, no value can change the unit's meaning, and install/uninstall leave foreign
// files alone.
#include "host/service_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/program.h"
#include "proto/peer_process.h"
#include "proto/test_peers.h"

namespace host {
namespace {

using testing_support::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unit without full root the repository ships beside the root one.
ServiceUnitOptions userUnit() {
  ServiceUnitOptions o;
  o.user = "vpnextension";
  o.controlGroup = "vpnextension-users";
  o.run.dnsMode = "resolved";
  return o;
}

struct Run {
  int status = -1;
  std::string out;
};

Run vpnExtension(std::vector<std::string> args) {
  args.insert(args.begin(), std::string(VL_BINARY_DIR) + "/VpnExtension");
  testing_support::PeerProcess p(args);
  auto status = p.waitForExit(std::chrono::seconds(30));
  return {status.value_or(-1), p.output()};
}

TEST(ServiceUnitTest, TheRepositoryUnitsAreWhatInstallServiceWrites) {
  auto root = serviceUnitText(ServiceUnitOptions{});
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(*root, slurp(std::string(VL_SOURCE_DIR) + "/dist/vpnextension.service"));
  auto user = serviceUnitText(userUnit());
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(*user, slurp(std::string(VL_SOURCE_DIR) + "/dist/vpnextension-user.service"));

  // What the service relies on, line by line.
  for (const char* line :
       {"Type=notify\n", "NotifyAccess=main\n", "ExecStartPre=/usr/local/bin/VpnExtension cleanup ",
        "ExecStart=/usr/local/bin/VpnExtension run --profile /etc/vpnextension/profile.json ",
        "--control-socket /run/vpnextension/control.sock",
        "StateDirectory=vpnextension "
        "vpnextension/state\n"}) {
    EXPECT_NE(root->find(line), std::string::npos) << line;
  }
  EXPECT_EQ(root->find("User="), std::string::npos);
  for (const char* line :
       {"User=vpnextension\n", "SupplementaryGroups=vpnextension-users\n",
        "AmbientCapabilities=CAP_NET_ADMIN\n", "CapabilityBoundingSet=CAP_NET_ADMIN\n",
        "RuntimeDirectoryMode=0755\n", "--control-group vpnextension-users", "--dns resolved"}) {
    EXPECT_NE(user->find(line), std::string::npos) << line;
  }
  // cleanup looks where the run puts things: the same routing options on both lines.
  auto options = [](const std::string& text, const std::string& head) {
    auto at = text.find(head);
    auto end = text.find('\n', at);
    auto line = text.substr(at, end - at);
    auto from = line.find(" --ifname ");
    auto to = line.find(" --state-dir ");
    return line.substr(from, line.find(' ', to + 13) - from);
  };
  EXPECT_EQ(options(*user, "ExecStartPre="), options(*user, "ExecStart="));
}

TEST(ServiceUnitTest, SystemdAcceptsTheUnits) {
  auto analyze = platform::findProgram("systemd-analyze");
  if (!analyze) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir("vl-unit");
  ServiceUnitOptions root;
  root.executable = std::string(VL_BINARY_DIR) + "/VpnExtension";
  // The shipped user unit's names (systemd would warn about a service running as nobody).
  auto user = userUnit();
  user.executable = root.executable;
  for (const auto& [name, o] :
       {std::pair<std::string, ServiceUnitOptions>{"root", root}, {"user", user}}) {
    auto text = serviceUnitText(o);
    ASSERT_TRUE(text) << text.error().text();
    auto path = (dir.path() / ("vl-test-" + name + ".service")).string();
    std::ofstream(path) << *text;
    testing_support::PeerProcess verify({*analyze, "verify", path});
    auto status = verify.waitForExit(std::chrono::seconds(60));
    EXPECT_EQ(status.value_or(-1), 0) << name << ": " << verify.output();
    // It also reports unknown keys and bad values without failing: nothing may be said of ours.
    EXPECT_EQ(verify.output().find(path), std::string::npos) << name << ": " << verify.output();
  }
}

TEST(ServiceUnitTest, RefusesValuesThatWouldChangeTheUnit) {
  struct Case {
    const char* what;
    std::function<void(ServiceUnitOptions&)> set;
    const char* error;  // a part of the error
  };
  const Case cases[] = {
      {"line break in the profile",
       [](auto& o) { o.profile = "/etc/p.json\nExecStartPost=/bin/sh -c id"; },
       "a control character"},
      {"blank in the profile", [](auto& o) { o.profile = "/etc/my profile.json"; }, "' '"},
      {"specifier", [](auto& o) { o.profile = "/etc/%h/p.json"; }, "'%'"},
      {"variable", [](auto& o) { o.profile = "/etc/$HOME/p.json"; }, "'$'"},
      {"quote", [](auto& o) { o.executable = "/usr/bin/\"x"; }, "'\"'"},
      {"escape", [](auto& o) { o.run.dataDir = "/var/lib/a\\x20b"; }, "'\\'"},
      {"separator", [](auto& o) { o.run.routing.stateDir = "/var/lib/s;rm"; }, "';'"},
      {"relative path", [](auto& o) { o.profile = "profile.json"; }, "absolute"},
      {"parent part", [](auto& o) { o.profile = "/etc/vpnextension/../shadow"; }, "'..'"},
      {"resolv.conf", [](auto& o) { o.run.routing.resolvConfPath = "/etc/r c"; }, "resolv.conf"},
      {"unit name with a slash", [](auto& o) { o.name = "../evil"; }, "service name"},
      {"template unit name", [](auto& o) { o.name = "vpn@x"; }, "service name"},
      {"name with the suffix", [](auto& o) { o.name = "vpn.service"; }, "without"},
      {"user with a blank", [](auto& o) { o.user = "a b"; }, "service user"},
      {"user root", [](auto& o) { o.user = "root"; }, "leave --user out"},
      {"group with a line break", [](auto& o) { o.controlGroup = "g\nUser=root"; },
       "control group"},
      {"interface name", [](auto& o) { o.run.routing.ifname = "tun 0"; }, "interface name"},
      {"long interface name", [](auto& o) { o.run.routing.ifname = "a-very-long-ifname"; },
       "interface name"},
      {"unknown DNS mode", [](auto& o) { o.run.dnsMode = "bogus"; }, "--dns"},
      {"mark 0", [](auto& o) { o.run.routing.mark = 0; }, "--mark"},
      {"user with resolv.conf", [](auto& o) { o.user = "vpn", o.run.dnsMode = "resolvconf"; },
       "resolved or none"},
      {"user with auto", [](auto& o) { o.user = "vpn"; }, "resolved or none"},
  };
  for (const auto& c : cases) {
    ServiceUnitOptions o;
    c.set(o);
    auto text = serviceUnitText(o);
    ASSERT_FALSE(text) << c.what << ":\n" << *text;
    EXPECT_NE(text.error().text().find(c.error), std::string::npos)
        << c.what << ": " << text.error().text();
    // A refused control character is named, never echoed.
    EXPECT_EQ(text.error().text().find('\n'), std::string::npos) << c.what;
  }
  // What is allowed stays allowed.
  ServiceUnitOptions ok;
  ok.name = "vpn-work_2.home";
  ok.profile = "/home/user-1/.config/vpn/work+home@v2,a=b:c.json";
  ok.user = "vpn-user";
  ok.run.dnsMode = "none";
  EXPECT_TRUE(serviceUnitText(ok));
}

TEST(ServiceUnitTest, InstallAndUninstallWriteOnlyTheirOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root service's profile is root's";
  TempDir dir("vl-svc");
  const auto units = (dir.path() / "units").string();
  ::mkdir(units.c_str(), 0755);
  const auto profile = (dir.path() / "profile.json").string();
  std::ofstream(profile) << "{}";
  ::chmod(profile.c_str(), 0644);
  const std::string exe = std::string(VL_BINARY_DIR) + "/VpnExtension";
  const std::vector<std::string> install = {"install-service", "--no-reload", "--unit-dir", units,
                                            "--profile",       profile};
  const auto unit = units + "/vpnextension.service";

  // A profile open to others is refused before anything is written.
  auto open = vpnExtension(install);
  EXPECT_EQ(open.status, 2) << open.out;
  EXPECT_NE(open.out.find("chmod 600"), std::string::npos) << open.out;
  EXPECT_FALSE(std::filesystem::exists(unit));
  ::chmod(profile.c_str(), 0600);

  // A value that would add a line to the unit is refused, and no file appears.
  auto injected = install;
  injected.back() = profile + "\nExecStartPost=/bin/sh";
  auto refused = vpnExtension(injected);
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(unit));

  auto first = vpnExtension(install);
  ASSERT_EQ(first.status, 0) << first.out;
  ServiceUnitOptions want;
  want.executable = exe;
  want.profile = profile;
  EXPECT_EQ(slurp(unit), *serviceUnitText(want));
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Writing it again replaces our own file.
  auto again = install;
  again.insert(again.end(), {"--dns", "none", "--control-group", "nogroup"});
  EXPECT_EQ(vpnExtension(again).status, 0);
  EXPECT_NE(slurp(unit).find("--dns none"), std::string::npos);

  EXPECT_EQ(vpnExtension({"uninstall-service", "--no-reload", "--unit-dir", units}).status, 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
  // Removing what is not there is no failure.
  EXPECT_EQ(vpnExtension({"uninstall-service", "--no-reload", "--unit-dir", units}).status, 0);

  // A unit someone else wrote under the same name is neither replaced nor removed.
  std::ofstream(unit) << "[Service]\nExecStart=/bin/true\n";
  EXPECT_EQ(vpnExtension(install).status, 1);
  EXPECT_EQ(vpnExtension({"uninstall-service", "--no-reload", "--unit-dir", units}).status, 1);
  EXPECT_EQ(slurp(unit), "[Service]\nExecStart=/bin/true\n");

  // A user that does not own the profile could not read it: refused.
  std::filesystem::remove(unit);
  auto other = install;
  other.insert(other.end(), {"--user", "nobody", "--dns", "none"});
  auto notOwned = vpnExtension(other);
  EXPECT_EQ(notOwned.status, 2) << notOwned.out;
  EXPECT_NE(notOwned.out.find("owned by nobody"), std::string::npos) << notOwned.out;
}

}  // namespace
}  // namespace host
