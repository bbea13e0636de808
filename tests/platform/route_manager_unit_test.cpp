// Pure parts of the host routing: masks, prefixes, the leftover record and the DNS guards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include "platform/dns_settings.h"

#include "platform/netlink.h"
#include "platform/reply_marks.h"
#include "platform/route_manager.h"

namespace platform {
namespace {

TEST(RouteManagerUnitTest, MaskPrefixLength) {
  const std::pair<const char*, int> cases[] = {
      {"0.0.0.0", 0},          {"128.0.0.0", 1},        {"255.0.0.0", 8},    {"255.255.255.0", 24},
      {"255.255.255.254", 31}, {"255.255.255.255", 32}, {"255.254.0.0", 15}, {"255.0.255.0", -1},
      {"0.255.255.255", -1},   {"255.255.255.1", -1},   {"255.255.0", -1},   {"", -1},
      {"255.255.255.0 ", -1},
  };
  for (const auto& [mask, len] : cases) {
    SCOPED_TRACE(mask);
    auto r = maskPrefixLength(mask);
    ASSERT_EQ(r.has_value(), len >= 0);
    if (len >= 0) EXPECT_EQ(*r, len);
  }
  EXPECT_NE(maskPrefixLength("255.0.255.0").error().text().find("not contiguous"),
            std::string::npos);
}

TEST(RouteManagerUnitTest, IpPrefixParsesBothFamilies) {
  struct Case {
    const char* text;
    bool allowHostBits;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"fd00::1", false, "fd00::1/128"},
      {"::/0", false, "::/0"},
      {"2001:db8::/32", false, "2001:db8::/32"},
      {"2001:db8::1/32", false, nullptr},
      {"2001:db8::1/32", true, "2001:db8::1/32"},
      {"fd00::/129", false, nullptr},
      {"10.0.0.0/8", false, "10.0.0.0/8"},
      {"10.0.0.1", false, "10.0.0.1/32"},
      {"10.0.0.0/33", false, nullptr},
      {"fd00::/1x", false, nullptr},
      {"fd00::zz/64", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = IpPrefix::parse(c.text, c.allowHostBits);
    ASSERT_EQ(p.has_value(), c.canonical != nullptr);
    if (c.canonical) EXPECT_EQ(p->text(), c.canonical);
  }
  // network() drops host bits and refuses the other family.
  EXPECT_EQ(IpPrefix::network("203.0.113.7", 24, AF_INET)->text(), "203.0.113.0/24");
  EXPECT_EQ(IpPrefix::network("2001:db8::ff", 120, AF_INET6)->text(), "2001:db8::/120");
  EXPECT_FALSE(IpPrefix::network("2001:db8::", 64, AF_INET));
  EXPECT_FALSE(IpPrefix::network("10.0.0.0", 33, AF_INET));
}

TEST(RouteManagerUnitTest, RecordRoundTripsAndRefusesWhatCouldTouchTheHostsTables) {
  HostRoutingOptions o;
  o.ifname = "tun7";
  o.table = 7001;
  o.mark = 0x1234;
  o.rulePriority = 7002;
  o.includeAllNetworks = true;
  o.dns = DnsMode::kResolvConf;
  o.resolvConfPath = "/tmp/x/resolv.conf";
  o.srcValidMarkBefore = 0;
  auto back = parseRoutingRecord(routingRecordText(o));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ifname, "tun7");
  EXPECT_EQ(back->table, 7001u);
  EXPECT_EQ(back->mark, 0x1234u);
  EXPECT_EQ(back->rulePriority, 7002u);
  EXPECT_TRUE(back->includeAllNetworks);
  EXPECT_EQ(back->dns, DnsMode::kResolvConf);
  EXPECT_EQ(back->resolvConfPath, "/tmp/x/resolv.conf");
  EXPECT_EQ(back->srcValidMarkBefore, 0);

  const std::string base = routingRecordText(o);
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::pair<std::string, const char*> bad[] = {
      {"", "malformed"},
      {"[1]", "not a JSON object"},
      {"{\"version\":1}", "malformed"},
      {with("7001,", "254,"), "reserved"},
      {with("7001,", "255,"), "reserved"},
      {with("7002", "0"), "priority"},
      {with("7002", "1"), "priority"},
      {with("4660", "0"), "mark"},
      {with("\"tun7\"", "\"../etc\""), "interface name"},
      {with("\"tun7\"", "\"-x\""), "interface name"},
      {with("\"resolvconf\"", "\"bogus\""), "DNS mode"},
      {with("\"/tmp/x/resolv.conf\"", "\"resolv.conf\""), "not absolute"},
      {with("7001,", "\"7001\","), "malformed"},
      {with("7001,", "-1,"), "malformed"},
      {with("\"srcValidMarkBefore\": 0", "\"srcValidMarkBefore\": 2"), "srcValidMarkBefore"},
      {with("\"srcValidMarkBefore\": 0", "\"srcValidMarkBefore\": \"0\""), "srcValidMarkBefore"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    auto r = parseRoutingRecord(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(error), std::string::npos) << r.error().text();
  }
}

TEST(RouteManagerUnitTest, ARecordOfAnOlderRunPutsNoSrcValidMarkBack) {
  HostRoutingOptions o;
  std::string text = routingRecordText(o);
  auto j = nlohmann::json::parse(text);
  j.erase("srcValidMarkBefore");
  auto back = parseRoutingRecord(j.dump());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->srcValidMarkBefore, -1);
}

TEST(RouteManagerUnitTest, ReplyMarkScriptsNameOnlyTheirOwnTable) {
  EXPECT_EQ(replymarks::tableName(5644), "vpnextension_5644");
  const auto install = replymarks::installScript(5644, 0x564c);
  // Made afresh in one transaction: a killed run's table with another mark goes.
  EXPECT_EQ(install.rfind("add table inet vpnextension_5644; delete table inet vpnextension_5644; "
                          "add table inet vpnextension_5644; ",
                          0),
            0u)
      << install;
  EXPECT_NE(install.find("out meta mark 0x564c ct mark set meta mark"), std::string::npos);
  EXPECT_NE(install.find("in ct mark 0x564c meta mark set ct mark"), std::string::npos);
  EXPECT_NE(install.find("hook output priority mangle"), std::string::npos);
  EXPECT_NE(install.find("hook prerouting priority mangle"), std::string::npos);
  EXPECT_EQ(replymarks::removeScript(7001),
            "add table inet vpnextension_7001; delete table inet vpnextension_7001");
}

TEST(RouteManagerUnitTest, DnsGuards) {
  EXPECT_TRUE(dns::checkServers({"1.1.1.1", "2606:4700:4700::1111"}));
  for (const char* s :
       {"1.1.1.1\nnameserver 6.6.6.6", "1.1.1", "dns.example", "", " 1.1.1.1", "fe80::1%eth0"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(dns::checkServers({"9.9.9.9", s}));
  }
  for (const char* n : {"tun9", "vltun0", "wg-0", "a.b_c"})
    EXPECT_TRUE(dns::validInterfaceName(n)) << n;
  for (const char* n : {"", "-x", ".", "..", "a/b", "a b", "sixteen-chars-xx", "x;rm"}) {
    EXPECT_FALSE(dns::validInterfaceName(n)) << n;
  }
  for (const char* d : {"example.com", "~.", "~corp.example", "a_b-c.test"})
    EXPECT_TRUE(dns::validDomain(d)) << d;
  for (const char* d : {"", "-x", "a b", "a\nb", "x~y", "--help"})
    EXPECT_FALSE(dns::validDomain(d)) << d;
  EXPECT_EQ(dns::resolvConfText({"1.1.1.1", "9.9.9.9"}),
            std::string(dns::kResolvConfMarker) + "\nnameserver 1.1.1.1\nnameserver 9.9.9.9\n");
}

// "auto" takes systemd-resolved only for a resolv.conf that sends every query to its stub.
TEST(RouteManagerUnitTest, OnlyAResolvConfOfTheStubAloneCountsAsPointingAtResolved) {
  const std::pair<const char*, bool> cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n", true},
      {"# This is /run/systemd/resolve/stub-resolv.conf\nnameserver 127.0.0.53\n", true},
      {"  nameserver\t127.0.0.53   # the stub\n", true},
      {"nameserver 127.0.0.53", true},                           // no final newline
      {"nameserver 127.0.0.53\nnameserver 192.0.2.1\n", false},  // queries can go past it
      {"nameserver 192.0.2.1\n", false},  // resolved's list of uplink servers
      {"# nameserver 127.0.0.53\nnameserver 192.0.2.1\n", false},
      {"nameserver 127.0.0.530\n", false},
      {"nameserver 127.0.0.54\n", false},
      {"search example.test\n", false},  // no server: the resolver's own default
      {"", false},
  };
  for (const auto& [text, stub] : cases) {
    EXPECT_EQ(dns::pointsAtResolvedStub(text), stub) << text;
  }
  EXPECT_FALSE(dns::resolvConfPointsAtResolvedStub("/nonexistent/resolv.conf"));
}

TEST(RouteManagerUnitTest, DnsModeNames) {
  for (auto m : {DnsMode::kAuto, DnsMode::kResolved, DnsMode::kResolvConf, DnsMode::kNone}) {
    auto back = parseDnsMode(dnsModeName(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
  }
  EXPECT_FALSE(parseDnsMode("Auto"));
  EXPECT_FALSE(parseDnsMode(""));
}

// resolvectl is run without a shell and with one argument per value; a stand-in on PATH records
// what it was given.
TEST(RouteManagerUnitTest, ResolvectlGetsAFixedArgumentVector) {
  char tmpl[] = "/tmp/vl-resolvectl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string calls = dir + "/calls";
  {
    std::ofstream script(dir + "/resolvectl");
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << calls
           << "\necho --- >> " << calls
           << "\n[ \"$1\" = revert ] && [ \"$2\" = bad0 ] && exit 3\nexit 0\n";
  }
  ::chmod((dir + "/resolvectl").c_str(), 0755);
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  ::setenv("PATH", dir.c_str(), 1);

  EXPECT_TRUE(dns::resolvedApply("tun9", {"1.1.1.1", "9.9.9.9"}, {}));
  EXPECT_TRUE(dns::resolvedApply("tun9", {"2606:4700:4700::1111"}, {"corp.example", "~lab.test"}));
  EXPECT_TRUE(dns::resolvedRevert("tun9"));
  auto failed = dns::resolvedRevert("bad0");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("status 3"), std::string::npos) << failed.error().text();
  // Refused before anything runs.
  EXPECT_FALSE(dns::resolvedApply("tun9 x", {"1.1.1.1"}, {}));
  EXPECT_FALSE(dns::resolvedApply("tun9", {"1.1.1.1 9.9.9.9"}, {}));
  EXPECT_FALSE(dns::resolvedApply("tun9", {"1.1.1.1"}, {"a b"}));
  EXPECT_FALSE(dns::resolvedRevert("-h"));

  ::setenv("PATH", saved.c_str(), 1);
  std::ifstream in(calls);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(),
            "dns\ntun9\n1.1.1.1\n9.9.9.9\n---\ndomain\ntun9\n~.\n---\n"
            "dns\ntun9\n2606:4700:4700::1111\n---\ndomain\ntun9\n~corp.example\n~lab.test\n---\n"
            "revert\ntun9\n---\nrevert\nbad0\n---\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
