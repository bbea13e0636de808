// Where the bypass resolver's servers come from: resolv.conf text, the user's list, and the
// discovery over the host's saved original (written by the host's own swap), resolved's uplink
// list and /etc/resolv.conf, in a scratch folder that stands in for / .
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "net/dns_servers.h"
#include "platform/dns_settings.h"

namespace net {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> texts(const std::vector<DnsServer>& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers) out.push_back(s.toString());
  return out;
}

// Parsing resolv.conf text has no failure result: a line that can't be used is dropped, and text
// without a usable line gives an empty list.
TEST(ResolvConfParseTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  static constexpr char kJunk[] = "nameserver \0\xff 10.0.0.9\n\xfe\n";
  std::string nine;
  for (int i = 1; i <= 9; ++i) nine += "nameserver 10.0.0." + std::to_string(i) + "\n";
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"v4 and v6 in order",
       "nameserver 192.0.2.1\nnameserver 2001:db8::1\n",
       {"192.0.2.1", "2001:db8::1"}},
      {"other keywords ignored",
       "search example.com\noptions ndots:2\nnameserver 10.0.0.2\n",
       {"10.0.0.2"}},
      {"comment lines",
       "# nameserver 9.9.9.9\n; nameserver 9.9.9.8\nnameserver 10.0.0.3",
       {"10.0.0.3"}},
      {"comment after the address",
       "nameserver 8.8.8.8 # primary\nnameserver 8.8.4.4;x\n",
       {"8.8.8.8", "8.8.4.4"}},
      {"tabs, CRLF, indentation",
       "nameserver\t1.0.0.1\r\n  nameserver 1.1.1.1\r\n",
       {"1.0.0.1", "1.1.1.1"}},
      {"zoned IPv6 skipped", "nameserver fe80::1%eth0\nnameserver 10.0.0.4\n", {"10.0.0.4"}},
      {"not an address", "nameserver dns.example\nnameserver 300.1.1.1\n", {}},
      {"keyword must stand alone", "nameservers 10.0.0.5\nnameserver\nnameserver10.0.0.6\n", {}},
      {"duplicates once", "nameserver 10.0.0.7\nnameserver 10.0.0.7\n", {"10.0.0.7"}},
      {"v4-mapped becomes v4", "nameserver ::ffff:10.0.0.8\n", {"10.0.0.8"}},
      {"resolved's stub kept", "nameserver 127.0.0.53\noptions edns0 trust-ad\n", {"127.0.0.53"}},
      {"at most eight",
       nine,
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7",
        "10.0.0.8"}},
      {"binary junk", std::string(kJunk, sizeof kJunk - 1), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(parseResolvConf(c.text)), c.want) << c.name;
  }
}

TEST(DnsServerListTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // empty: refused
  };
  // Brackets are for IPv6 only, and a port must lie in 1 to 65535. A bare "2001:db8::1" has no
  // port, its last group being part of the address; a port needs the bracketed form.
  const std::vector<Case> cases = {
      {"192.0.2.1", {"192.0.2.1"}},
      {"192.0.2.1:5353", {"192.0.2.1:5353"}},
      {"2001:db8::1", {"2001:db8::1"}},
      {"[2001:db8::1]:5353", {"[2001:db8::1]:5353"}},
      {"[2001:db8::1]", {"2001:db8::1"}},
      {"192.0.2.1, 198.51.100.7:53", {"192.0.2.1", "198.51.100.7"}},
      {"", {}},
      {"192.0.2.1,", {}},
      {"dns.example", {}},
      {"192.0.2.1:0", {}},
      {"192.0.2.1:65536", {}},
      {"192.0.2.1:5a", {}},
      {"[192.0.2.1]:53", {}},
      {"[2001:db8::1:53", {}},
      {"[2001:db8::1]53", {}},
      {"fe80::1%eth0", {}},
      {"192.0.2.1;reboot", {}},
  };
  for (const auto& c : cases) {
    auto got = parseDnsServerList(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.text;
      // The message has to name the DNS server setting, so that the user can tell which input was
      // refused.
      EXPECT_NE(got.error().text().find("DNS server"), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(texts(*got), c.want) << c.text;
    }
  }
}

TEST(DnsServerListTest, StubsAreResolvedsOnly) {
  auto list = parseDnsServerList("127.0.0.53,127.0.0.54,127.0.0.1,::1");
  ASSERT_TRUE(list);
  std::vector<bool> stub;
  for (const auto& s : *list) stub.push_back(isResolvedStub(s));
  EXPECT_EQ(stub, (std::vector<bool>{true, true, false, false}));
}

// A scratch root with etc/, run/ and a private state folder; the host's own swap writes the saved
// original exactly as a running tunnel does.
class DiscoveryTest : public testing::Test {
 protected:
  // Builds an empty tree under a new name each time. Sources calls it again for each of its cases,
  // so it must not rely on anything left from an earlier call.
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/vl-dns-servers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/run/netif");
    // Made with mkdir to give mode 0700 at creation; create_directories takes no mode.
    ASSERT_EQ(::mkdir((root_ + "/state").c_str(), 0700), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Written through a new file and a rename, as resolved and the host replace theirs.
  void write(const std::string& rel, const std::string& text) {
    const std::string path = root_ + "/" + rel;
    {
      // The inner scope closes and flushes the stream before the rename, so a reader of the final
      // path finds the old text or the new, not half of it.
      std::ofstream f(path + ".new", std::ios::trunc);
      f << text;
    }
    fs::rename(path + ".new", path);
  }

  // Each path lies below the scratch root, so the machine's real DNS settings can't affect a
  // result. The explicit servers and the tunnel interface keep their defaults until a test sets
  // them.
  DnsServerSources sources() const {
    DnsServerSources s;
    s.stateDir = root_ + "/state";
    s.resolvConfPath = root_ + "/etc/resolv.conf";
    s.resolvedUplinkPath = root_ + "/run/uplink.conf";
    s.resolvedLinkDir = root_ + "/run/netif";
    return s;
  }

  // The host's swap: the original goes into the state folder, the tunnel's server takes its
  // place.
  void tunnelSwaps() {
    // Saves whatever is at etc/resolv.conf at this moment, be it a file, a link or nothing, so a
    // test must put its original in place first.
    auto r = platform::dns::swapResolvConf(root_ + "/etc/resolv.conf", root_ + "/state",
                                           {"10.111.0.53"});
    ASSERT_TRUE(r) << r.error().text();
  }

  std::string root_;
};

TEST_F(DiscoveryTest, Sources) {
  // resolved's link files are named by interface index while the discovery is given a name. "lo"
  // serves as the tunnel because its index can be looked up without creating an interface.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> text
    std::string resolvLinksTo;                 // etc/resolv.conf is a link to this
    bool swapped = false;
    bool tunnelLinkKnown = false;  // resolved holds the tunnel's server for "lo"
    std::vector<std::string> want;
    std::string wantError;
  };
  const std::string tunnelLink = "run/netif/" + std::to_string(lo);
  const std::vector<Case> cases = {
      {"nothing swapped: resolv.conf itself",
       {{"etc/resolv.conf", "nameserver 192.0.2.1\n"}},
       "",
       false,
       false,
       {"192.0.2.1"}},
      {"swapped: the saved original, never the tunnel's",
       {{"etc/resolv.conf", "nameserver 192.0.2.1\nnameserver 192.0.2.2\n"}},
       "",
       true,
       false,
       {"192.0.2.1", "192.0.2.2"}},
      {"swapped link: its target, read now",
       {{"run/plain.conf", "nameserver 198.51.100.4\n"}},
       "../run/plain.conf",
       true,
       false,
       {"198.51.100.4"}},
      {"swapped link to resolved's stub: uplink servers less the tunnel's",
       {{"run/stub.conf", "nameserver 127.0.0.53\n"},
        {"run/uplink.conf", "nameserver 10.111.0.53\nnameserver 203.0.113.9\n"},
        {tunnelLink, "# private\nSERVERS=10.111.0.53:53#tun.example\nDOMAINS=~.\n"}},
       "../run/stub.conf",
       true,
       true,
       {"203.0.113.9"}},
      {"resolved mode, nothing swapped: stub replaced, tunnel link left out",
       {{"etc/resolv.conf", "nameserver 127.0.0.53\nnameserver 192.0.2.77\n"},
        {"run/uplink.conf", "nameserver 203.0.113.9\nnameserver 10.111.0.53\n"},
        {tunnelLink, "SERVERS=10.111.0.53 [2001:db8::53]:53\n"}},
       "",
       false,
       true,
       {"203.0.113.9", "192.0.2.77"}},
      {"stub without an uplink list stays",
       {{"etc/resolv.conf", "nameserver 127.0.0.53\n"}},
       "",
       false,
       false,
       {"127.0.0.53"}},
      {"no resolv.conf: resolved's uplink list",
       {{"run/uplink.conf", "nameserver 203.0.113.10\n"}},
       "",
       false,
       false,
       {"203.0.113.10"}},
      {"swapped with no original file and no resolved",
       {},
       "",
       true,
       false,
       {},
       "no DNS servers outside the tunnel in the saved resolv.conf (there was no file)"},
      {"only the tunnel's own server",
       {{"etc/resolv.conf", "nameserver 127.0.0.53\n"},
        {"run/uplink.conf", "nameserver 10.111.0.53\n"},
        {tunnelLink, "SERVERS=10.111.0.53\n"}},
       "",
       false,
       true,
       {},
       "no DNS servers outside the tunnel in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per case, so the loop renews the tree itself; otherwise
    // files and saved records of one case would leak into the next.
    TearDown();
    SetUp();
    for (const auto& [rel, text] : c.files) write(rel, text);
    if (!c.resolvLinksTo.empty()) {
      // Creating the link fails if the path exists, so a case with a link lists no etc/resolv.conf
      // of its own. The relative target is resolved from etc/, hence the leading "../".
      fs::create_symlink(c.resolvLinksTo, root_ + "/etc/resolv.conf");
    }
    // After the files and the link, since the swap saves what it finds there.
    if (c.swapped) tunnelSwaps();
    auto s = sources();
    // Without the interface name the discovery can't look up which servers are the tunnel's, so
    // only cases with a link file set it.
    if (c.tunnelLinkKnown) s.tunnelInterface = "lo";
    DnsServerDiscovery discovery(s);
    auto got = discovery.servers();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(texts(*got), c.want);
    } else {
      ASSERT_FALSE(got);
      // A substring is enough, which lets an expected text stop before the part that names the
      // source.
      EXPECT_NE(got.error().text().find(c.wantError), std::string::npos) << got.error().text();
    }
  }
}

TEST_F(DiscoveryTest, ExplicitServersWin) {
  write("etc/resolv.conf", "nameserver 192.0.2.1\n");
  auto s = sources();
  // resolv.conf holds a different server, so the result also shows that the user's list replaces
  // the discovered one, in the user's order and with its ports, rather than being merged with it.
  s.explicitServers = *parseDnsServerList("[2001:db8::9]:5353,192.0.2.200");
  DnsServerDiscovery discovery(s);
  auto got = discovery.servers();
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"[2001:db8::9]:5353", "192.0.2.200"}));
}

TEST_F(DiscoveryTest, FollowsChangesOfItsSources) {
  write("etc/resolv.conf", "nameserver 192.0.2.1\n");
  // One object is kept for the whole test: each call to servers() must reflect the files as they
  // are then, not as they were at construction or at the last call.
  DnsServerDiscovery discovery(sources());
  auto first = discovery.servers();
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), std::vector<std::string>{"192.0.2.1"});

  // The network changed before the tunnel started.
  write("etc/resolv.conf", "nameserver 192.0.2.2\n");
  auto second = discovery.servers();
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), std::vector<std::string>{"192.0.2.2"});

  // The tunnel swaps: the saved original is still the physical network's.
  tunnelSwaps();
  auto during = discovery.servers();
  ASSERT_TRUE(during);
  EXPECT_EQ(texts(*during), std::vector<std::string>{"192.0.2.2"});

  // The tunnel stops and the original comes back; then the network changes again.
  auto restored = platform::dns::restoreResolvConf(root_ + "/state");
  ASSERT_TRUE(restored) << restored.error().text();
  // Written after the restore: while a saved record exists the discovery goes by that, and a new
  // resolv.conf would not count.
  write("etc/resolv.conf", "nameserver 192.0.2.3\n");
  auto after = discovery.servers();
  ASSERT_TRUE(after);
  EXPECT_EQ(texts(*after), std::vector<std::string>{"192.0.2.3"});
}

TEST_F(DiscoveryTest, FollowsTheTargetOfASavedLink) {
  write("run/plain.conf", "nameserver 198.51.100.4\n");
  fs::create_symlink("../run/plain.conf", root_ + "/etc/resolv.conf");
  tunnelSwaps();
  // Built only after the swap, so it has to learn of the link from the saved record alone.
  DnsServerDiscovery discovery(sources());
  auto first = discovery.servers();
  ASSERT_TRUE(first);
  EXPECT_EQ(texts(*first), std::vector<std::string>{"198.51.100.4"});
  // The link's target changes while the tunnel runs (a DHCP renewal rewrote it).
  write("run/plain.conf", "nameserver 198.51.100.5\n");
  auto second = discovery.servers();
  ASSERT_TRUE(second);
  EXPECT_EQ(texts(*second), std::vector<std::string>{"198.51.100.5"});
}

TEST_F(DiscoveryTest, MalformedSavedRecordIsAnError) {
  // The file in place names the tunnel's server, so falling back to it on a bad record would send
  // lookups into the tunnel. The discovery has to fail instead.
  write("etc/resolv.conf", "nameserver 10.111.0.53\n");
  // In turn: broken JSON, a missing path, an unknown kind, and content that can't be decoded.
  for (const std::string record :
       {"{", R"({"kind":"file"})", R"({"path":"/etc/resolv.conf","kind":"pipe"})",
        R"({"path":"/etc/resolv.conf","kind":"file","content":"%%%"})"}) {
    write("state/resolv.conf.saved", record);
    DnsServerDiscovery discovery(sources());
    auto got = discovery.servers();
    ASSERT_FALSE(got) << record;
    EXPECT_NE(got.error().text().find("saved resolv.conf"), std::string::npos)
        << got.error().text();
  }
}

}  // namespace
}  // namespace net
