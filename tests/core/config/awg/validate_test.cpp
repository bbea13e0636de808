#include <gtest/gtest.h>

#include <string>

#include "awg_test_support.h"

namespace config::awg {
namespace {

using namespace config::awg::testing;

Json peerWith(Json extra) {
  Json p = {{"publicKey", kPub}, {"endpoint", "198.51.100.7:51820"}};
  p.merge_patch(extra);
  return Json::array({p});
}

const std::string kJcTooMany =
    "awg jc=129 is more than 128, AmneziaWG's documented maximum (1 <= Jc <= 128): the device "
    "builds that many junk datagrams, puts the set i1-i5 in front of them, and sends them all "
    "ahead of every handshake initiation";
const std::string kBreak =
    " contains a line break (the UAPI document is line-based; it would be applied as extra keys)";

// One row per rule, in the order the rules run: every row passes the rules above it.
TEST(AWGValidateTest, EachRuleInFirstFailureOrder) {
  struct Case {
    const char* rule;
    Json patch;
    std::string error;
  } cases[] = {
      {"1 no key", {{"privateKey", nullptr}}, "awg config has no privateKey"},
      {"1 bad key", {{"privateKey", "abc"}}, "awg privateKey: not a 32-byte key in base64 or hex"},
      {"1 short hex",
       {{"privateKey", std::string(62, 'a')}},
       "awg privateKey: not a 32-byte key in base64 or hex"},
      {"2 no address", {{"address", nullptr}}, "awg config has no address (the tunnel's own IP)"},
      {"2 bad address",
       {{"address", {"10.0.0.2/33"}}},
       "awg address \"10.0.0.2/33\": not an IP or CIDR"},
      {"3 no peers", {{"peers", nullptr}}, "awg config has no peers"},
      {"3 two peers",
       {{"peers", {{{"publicKey", kPub}}, {{"publicKey", kPub}}}}},
       "awg config has 2 peers; this core supports exactly one (firstHop, the desktop bypass "
       "route and the route log all describe peer[0])"},
      {"4 no public key",
       {{"peers", peerWith({{"publicKey", ""}})}},
       "awg peer 0 has no publicKey"},
      {"4 bad public key",
       {{"peers", peerWith({{"publicKey", "zz"}})}},
       "awg peer 0 publicKey: not a 32-byte key in base64 or hex"},
      {"4 bad preshared key",
       {{"peers", peerWith({{"presharedKey", "zz"}})}},
       "awg peer 0 presharedKey: not a 32-byte key in base64 or hex"},
      {"4 no endpoint", {{"peers", peerWith({{"endpoint", " "}})}}, "awg peer 0 has no endpoint"},
      {"4 endpoint without port",
       {{"peers", peerWith({{"endpoint", "host"}})}},
       "awg peer 0 endpoint \"host\": missing port in address"},
      {"4 endpoint with colons",
       {{"peers", peerWith({{"endpoint", "::1:5"}})}},
       "awg peer 0 endpoint \"::1:5\": too many colons in address"},
      {"4 endpoint without host",
       {{"peers", peerWith({{"endpoint", ":51820"}})}},
       "awg peer 0 endpoint \":51820\" has no host"},
      {"4 port 0",
       {{"peers", peerWith({{"endpoint", "h:0"}})}},
       "awg peer 0 endpoint \"h:0\" has an invalid port"},
      {"4 port 65536",
       {{"peers", peerWith({{"endpoint", "[::1]:65536"}})}},
       "awg peer 0 endpoint \"[::1]:65536\" has an invalid port"},
      {"5 header", {{"h2", "1\nprivate_key=00"}}, "awg h2" + kBreak},
      {"5 signature", {{"i3", "<t>\r"}}, "awg i3" + kBreak},
      {"5 timing", {{"rekeyTimeout", "5\n"}}, "awg rekeyTimeout" + kBreak},
      {"5 keepalive",
       {{"peers", peerWith({{"persistentKeepalive", "25\nremove=true"}})}},
       "awg peer 0 persistentKeepalive" + kBreak},
      {"5 allowed ip",
       {{"peers", peerWith({{"allowedIps", {"10.0.0.0/8\n"}}})}},
       "awg peer 0 allowedIps" + kBreak},
      {"6 key with '='",
       {{"uapi", {{"a=b", 1}}}},
       "awg uapi key \"a=b\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"6 peer key with space",
       {{"peers", peerWith({{"uapi", {{"a b", 1}}}})}},
       "awg peer 0 uapi key \"a b\" is not a UAPI key (no '=', whitespace or line breaks)"},
      {"6 value with a break", {{"uapi", {{"x", "1\n2"}}}}, "awg uapi.x" + kBreak},
      {"7 s1 range", {{"s1", 70000}}, "awg s1=70000 is out of range (0-65535)"},
      {"7 negative s2", {{"s2", -1}}, "awg s2=-1 is out of range (0-65535)"},
      {"7 s1 plus message",
       {{"s1", 65400}},
       "awg s1=65400 is too large for this build's device buffer: padding + 148 message bytes = "
       "65548, the device holds 65535 per datagram (s1 <= 65387)"},
      {"7 s4 at the default mtu",
       {{"s4", 65000}},
       "awg s4=65000 is too large for this build's device buffer: padding + 1312 message bytes "
       "= 66312, the device holds 65535 per datagram (s4 <= 64223 at mtu=1280)"},
      {"8 jc range", {{"jc", 4294967296LL}}, "awg jc=4294967296 is out of range (0-4294967295)"},
      {"8 negative jc", {{"jc", -1}}, "awg jc=-1 is out of range (0-4294967295)"},
      {"8 jmin over a datagram", {{"jmin", 65536}}, "awg jmin=65536 is out of range (0-65535)"},
      {"8 negative jmax", {{"jmax", -3}}, "awg jmax=-3 is out of range (0-65535)"},
      {"8 jc over 128", {{"jc", 129}}, kJcTooMany},
      {"8 jmin over jmax", {{"jmin", 50}, {"jmax", 40}}, "awg jmin=50 is greater than jmax=40"},
      {"8 partial junk range",
       {{"jc", 3}, {"jmin", 10}},
       "awg jc=3 requires both jmin and jmax (a partial junk range makes the device allocate ~4 "
       "GB per handshake)"},
      {"9 negative length",
       {{"i1", "<b 0x01><rc -4>"}},
       "awg i1: <rc -4> has a negative length (the device would panic on the first handshake)"},
      {"9 over a datagram",
       {{"i2", "<r 60000><rd 5528><t><t>"}},
       "awg i2 is over 65535 bytes: a signature packet is one UDP datagram"},
      {"9 malformed",
       {{"i5", "<b 0x1>"}},
       "awg i5 is not a signature packet template: <b> needs an even number of hex digits"},
      {"9 text outside a tag",
       {{"i4", "junk<t>"}},
       "awg i4 is not a signature packet template: text outside a <tag>"},
      {"10 mtu low",
       {{"mtu", 67}},
       "awg mtu=67 is out of range (68-65535; omit it for the default 1280)"},
      {"10 mtu negative",
       {{"mtu", -1}},
       "awg mtu=-1 is out of range (68-65535; omit it for the default 1280)"},
      {"11 bad key",
       {{"headerProtectionKey", "nope"}},
       "awg headerProtectionKey: not a 32-byte key in base64 or hex"},
      {"11 padding too small",
       {{"headerProtectionKey", kHpk}, {"s1", 12}, {"s2", 12}, {"s3", 11}, {"s4", 12}},
       "awg headerProtectionKey requires s3 >= 12 (AWG3 derives the header-protection nonce from "
       "the S1-S4 padding)"},
      {"11 padding missing",
       {{"headerProtectionKey", kHpkHex}},
       "awg headerProtectionKey requires s1 >= 12 (AWG3 derives the header-protection nonce from "
       "the S1-S4 padding)"},
  };
  for (const auto& c : cases) {
    auto cfg = parsePatched(c.patch);
    ASSERT_FALSE(cfg) << c.rule;
    EXPECT_EQ(cfg.error().text(), c.error) << c.rule;
  }
}

TEST(AWGValidateTest, EarlierRuleWinsWhenSeveralFail) {
  // Padding (rule 7) is checked before the junk range (rule 8) and the MTU (rule 10).
  auto cfg = parsePatched({{"s3", 99999}, {"jc", 500}, {"mtu", 5}});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(), "awg s3=99999 is out of range (0-65535)");
  // The s4 limit follows the configured mtu.
  auto s4 = parsePatched({{"s4", 100}, {"mtu", 65500}});
  ASSERT_FALSE(s4);
  EXPECT_EQ(s4.error().text(),
            "awg s4=100 is too large for this build's device buffer: padding + 65532 message bytes "
            "= 65632, the device holds 65535 per datagram (s4 <= 3 at mtu=65500)");
}

TEST(AWGValidateTest, LimitsThatPass) {
  const Json ok[] = {
      {{"jc", 128}, {"jmin", 0}, {"jmax", 65535}},
      {{"jc", 0}},
      {{"s1", 65387}, {"s2", 0}},
      {{"s4", 64223}},
      {{"mtu", 68}},
      {{"mtu", 65535}},
      {{"i1", "<b 0xC0FFEE><c><t><r 10><rc 3><rd 2><dz 0>"}, {"i2", "  "}},
      {{"address", {"fd00::2", "10.1.2.3"}}},
      {{"headerProtectionKey", kHpk}, {"s1", 12}, {"s2", 13}, {"s3", 14}, {"s4", 15}},
      {{"peers", peerWith({{"endpoint", "[2001:db8::1]:65535"}, {"presharedKey", kPskHex}})}},
  };
  for (const auto& patch : ok) {
    auto cfg = parsePatched(patch);
    EXPECT_TRUE(cfg) << patch.dump() << ": " << cfg.error().text();
  }
  auto size = awgCheckSignaturePacket("i1", "<b 0xC0FFEE><c><t><r 10>");
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 3 + 4 + 10);
}

}  // namespace
}  // namespace config::awg
