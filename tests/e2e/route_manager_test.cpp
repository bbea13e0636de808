// The route manager in a namespace of the test: what it applies, re-applies and removes, read back
// with iproute2; the kill switch after the TUN vanishes; the leftover clean-up; the resolv.conf
// swap on a file of the test; the self-check; the state folder's guards.
#include "platform/route_manager.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/netns.h"
#include "e2e/world.h"
#include "platform/dns_settings.h"
#include "platform/tun_device.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using platform::DnsMode;
using platform::HostRoutingOptions;
using platform::PacketTunnelNetworkSettings;
using platform::RouteManager;

const char* const kAlwaysExcluded[] = {
    "10.0.0.0/8",      "100.64.0.0/10",   "169.254.0.0/16",  "172.16.0.0/12",  "192.0.0.0/24",
    "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24", "192.168.0.0/16",
    "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
};

std::string maskOf(int len) {
  const std::uint32_t m = len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 255) + "." +
         std::to_string((m >> 8) & 255) + "." + std::to_string(m & 255);
}

platform::IPv4Route route(const std::string& cidr) {
  const auto slash = cidr.find('/');
  return {cidr.substr(0, slash), maskOf(std::stoi(cidr.substr(slash + 1)))};
}

// The settings the provider builds: one /24 tunnel address, the default route in, the fixed
// ranges (the first `fixed` of them) and the split entries out, IPv6 fd00::1/128, four servers.
PacketTunnelNetworkSettings tunnelSettings(const std::string& address, std::size_t fixed = 15,
                                           const std::vector<std::string>& split = {}) {
  PacketTunnelNetworkSettings s;
  s.tunnelRemoteAddress = "::";
  platform::IPv4Settings v4;
  v4.addresses = {address};
  v4.subnetMasks = {"255.255.255.0"};
  v4.includedRoutes = {platform::IPv4Route::defaultRoute()};
  for (std::size_t i = 0; i < fixed; ++i) v4.excludedRoutes.push_back(route(kAlwaysExcluded[i]));
  // Split entries go through the same route() as the fixed ranges and end up in the same list, so
  // the manager cannot tell one kind from the other.
  for (const auto& e : split) v4.excludedRoutes.push_back(route(e));
  s.ipv4Settings = v4;
  platform::IPv6Settings v6;
  v6.addresses = {"fd00::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {platform::IPv6Route::defaultRoute()};
  s.ipv6Settings = v6;
  s.dnsSettings =
      platform::DNSSettings{{"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"}, {}};
  return s;
}

// A file that cannot be opened reads as "", the same as an empty one. Tests that care whether a
// file exists ask fs::exists as well.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, before the mode is set.
// The chmod is needed because the umask trims the mode of a new file, and truncating an existing
// one keeps its old mode.
void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Blank lines are not counted, so the empty output of an absent table gives 0 and a trailing
// newline adds nothing.
int countLines(const std::string& text) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.empty() ? 0 : 1;
  return n;
}

// A namespace with the TUN, a temporary folder holding the state folder and a resolv.conf.
class RouteManagerTest : public ::testing::Test {
 protected:
  // The order is a requirement: the thread must be inside the namespace before the TUN is opened,
  // or tun9 would appear among the host's interfaces. A skip or failed assertion returns early,
  // yet gtest still runs TearDown, which therefore has to cope with members that were not set.
  void SetUp() override {
    if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
    ns_ = std::make_unique<NetNs>("vl-rm");
    in_ = std::make_unique<EnterNs>(*ns_);
    ASSERT_TRUE(in_->ok());
    auto tun = platform::TunDevice::open("tun9");
    ASSERT_TRUE(tun) << tun.error().text();
    tun_ = *tun;
    // mkdtemp writes the chosen name into its argument, hence a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vl-rm-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directory(dir_ + "/etc");
    resolv_ = dir_ + "/etc/resolv.conf";
    // The odd mode 0640 is deliberate test data: a restore that created the file anew with a
    // common default such as 0644 would show up in the kill switch test.
    writeFile(resolv_, "# the host's own\nnameserver 192.0.2.53\nsearch example.test\n", 0640);
  }
  // Undoes SetUp in reverse: the TUN is closed while the thread is still in its namespace, then
  // the guard goes before the namespace it was built from. The check on dir_ covers a SetUp that
  // stopped before the folder was made.
  void TearDown() override {
    if (tun_) tun_->close();
    in_.reset();
    ns_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Table, rule priority and mark are left at their defaults, which the tests read back as 5644,
  // 5644 and 0x564c. The state folder is merely named here; apply() creates it. Managers built
  // from the same options share that folder, which is how a later one finds what a killed one
  // left.
  HostRoutingOptions options(DnsMode dns = DnsMode::kResolvConf) const {
    HostRoutingOptions o;
    o.ifname = "tun9";
    o.dns = dns;
    o.resolvConfPath = resolv_;
    o.stateDir = dir_ + "/state";
    return o;
  }
  // Standard error is merged in, because some tests look for the kernel's refusal, such as "No
  // route to host", in the text. Use ipStatus() when the exit status is what counts.
  std::string ip(const std::string& args) const {
    return capture("ip -n " + ns_->name() + " " + args + " 2>&1").out;
  }
  // A table's routes; a table that never held one reads as empty.
  std::string table(const std::string& family, std::uint32_t id) const {
    return capture("ip -n " + ns_->name() + " " + family + " route show table " +
                   std::to_string(id) + " 2>/dev/null")
        .out;
  }
  // net.ipv4.conf.all.src_valid_mark of the namespace.
  std::string srcValidMark() const {
    return capture("ip netns exec " + ns_->name() + " sysctl -n net.ipv4.conf.all.src_valid_mark")
        .out;
  }
  std::string nftTables() const {
    return capture("ip netns exec " + ns_->name() + " nft list tables").out;
  }
  // Discards the output and keeps the exit status, so a "route get" that finds no usable route
  // shows as non-zero whatever its wording.
  int ipStatus(const std::string& args) const {
    return capture("ip -n " + ns_->name() + " " + args + " >/dev/null 2>&1").status;
  }

  // Declared before in_, so that even plain member destruction, which runs in reverse, releases
  // the guard ahead of the namespace.
  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<EnterNs> in_;
  // Holds the descriptor that keeps tun9 in existence. Closing it makes the interface disappear
  // along with the routes through it, which is how the kill switch test imitates a dead process.
  std::shared_ptr<platform::TunDevice> tun_;
  std::string dir_;
  std::string resolv_;
};

// Runs one manager through apply, a second apply with different settings, and remove. The full
// rule listings taken at the start serve as the baseline, so a lost or altered rule of the host
// fails the test as surely as a leftover of ours.
TEST_F(RouteManagerTest, AppliesReappliesWithoutLeftoversAndRemovesEverything) {
  const std::string rulesBefore = ip("rule");
  const std::string rules6Before = ip("-6 rule");
  RouteManager rm(options(DnsMode::kNone));
  const std::string original = readFile(resolv_);

  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0", 15, {"93.184.216.34/32", "8.8.8.9/24"})));
  auto link = ip("link show tun9");
  EXPECT_NE(link.find("mtu 1500"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(ip("-4 addr show tun9").find("inet 10.111.222.0/24"), std::string::npos);
  EXPECT_NE(ip("-6 addr show tun9").find("inet6 fd00::1/128"), std::string::npos);
  auto t4 = table("-4", 5644);
  // 18 routes: the default through the TUN, the 15 fixed throws and the 2 split ones. An exact
  // count also shows that no unreachable default is added while includeAllNetworks is off.
  EXPECT_EQ(countLines(t4), 1 + 15 + 2) << t4;
  EXPECT_NE(t4.find("default dev tun9"), std::string::npos) << t4;
  for (const char* cidr : kAlwaysExcluded) {
    EXPECT_NE(t4.find(std::string("throw ") + cidr), std::string::npos) << cidr << "\n" << t4;
  }
  // iproute2 prints a /32 without its length, so the trailing space ends the address and keeps the
  // search from matching a longer one.
  EXPECT_NE(t4.find("throw 93.184.216.34 "), std::string::npos) << t4;
  EXPECT_NE(t4.find("throw 8.8.8.0/24"), std::string::npos)
      << t4;  // host bits past the mask dropped
  auto t6 = table("-6", 5644);
  EXPECT_NE(t6.find("default dev tun9"), std::string::npos) << t6;
  for (const char* flag : {"", "-6 "}) {
    auto rules = ip(std::string(flag) + "rule");
    // The inverted match sends packets without the mark to the tunnel's table. Sockets carrying
    // 0x564c skip this rule, which keeps the tunnel's own connections from looping back into it.
    EXPECT_NE(rules.find("5644:\tnot from all fwmark 0x564c lookup 5644"), std::string::npos)
        << rules;
    // One priority earlier, the main table is consulted but its default routes are ignored (prefix
    // length 0 is suppressed). The host's more specific routes, such as a local network, thus win
    // over the tunnel, while its default does not.
    EXPECT_NE(rules.find("5643:\tfrom all lookup main suppress_prefixlength 0"), std::string::npos)
        << rules;
  }
  // Unmarked traffic enters the TUN, excluded destinations and marked sockets do not.
  EXPECT_NE(ip("route get 1.1.1.1").find("dev tun9"), std::string::npos);
  EXPECT_NE(ip("-6 route get 2001:db8::1").find("dev tun9"), std::string::npos);
  // A throw route ends the lookup in this table and lets the next rule carry on. The namespace has
  // no other way out, so the command reports an error here; the check is just that the answer does
  // not name tun9.
  EXPECT_EQ(ip("route get 10.1.2.3").find("dev tun9"), std::string::npos);
  EXPECT_EQ(ip("route get 93.184.216.34").find("dev tun9"), std::string::npos);
  EXPECT_EQ(ip("route get 1.1.1.1 mark 0x564c").find("dev tun9"), std::string::npos);
  auto check = rm.selfCheck("1.1.1.1");
  EXPECT_TRUE(check) << check.error().text();
  EXPECT_EQ(readFile(resolv_), original);  // DNS mode none leaves it alone
  // The proxy's replies get their connection's mark back and the reverse-path check uses it.
  EXPECT_EQ(srcValidMark(), "1\n");
  EXPECT_NE(nftTables().find("table inet vpnextension_5644"), std::string::npos) << nftTables();
  // The earlier sysctl value has to be on disk, not just in memory, so that a clean-up run by
  // another process can put it back after a crash.
  EXPECT_NE(readFile(dir_ + "/state/routing-record.json").find("\"srcValidMarkBefore\": 0"),
            std::string::npos);

  // The host re-applies on a network change: another address, fewer exclusions.
  ASSERT_TRUE(rm.apply(tunnelSettings("172.16.9.1", 5)));
  auto addrs = ip("-4 addr show tun9");
  EXPECT_NE(addrs.find("inet 172.16.9.1/24"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("10.111.222.0"), std::string::npos) << addrs;
  t4 = table("-4", 5644);
  // The second apply replaces the table's content rather than adding to it: 18 routes shrink to
  // the default and 5 throws. The next checks sit on the boundary, with the 6th fixed range gone
  // and the 5th still there.
  EXPECT_EQ(countLines(t4), 1 + 5) << t4;
  EXPECT_EQ(t4.find("93.184.216.34"), std::string::npos) << t4;
  EXPECT_EQ(t4.find("throw 192.0.2.0/24"), std::string::npos) << t4;
  EXPECT_NE(t4.find("throw 192.0.0.0/24"), std::string::npos) << t4;
  EXPECT_EQ(countLines(table("-6", 5644)), 1);
  for (const char* flag : {"", "-6 "}) {
    auto rules = ip(std::string(flag) + "rule");
    // Two rules above the baseline in each family, the same as after one apply: applying again
    // must not stack duplicates.
    EXPECT_EQ(countLines(rules),
              countLines(std::string(flag).empty() ? rulesBefore : rules6Before) + 2)
        << rules;
  }

  ASSERT_TRUE(rm.remove());
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(ip("-6 rule"), rules6Before);
  EXPECT_EQ(table("-4", 5644), "");
  EXPECT_EQ(table("-6", 5644), "");
  EXPECT_EQ(srcValidMark(), "0\n");
  EXPECT_EQ(nftTables(), "");
  // The interface outlives remove() because the test still holds its descriptor, so the address
  // has to be taken off explicitly.
  EXPECT_EQ(ip("-4 addr show tun9").find("172.16.9.1"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ + "/state/routing-record.json"));
  EXPECT_TRUE(rm.remove());  // idempotent
}

// Follows a run that dies without cleaning up: apply, lose the TUN, check that unmarked traffic is
// refused rather than let out, then have cleanupLeftovers() restore the host from the record in
// the state folder.
TEST_F(RouteManagerTest, KillSwitchFailsClosedAfterTheTunVanishesAndCleanupUndoesTheLeftovers) {
  const std::string rulesBefore = ip("rule");
  const std::string rules6Before = ip("-6 rule");
  const std::string original = readFile(resolv_);
  auto opts = options();
  opts.includeAllNetworks = true;
  // Values other than the defaults, so the clean-up below can find the table and rules through the
  // saved record but not by assuming 5644.
  opts.table = 7001;
  opts.rulePriority = 7001;
  {
    RouteManager rm(opts);
    ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
    EXPECT_EQ(readFile(resolv_), platform::dns::resolvConfText(
                                     {"1.1.1.1", "9.9.9.9", "208.67.222.222", "208.67.220.220"}));
    auto t4 = table("-4", 7001);
    EXPECT_NE(t4.find("unreachable default"), std::string::npos) << t4;
    EXPECT_NE(table("-6", 7001).find("unreachable default"), std::string::npos);
    // Both defaults are in the table at this point. While the TUN is up its route is preferred,
    // and the unreachable one takes over once that disappears.
    EXPECT_NE(ip("route get 100.200.0.1").find("dev tun9"), std::string::npos);
    // Killed: the TUN goes with the process, the manager never runs remove().
    tun_->close();
    tun_.reset();
  }
  // A precondition for what follows: if the interface were still there, its default route would
  // answer and the unreachable one would not be tested.
  ASSERT_NE(ipStatus("link show tun9"), 0) << "the TUN outlived its descriptor";
  // Unmarked traffic meets the unreachable default ("No route to host"); a marked socket passes
  // it by and only finds that this namespace has no way out ("Network is unreachable").
  auto get = ip("route get 100.200.0.1");
  EXPECT_NE(ipStatus("route get 100.200.0.1"), 0) << get;
  EXPECT_NE(get.find("No route to host"), std::string::npos) << get;
  EXPECT_NE(ipStatus("-6 route get 2001:db8::1"), 0) << ip("-6 route get 2001:db8::1");
  auto marked = ip("route get 100.200.0.1 mark 0x564c");
  EXPECT_NE(marked.find("Network is unreachable"), std::string::npos) << marked;

  // The clean-up is told the defaults: the record's table and priority win.
  HostRoutingOptions defaults;
  defaults.stateDir = opts.stateDir;
  auto account = platform::cleanupLeftovers(defaults);
  ASSERT_TRUE(account) << account.error().text();
  // Four is two rules, the main-table one and the mark one, in each of the two address families.
  EXPECT_NE(account->find("removed 4 rules"), std::string::npos) << *account;
  // The 15 throws and the unreachable pair: the routes through the TUN went with it.
  EXPECT_NE(account->find("17 routes"), std::string::npos) << *account;
  EXPECT_NE(account->find("restored " + resolv_), std::string::npos) << *account;
  EXPECT_NE(account->find("put src_valid_mark back to 0"), std::string::npos) << *account;
  EXPECT_EQ(srcValidMark(), "0\n");
  EXPECT_EQ(nftTables(), "");
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(ip("-6 rule"), rules6Before);
  EXPECT_EQ(table("-4", 7001), "");
  EXPECT_EQ(table("-6", 7001), "");
  EXPECT_EQ(readFile(resolv_), original);
  struct stat st {};
  ASSERT_EQ(::stat(resolv_.c_str(), &st), 0);
  // The mask 07777 keeps the permission bits with setuid, setgid and sticky and drops the file
  // type, so the comparison is with the mode SetUp gave the file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(fs::exists(opts.stateDir + "/routing-record.json"));

  auto again = platform::cleanupLeftovers(defaults);
  ASSERT_TRUE(again) << again.error().text();
  // The first clean-up removed the record too, so a repeat finds no work and reports success, not
  // an error.
  EXPECT_EQ(*again, "nothing to clean up");
}

// clear() drops the tunnel's settings without ending the manager's run. With includeAllNetworks
// the rules and an unreachable default must stay to block traffic; without it the routing goes
// away entirely. Either way the host's resolv.conf returns and the same manager can apply again.
TEST_F(RouteManagerTest, ClearedSettingsKeepTheKillSwitchOnlyWhenAllNetworksAreIncluded) {
  const std::string original = readFile(resolv_);
  for (bool includeAll : {true, false}) {
    SCOPED_TRACE(includeAll ? "includeAllNetworks" : "split");
    auto opts = options();
    opts.includeAllNetworks = includeAll;
    RouteManager rm(opts);
    ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
    ASSERT_TRUE(rm.clear());
    EXPECT_EQ(readFile(resolv_), original);
    auto t4 = table("-4", 5644);
    auto rules = ip("rule");
    if (includeAll) {
      // One line means the throws have gone as well as the TUN route. While cleared, the excluded
      // ranges are blocked along with the rest unless the main table has a specific route for
      // them.
      EXPECT_EQ(countLines(t4), 1) << t4;
      EXPECT_NE(t4.find("unreachable default"), std::string::npos) << t4;
      EXPECT_NE(table("-6", 5644).find("unreachable default"), std::string::npos);
      EXPECT_NE(rules.find("fwmark 0x564c lookup 5644"), std::string::npos) << rules;
      EXPECT_NE(ipStatus("route get 1.1.1.1"), 0);
    } else {
      EXPECT_EQ(t4, "");
      // The colon ties the search to the priority column; a bare 5644 would also match the table
      // number after "lookup".
      EXPECT_EQ(rules.find("5644:"), std::string::npos) << rules;
    }
    // Settings come back after the clear, then the tunnel stops.
    ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
    EXPECT_NE(ip("route get 1.1.1.1").find("dev tun9"), std::string::npos);
    ASSERT_TRUE(rm.remove());
    EXPECT_EQ(table("-4", 5644), "");
    EXPECT_EQ(readFile(resolv_), original);
  }
}

// Tries the swap from three starting points: a regular file, a symbolic link and no file. Each
// pass applies twice and removes once, then lets the case judge whether its own starting point is
// back.
TEST_F(RouteManagerTest, ResolvConfIsSwappedAndPutBackExactly) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<void(const std::string&)> check;
  };
  const std::string content = "nameserver 192.0.2.1\noptions edns0\n";
  const Case cases[] = {
      {"regular file", [&](const std::string& p) { writeFile(p, content, 0604); },
       [&](const std::string& p) {
         EXPECT_EQ(readFile(p), content);
         struct stat st {};
         // lstat looks at the entry itself, so a link left in place of the file would fail the
         // next check instead of being followed.
         ASSERT_EQ(::lstat(p.c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         EXPECT_EQ(st.st_mode & 07777, 0604u);
       }},
      {"symbolic link",
       [&](const std::string& p) {
         writeFile(dir_ + "/etc/managed.conf", content, 0644);
         ASSERT_EQ(::symlink("managed.conf", p.c_str()), 0);
       },
       [&](const std::string& p) {
         // readlink does not terminate its result. The zeroed buffer with one byte held back makes
         // it a valid C string.
         char buf[256] = {};
         ASSERT_GT(::readlink(p.c_str(), buf, sizeof buf - 1), 0) << "not a link any more";
         EXPECT_STREQ(buf, "managed.conf");
         EXPECT_EQ(readFile(dir_ + "/etc/managed.conf"), content);  // never written through
       }},
      {"no file", [](const std::string&) {},
       [](const std::string& p) { EXPECT_FALSE(fs::exists(fs::symlink_status(p))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. On a link this removes the link and not its target, and
    // a missing file is no error, which matters after the "no file" case.
    fs::remove(resolv_);
    c.make(resolv_);
    RouteManager rm(options());
    ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
    struct stat st {};
    ASSERT_EQ(::lstat(resolv_.c_str(), &st), 0);
    // Whatever was there before, the tunnel's version is a regular file of its own. For the link
    // case this shows that the link was replaced and not followed.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    auto ours = readFile(resolv_);
    // rfind with position 0 is a "starts with" test. The marker has to lead the file, so that our
    // version can be told from one written by someone else.
    EXPECT_EQ(ours.rfind(platform::dns::kResolvConfMarker, 0), 0u) << ours;
    EXPECT_NE(ours.find("nameserver 1.1.1.1\nnameserver 9.9.9.9\nnameserver "
                        "208.67.222.222\nnameserver 208.67.220.220\n"),
              std::string::npos)
        << ours;
    // The network changes: the re-apply writes it again but keeps the first original.
    ASSERT_TRUE(rm.apply(tunnelSettings("172.16.9.1")));
    ASSERT_TRUE(rm.remove());
    c.check(resolv_);
    // The saved copy must be gone after a restore; otherwise a later run could take it for the
    // original of that run.
    EXPECT_FALSE(fs::exists(dir_ + "/state/" + platform::dns::kSavedResolvConfName));
  }
}

// A DHCP client or network manager writes resolv.conf while the tunnel runs, or while its
// settings are cleared: the tunnel's servers come back, and the stop puts back the file from
// before the tunnel, never one of those rewrites.
TEST_F(RouteManagerTest, RewritesDuringTheTunnelAreUndoneAndNeverSavedAsTheOriginal) {
  const std::string original = readFile(resolv_);
  const std::string dhcp = "# written by a DHCP client\nnameserver 192.0.2.99\n";
  RouteManager rm(options());
  // Asked before the first apply, this must be false: the state comes from an actual swap and not
  // from the options.
  EXPECT_FALSE(rm.resolvConfSwapped());
  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
  ASSERT_TRUE(rm.resolvConfSwapped());
  const std::string ours = readFile(resolv_);
  auto again = rm.reassertResolvConf();
  ASSERT_TRUE(again) << again.error().text();
  // The result has two layers: the outer one tells whether the check worked, the inner one whether
  // the file had to be written again.
  EXPECT_FALSE(*again);  // still ours: nothing to do

  struct Case {
    const char* name;
    std::function<void()> rewrite;
  };
  const Case cases[] = {
      {"written in place", [&] { writeFile(resolv_, dhcp, 0644); }},
      {"replaced by a rename",
       [&] {
         // A rename puts a different file under the same name, so noticing it takes a look at the
         // path again and not at a descriptor or inode kept from before.
         writeFile(dir_ + "/etc/.new", dhcp, 0644);
         fs::rename(dir_ + "/etc/.new", resolv_);
       }},
      {"made a link to the manager's file",
       [&] {
         writeFile(dir_ + "/etc/managed.conf", dhcp, 0644);
         fs::remove(resolv_);
         fs::create_symlink("managed.conf", resolv_);
       }},
      {"removed", [&] { fs::remove(resolv_); }},
  };
  // The cases run against one live manager, each starting from the file the previous reassert put
  // back. After each, the content must equal our first version byte for byte and be no link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.rewrite();
    auto put = rm.reassertResolvConf();
    ASSERT_TRUE(put) << put.error().text();
    EXPECT_TRUE(*put);
    EXPECT_EQ(readFile(resolv_), ours);
    EXPECT_FALSE(fs::is_symlink(resolv_));
  }
  EXPECT_EQ(readFile(dir_ + "/etc/managed.conf"), dhcp);  // never written through

  // Cleared settings put the original back for a while; a rewrite then is not saved by the next
  // swap.
  ASSERT_TRUE(rm.clear());
  EXPECT_FALSE(rm.resolvConfSwapped());
  EXPECT_EQ(readFile(resolv_), original);
  // The rewrite falls between clear() and the next apply, when the file on disk is neither ours
  // nor the original. The final remove() must still bring back the text from before the first
  // apply.
  writeFile(resolv_, dhcp, 0644);
  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
  EXPECT_EQ(readFile(resolv_), ours);
  ASSERT_TRUE(rm.remove());
  EXPECT_EQ(readFile(resolv_), original);
  EXPECT_FALSE(fs::exists(dir_ + "/state/" + platform::dns::kSavedResolvConfName));
}

TEST_F(RouteManagerTest, ASavedOriginalFromAKilledRunIsNeverOverwritten) {
  const std::string original = readFile(resolv_);
  {
    RouteManager killed(options());
    ASSERT_TRUE(killed.apply(tunnelSettings("10.111.222.0")));
  }  // no remove(): the file is ours now, the original is saved
  // Confirms that destroying a manager undoes nothing, which the rest of this test and the other
  // "killed" runs build on.
  ASSERT_NE(readFile(resolv_), original);
  RouteManager next(options());
  // This start finds our own file in place and a saved original beside it. Saving again here would
  // replace the host's text with the tunnel's, and the remove() below would then restore the wrong
  // one.
  ASSERT_TRUE(next.apply(tunnelSettings("10.111.222.0")));
  ASSERT_TRUE(next.remove());
  EXPECT_EQ(readFile(resolv_), original);

  // With the saved copy lost, our own file is still not taken for an original.
  {
    RouteManager killed(options());
    ASSERT_TRUE(killed.apply(tunnelSettings("10.111.222.0")));
  }
  fs::remove(dir_ + "/state/" + platform::dns::kSavedResolvConfName);
  RouteManager again(options());
  ASSERT_TRUE(again.apply(tunnelSettings("10.111.222.0")));
  // With no saved copy and our marker in the file there is nothing worth saving, so none may be
  // written.
  EXPECT_FALSE(fs::exists(dir_ + "/state/" + platform::dns::kSavedResolvConfName));
  // A missing original is not a failure of remove(); the file stays as it is, and the account
  // below mentions it.
  ASSERT_TRUE(again.remove());
  // Nothing can bring that original back; the clean-up says what is left rather than "nothing".
  auto account = platform::cleanupLeftovers(options());
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_NE(account->find("still holds the tunnel's DNS servers"), std::string::npos) << *account;
}

TEST_F(RouteManagerTest, DnsModesNoneAndAuto) {
  const std::string original = readFile(resolv_);
  RouteManager none(options(DnsMode::kNone));
  ASSERT_TRUE(none.apply(tunnelSettings("10.111.222.0")));
  EXPECT_EQ(readFile(resolv_), original);
  ASSERT_TRUE(none.remove());
  EXPECT_EQ(readFile(resolv_), original);

  RouteManager automatic(options(DnsMode::kAuto));
  ASSERT_TRUE(automatic.apply(tunnelSettings("10.111.222.0")));
  // The record names the method that kAuto settled on. Which one it is depends on the machine
  // running the test, hence the two branches.
  const auto record = readFile(dir_ + "/state/routing-record.json");
  if (platform::dns::resolvedAvailable()) {
    EXPECT_NE(record.find("\"resolved\""), std::string::npos) << record;
  } else {
    // No systemd-resolved here: the swap is the way.
    EXPECT_NE(record.find("\"resolvconf\""), std::string::npos) << record;
    EXPECT_NE(readFile(resolv_).find("nameserver 1.1.1.1"), std::string::npos);
  }
  ASSERT_TRUE(automatic.remove());
  // Holds for both methods: the swap is undone, and with systemd-resolved the file must not have
  // been left changed.
  EXPECT_EQ(readFile(resolv_), original);
}

TEST_F(RouteManagerTest, SelfCheckCatchesAMarkThatWouldLoop) {
  RouteManager rm(options(DnsMode::kNone));
  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
  // The check reads the live routing, asking where traffic with and without the mark would go, so
  // it can catch changes made by others after apply().
  auto ok = rm.selfCheck("1.1.1.1");
  EXPECT_TRUE(ok) << ok.error().text();

  // The sockets carry another mark than the rule spares: they would route into the TUN.
  auto other = options(DnsMode::kNone);
  // 0x99 differs from 0x564c, so the "not fwmark 0x564c" rule matches it and sends it to the
  // tunnel's table. This second manager has applied nothing; it judges the routes that rm set up.
  other.mark = 0x99;
  auto loop = RouteManager(other).selfCheck("1.1.1.1");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("0x99"), std::string::npos) << loop.error().text();
  EXPECT_NE(loop.error().text().find("tun9"), std::string::npos) << loop.error().text();

  // Without the mark rule nothing reaches the tunnel table: the unmarked check says so.
  ASSERT_TRUE(ns_->ip("rule del priority 5644"));
  auto missing = rm.selfCheck("1.1.1.1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("does not enter tun9"), std::string::npos)
      << missing.error().text();
  // The other family's rule is deleted too, so remove() has to succeed with some of its rules
  // already gone.
  ASSERT_TRUE(ns_->ip("-6 rule del priority 5644"));
  ASSERT_TRUE(rm.remove());
}

// Each refusal must come before the first change to the system. The loops cover unsuitable state
// folders, malformed settings and a reserved table, and the checks at the end confirm that rules,
// routes, addresses and resolv.conf are untouched.
TEST_F(RouteManagerTest, RefusesUnsafeStateFoldersAndBadSettingsBeforeChangingAnything) {
  const std::string rulesBefore = ip("rule");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* error;
  };
  const Case folders[] = {
      {"group-writable",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0770);
       },
       "writable by group or others"},
      {"symbolic link",
       [this](const std::string& d) {
         // The link's target is itself a private folder with mode 0700, so the link alone can be
         // the reason for the refusal.
         fs::create_directory(dir_ + "/real");
         ::chmod((dir_ + "/real").c_str(), 0700);
         fs::create_directory_symlink(dir_ + "/real", d);
       },
       "symbolic link"},
      {"someone else's",
       [](const std::string& d) {
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
         ::chown(d.c_str(), 65534, 65534);
       },
       "not owned by this user"},
  };
  for (const auto& c : folders) {
    SCOPED_TRACE(c.name);
    // The pointer difference is the case's index, giving state-0, state-1 and state-2, so no case
    // meets the folder of another.
    const std::string d = dir_ + "/state-" + std::to_string(&c - folders);
    c.make(d);
    auto opts = options();
    opts.stateDir = d;
    auto r = RouteManager(opts).apply(tunnelSettings("10.111.222.0"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    auto cleanup = platform::cleanupLeftovers(opts);
    EXPECT_FALSE(cleanup);  // the record there is not trusted, and that is said
  }

  auto badMask = tunnelSettings("10.111.222.0");
  badMask.ipv4Settings->excludedRoutes.push_back({"198.51.100.0", "255.0.255.0"});
  auto badAddress = tunnelSettings("10.111.222.0");
  badAddress.ipv6Settings->addresses = {"fd00::zz"};
  auto badServer = tunnelSettings("10.111.222.0");
  // resolv.conf is line based: written out as is, this one string would add a second nameserver
  // line.
  badServer.dnsSettings->servers.push_back("1.1.1.1\nnameserver 203.0.113.66");
  const std::pair<const char*, PacketTunnelNetworkSettings> settings[] = {
      {"not contiguous", badMask}, {"fd00::zz", badAddress}, {"invalid DNS server", badServer}};
  for (const auto& [error, s] : settings) {
    SCOPED_TRACE(error);
    RouteManager rm(options());
    auto r = rm.apply(s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
  auto reserved = options();
  reserved.table = 254;  // main: a flush would take the host's own routes
  auto r = RouteManager(reserved).apply(tunnelSettings("10.111.222.0"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("reserved"), std::string::npos) << r.error().text();
  // The clean-up flushes the table it is given, so it needs the same refusal as apply().
  EXPECT_FALSE(platform::cleanupLeftovers(reserved));

  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(table("-4", 5644), "");
  // Two of the bad settings carry a perfectly good IPv4 address. The empty output shows that they
  // were checked as a whole before any part was applied.
  EXPECT_EQ(ip("-4 addr show tun9"), "");
  EXPECT_EQ(readFile(resolv_).find("1.1.1.1"), std::string::npos);
}

TEST_F(RouteManagerTest, AMalformedRecordIsReportedAndTheCleanupStillRuns) {
  const std::string rulesBefore = ip("rule");
  {
    RouteManager killed(options());
    ASSERT_TRUE(killed.apply(tunnelSettings("10.111.222.0")));
  }
  // Cut off in the middle of the object, like a write that was interrupted. The table and priority
  // can no longer be read from it, so the clean-up falls back on the options it is given, which
  // match the killed run.
  writeFile(dir_ + "/state/routing-record.json", "{\"version\": 1, \"table\": ", 0600);
  auto r = platform::cleanupLeftovers(options());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("malformed"), std::string::npos) << r.error().text();
  // The error also carries the account of what was undone, so a caller sees the restored file
  // despite the failed result.
  EXPECT_NE(r.error().text().find("restored " + resolv_), std::string::npos) << r.error().text();
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(table("-4", 5644), "");
  EXPECT_EQ(readFile(resolv_), "# the host's own\nnameserver 192.0.2.53\nsearch example.test\n");
  EXPECT_TRUE(fs::exists(dir_ + "/state/routing-record.json"));  // kept for a person to read
}

// "ip netns exec" binds a file over /etc/resolv.conf: nothing can be renamed over a mount point,
// so the file is written in place. Run in a child with a mount namespace of its own.
TEST_F(RouteManagerTest, ABindMountedResolvConfIsWrittenInPlace) {
  const std::string source = dir_ + "/etc/bound.conf";
  writeFile(source, "nameserver 192.0.2.99\n", 0644);
  const std::string state = dir_ + "/state";
  // The child calls the swap functions directly, without the apply() that would make the state
  // folder, so the test creates it with a private mode.
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Keeps the first failure: later steps report only while this is still 0. The child leaves
    // through _exit, so it runs neither the fixture's TearDown nor the rest of gtest in a second
    // process.
    int code = 0;
    // Making the whole tree private after unshare keeps the bind mount from propagating to the
    // parent's mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), resolv_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(10);
    }
    if (!platform::dns::swapResolvConf(resolv_, state, {"1.1.1.1"})) code = 11;
    if (!code && readFile(resolv_) != platform::dns::resolvConfText({"1.1.1.1"})) code = 12;
    // A bind mount shows the same file under two paths, so the text written at resolv_ must appear
    // in the source too. A new file put in its place would leave the source unchanged.
    if (!code && readFile(source) != platform::dns::resolvConfText({"1.1.1.1"}))
      code = 13;  // same file
    // Runs even after an earlier failure, to give the source file its text back; the result counts
    // only if nothing failed before.
    auto back = platform::dns::restoreResolvConf(state);
    if (!code && (!back || *back != resolv_)) code = 14;
    if (!code && readFile(resolv_) != "nameserver 192.0.2.99\n") code = 15;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Separates an exit code from death by a signal, for which WEXITSTATUS would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no mount namespace, 11: swap failed, 12/13: not written in place, "
         "14: restore failed, 15: not restored";
  // Read by the parent, which does not see the child's mount: the restore reached the underlying
  // file itself.
  EXPECT_EQ(readFile(source), "nameserver 192.0.2.99\n");
}

// The two runs share a state folder but not a table, priority or resolv.conf path. The new start
// must undo the old places from the record before its own record takes over, or nothing would know
// of them any more.
TEST_F(RouteManagerTest, AStartAfterAKilledRunWithOtherPlacesRemovesThoseFirst) {
  const std::string rulesBefore = ip("rule");
  const std::string original = readFile(resolv_);
  auto old = options();
  old.table = 7001;
  old.rulePriority = 7001;
  old.resolvConfPath = dir_ + "/etc/other.conf";
  writeFile(old.resolvConfPath, "nameserver 192.0.2.7\n", 0644);
  {
    RouteManager killed(old);
    ASSERT_TRUE(killed.apply(tunnelSettings("10.111.222.0")));
  }
  RouteManager rm(options());
  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
  EXPECT_EQ(table("-4", 7001), "");
  EXPECT_EQ(table("-6", 7001), "");
  auto rules = ip("rule");
  EXPECT_EQ(rules.find("7001:"), std::string::npos) << rules;
  // The main-table rule sits one below the configured priority, so the old run used 7000 as well
  // as 7001.
  EXPECT_EQ(rules.find("7000:"), std::string::npos) << rules;
  // Checked before remove(), so it is apply() that must have restored the old run's file.
  EXPECT_EQ(readFile(old.resolvConfPath), "nameserver 192.0.2.7\n");
  ASSERT_TRUE(rm.remove());
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(readFile(resolv_), original);
}

TEST_F(RouteManagerTest, AStartAfterACrashAtTheSamePlacesDropsTheOldTableAndSparesOtherRules) {
  // Another tool's rules at our priorities and next to them, in both families.
  for (const char* rule :
       {"prio 5643 lookup 77", "prio 5645 lookup 78", "prio 5644 not fwmark 0x99 lookup 88",
        "prio 5642 fwmark 0x564c lookup 79"}) {
    // These rules each share something with ours: a priority, or the mark 0x564c. A removal that
    // matched on priority alone or mark alone would take them too, so ours have to be recognised
    // by the whole rule.
    ASSERT_EQ(ipStatus(std::string("rule add ") + rule), 0) << rule;
    ASSERT_EQ(ipStatus(std::string("-6 rule add ") + rule), 0) << rule;
  }
  const std::string rulesBefore = ip("rule");
  const std::string rules6Before = ip("-6 rule");
  auto opts = options(DnsMode::kNone);
  opts.includeAllNetworks = true;
  {
    // Crashed: its split exclusion and its rules stay behind.
    RouteManager crashed(opts);
    ASSERT_TRUE(crashed.apply(tunnelSettings("10.111.222.0", 15, {"93.184.216.34/32"})));
  }
  ASSERT_NE(table("-4", 5644).find("throw 93.184.216.34"), std::string::npos);

  RouteManager rm(opts);
  // Asks for 3 fixed ranges and no split entry, so a table merely added to would still show the
  // crashed run's 12 other ranges and its split throw.
  ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0", 3)));
  auto t4 = table("-4", 5644);
  EXPECT_EQ(t4.find("93.184.216.34"), std::string::npos) << t4;
  EXPECT_EQ(t4.find("throw 192.0.2.0/24"), std::string::npos) << t4;  // the 6th fixed range
  EXPECT_EQ(countLines(t4), 1 + 3 + 1) << t4;  // default, 3 throws, the unreachable default
  // The effect of the stale throw being gone: this destination was outside the tunnel in the
  // crashed run and is inside it now.
  EXPECT_NE(ip("route get 93.184.216.34").find("dev tun9"), std::string::npos);
  for (const char* flag : {"", "-6 "}) {
    auto rules = ip(std::string(flag) + "rule");
    const auto& before = std::string(flag).empty() ? rulesBefore : rules6Before;
    EXPECT_EQ(countLines(rules), countLines(before) + 2) << rules;  // ours, once each
  }
  ASSERT_TRUE(rm.remove());
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(ip("-6 rule"), rules6Before);
  EXPECT_EQ(table("-4", 5644), "");
  // The crashed run had set it; the value from before that run comes back.
  EXPECT_EQ(srcValidMark(), "0\n");

  // The clean-up after a crash spares them as well.
  {
    RouteManager crashed(opts);
    ASSERT_TRUE(crashed.apply(tunnelSettings("10.111.222.0")));
  }
  auto account = platform::cleanupLeftovers(opts);
  ASSERT_TRUE(account) << account.error().text();
  // Eight foreign rules are present, four in each family, and the count must cover just our two
  // per family.
  EXPECT_NE(account->find("removed 4 rules"), std::string::npos) << *account;
  EXPECT_EQ(ip("rule"), rulesBefore);
  EXPECT_EQ(ip("-6 rule"), rules6Before);
}

// Without the reply marks (nft missing or failing) a strict rp_filter would drop the proxy's
// replies: the apply fails with the reason there, and elsewhere the tunnel goes on.
TEST_F(RouteManagerTest, ReplyMarksThatCannotBeSetFailTheApplyOnlyUnderAStrictRpFilter) {
  const std::string bin = dir_ + "/bin";
  fs::create_directory(bin);
  // This stub is the nft that a PATH lookup finds, and it fails on each call, standing in for a
  // host where the reply marks cannot be set.
  writeFile(bin + "/nft", "#!/bin/sh\nexit 1\n", 0755);
  const char* oldPath = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer getenv returned. A null result becomes
  // an empty string.
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", bin.c_str(), 1);
  // A destructor does the restoring because a failed ASSERT returns from the test at once, and
  // TearDown and later tests need the real PATH.
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restorePath{saved};
  // Full paths are needed because PATH now holds nothing but the stub's folder; the fixture's ip()
  // and its siblings would not find their tools here.
  auto sysctl = [this](const std::string& assignment) {
    return capture("/usr/sbin/ip netns exec " + ns_->name() + " /usr/sbin/sysctl -qw " + assignment)
        .status;
  };
  // Turns the reverse-path check off on tun9 whatever the kernel's default for new interfaces is,
  // so the first apply meets the lenient case.
  ASSERT_EQ(sysctl("net.ipv4.conf.tun9.rp_filter=0"), 0);
  {
    RouteManager rm(options(DnsMode::kNone));
    ASSERT_TRUE(rm.apply(tunnelSettings("10.111.222.0")));
    ASSERT_TRUE(rm.remove());
  }
  // Strict on an interface other than the tunnel's is enough: the kernel takes the larger value.
  ASSERT_EQ(capture("/usr/sbin/ip -n " + ns_->name() + " tuntap add tun5 mode tun").status, 0);
  ASSERT_EQ(sysctl("net.ipv4.conf.tun5.rp_filter=1"), 0);
  RouteManager rm(options(DnsMode::kNone));
  auto applied = rm.apply(tunnelSettings("10.111.222.0"));
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().text().find("rp_filter is strict"), std::string::npos)
      << applied.error().text();
  // A failed apply may have got part of the way, so remove() must work from that state too.
  EXPECT_TRUE(rm.remove());
}

// With IPv6 disabled on the interface, neither the address nor a route through the TUN can be set.
// apply() still succeeds, but IPv6 traffic must meet an unreachable default instead of leaving by
// the host's own route, while IPv4 uses the tunnel as usual.
TEST_F(RouteManagerTest, Ipv6OffOnTheTunIsRefusedRatherThanLeaked) {
  // This thread is in the namespace, and /proc/sys/net follows the thread that opens it.
  {
    std::ofstream off("/proc/sys/net/ipv6/conf/tun9/disable_ipv6");
    off << "1\n";
    // The stream buffers the text, so without the flush good() would say nothing about whether the
    // kernel accepted the write.
    off.flush();
    ASSERT_TRUE(off.good());
  }
  ASSERT_EQ(readFile("/proc/sys/net/ipv6/conf/tun9/disable_ipv6"), "1\n");
  RouteManager rm(options(DnsMode::kNone));
  auto r = rm.apply(tunnelSettings("10.111.222.0"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(ip("-6 addr show tun9").find("fd00::1"), std::string::npos);
  auto t6 = table("-6", 5644);
  // Present although includeAllNetworks is off: here it takes the place of the missing tunnel
  // route and is not the general kill switch.
  EXPECT_NE(t6.find("unreachable default"), std::string::npos) << t6;
  EXPECT_NE(ipStatus("-6 route get 2001:db8::1"), 0) << ip("-6 route get 2001:db8::1");
  EXPECT_NE(ip("route get 1.1.1.1").find("dev tun9"), std::string::npos);
  auto check = rm.selfCheck("1.1.1.1");
  EXPECT_TRUE(check) << check.error().text();
  ASSERT_TRUE(rm.remove());
  EXPECT_EQ(table("-6", 5644), "");
}

// The same two prefixes move from included to excluded and back. If apply() dropped outdated
// routes by prefix alone, it could delete the one it had just put there; each step therefore
// checks that the route exists in its new form.
TEST_F(RouteManagerTest, ARouteThatChangesSidesOnReapplyIsKept) {
  auto in = tunnelSettings("10.111.222.0", 0);
  in.ipv4Settings->includedRoutes.push_back(route("198.51.100.0/24"));
  in.ipv6Settings->includedRoutes.push_back({"2001:db8::", 32});
  auto out = tunnelSettings("10.111.222.0", 0);
  out.ipv4Settings->excludedRoutes.push_back(route("198.51.100.0/24"));
  out.ipv6Settings->excludedRoutes.push_back({"2001:db8::", 32});
  RouteManager rm(options(DnsMode::kNone));
  ASSERT_TRUE(rm.apply(in));
  EXPECT_NE(table("-6", 5644).find("2001:db8::/32 dev tun9"), std::string::npos)
      << table("-6", 5644);
  ASSERT_TRUE(rm.apply(out));
  EXPECT_NE(table("-4", 5644).find("throw 198.51.100.0/24"), std::string::npos)
      << table("-4", 5644);
  EXPECT_NE(table("-6", 5644).find("throw 2001:db8::/32"), std::string::npos) << table("-6", 5644);
  ASSERT_TRUE(rm.apply(in));
  EXPECT_NE(table("-4", 5644).find("198.51.100.0/24 dev tun9"), std::string::npos)
      << table("-4", 5644);
  EXPECT_NE(table("-6", 5644).find("2001:db8::/32 dev tun9"), std::string::npos)
      << table("-6", 5644);
  // Replacing the route must also remove its old form; a throw left beside the TUN route would
  // make the result depend on which one the kernel prefers.
  EXPECT_EQ(table("-6", 5644).find("throw"), std::string::npos) << table("-6", 5644);
  ASSERT_TRUE(rm.remove());
}

}  // namespace
}  // namespace e2e
