#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "awg_test_support.h"
#include "core/config/awg/summary.h"

namespace config::awg {
namespace {

using namespace config::awg::testing;

TEST(AWGSummaryTest, VersionAndFeatures) {
  struct Case {
    Json patch;
    const char* version;
    const char* features;
  } cases[] = {
      {Json::object(), "plain WireGuard", "no obfuscation"},
      {{{"jc", 3}, {"jmin", 10}, {"jmax", 20}}, "1.5", "junk"},
      {{{"jc", 0}, {"jmin", 10}, {"jmax", 20}}, "plain WireGuard", "no obfuscation"},
      {{{"s1", 0}}, "1.5", "padding"},
      {{{"h4", "7"}}, "1.5", "custom headers"},
      {{{"s3", 5}}, "2.0", "padding"},
      {{{"i1", "<t>"}, {"i3", "<r 2>"}, {"i4", " "}}, "2.0", "2 signature pkts"},
      {{{"rekeyTimeout", "5"}}, "3.0", "no obfuscation"},
      {{{"headerProtectionKey", kHpk}, {"s1", 12}, {"s2", 12}, {"s3", 12}, {"s4", 12}},
       "3.0",
       "padding, header protection"},
      {{{"disableCookies", true}, {"h1", "5"}}, "3.1", "custom headers, no cookies"},
      {{{"jc", 1},
        {"jmin", 1},
        {"jmax", 1},
        {"h1", "1"},
        {"i1", "<t>"},
        {"headerProtectionKey", kHpk},
        {"s1", 12},
        {"s2", 12},
        {"s3", 12},
        {"s4", 12},
        {"randomTrailers", true},
        {"disableCookies", true}},
       "3.1",
       "junk, padding, custom headers, 1 signature pkts, header protection, random trailers, no "
       "cookies"},
  };
  for (const auto& c : cases) {
    auto cfg = parsePatched(c.patch);
    ASSERT_TRUE(cfg) << c.patch.dump() << cfg.error().text();
    auto s = awgSummarize(*cfg);
    EXPECT_EQ(s.Version, c.version) << c.patch.dump();
    EXPECT_EQ(s.features(), c.features) << c.patch.dump();
  }
  // A switch set to false turns nothing on.
  auto off = parsePatched({{"randomTrailers", false}});
  ASSERT_TRUE(off);
  EXPECT_EQ(awgSummarize(*off).Version, "plain WireGuard");
  EXPECT_EQ(awgRouteDecisionReason(awgSummarize(*off)), "single peer, no obfuscation");
}

TEST(AWGSummaryTest, RouteSelectionBlock) {
  auto cfg = parsePatched({{"jc", 2}, {"jmin", 1}, {"jmax", 9}, {"mtu", 1400}});
  ASSERT_TRUE(cfg);
  auto lines = awgRouteSelectionBlock(awgSummarize(*cfg), "203.0.113.9:51820", "vpn.example.org");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "━━━━━ VPN route selection ━━━━━");
  EXPECT_EQ(lines[1],
            "✓ Connected via: AmneziaWG 1.5 → 203.0.113.9:51820  (resolved from vpn.example.org)");
  EXPECT_EQ(lines[2], "  [peer]  (junk, mtu 1400)");
  EXPECT_EQ(lines[3],
            "  reason: single configured route (no alternatives offered — this core dials exactly "
            "one peer)");
  auto plain = awgRouteSelectionBlock(awgSummarize(*parsePatched(Json::object())), "", "");
  EXPECT_EQ(plain[1], "✓ Connected via: AmneziaWG plain WireGuard");
  EXPECT_EQ(plain[2], "  [peer]  (no obfuscation, mtu 1280)");
}

TEST(AWGPathMTUTest, WarningsForMessagesOverThePath) {
  const std::string frag =
      "-byte path MTU, so it is IP-fragmented (fragments are dropped first by carriers, NATs and "
      "DPI) — ";
  struct Case {
    Json patch;
    std::string leg;
    std::vector<std::string> notes;
  } cases[] = {
      // 1324 + 148 + 28 = 1500 fits exactly.
      {{{"s1", 1324}, {"s4", 160}}, "", {}},
      {{{"s1", 1325}},
       "",
       {"[awg] WARNING s1=1325: every handshake initiation is a 1501-byte IP packet on the "
        "uplink, over the 1500" +
        frag + "lower s1 on the node AND in the config together"}},
      {{{"s2", 1400}, {"peers", {{{"publicKey", kPub}, {"endpoint", "[2001:db8::1]:51820"}}}}},
       "edge",
       {"[awg] WARNING leg edge s2=1400: every handshake response is a 1540-byte IP packet on "
        "the uplink, over the 1500" +
        frag + "lower s2 on the node AND in the config together"}},
      {{{"s4", 200}},
       "",
       {"[awg] WARNING s4=200 at mtu=1280: every full-sized data packet is a 1540-byte IP packet "
        "on the uplink, over the 1500" +
        frag +
        "lower `mtu` to <= 1240 in the config (mtu does not have to match the node; s4 does)"}},
      {{{"s4", 1400}, {"mtu", 1000}},
       "",
       {"[awg] WARNING s4=1400 at mtu=1000: every full-sized data packet is a 2460-byte IP "
        "packet on the uplink, over the 1500" +
        frag +
        "s4 leaves room for an mtu of only 40, so lower s4 on the node AND in the config "
        "together"}},
  };
  for (const auto& c : cases) {
    auto cfg = parsePatched(c.patch);
    ASSERT_TRUE(cfg) << cfg.error().text();
    cfg->legName = c.leg;
    EXPECT_EQ(awgPathMTUNotes(*cfg), c.notes) << c.patch.dump();
  }
}

// Whatever values a bad configuration holds, its masked error names the key but never shows the
// value, and no key material reaches any error at all.
TEST(AWGMaskTest, ObfuscationValuesAndKeysNeverShowProperty) {
  std::mt19937_64 rng(20261217);
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  auto randomKey = [&] {
    std::string hex;
    for (int i = 0; i < 64; ++i) hex += "0123456789abcdef"[pick(0, 15)];
    return hex;
  };
  for (int round = 0; round < 300; ++round) {
    const std::string priv = randomKey(), psk = randomKey(), hpk = randomKey();
    Json doc = {
        {"privateKey", priv},
        {"address", {"10.0.0.2"}},
        {"headerProtectionKey", hpk},
        {"peers", {{{"publicKey", randomKey()}, {"presharedKey", psk}, {"endpoint", "h:1"}}}}};
    std::string key, shown;
    switch (round % 6) {
      case 0: {
        key = "s" + std::to_string(pick(1, 4));
        std::int64_t v = pick(65536, 1LL << 40) * (pick(0, 1) ? 1 : -1);
        doc[key] = v;
        shown = std::to_string(v);
        break;
      }
      case 1: {
        key = pick(0, 1) ? "jmin" : "jmax";
        std::int64_t v = pick(65536, 1LL << 40);
        doc[key] = v;
        shown = std::to_string(v);
        break;
      }
      case 2: {
        key = "jc";
        std::int64_t v = pick(129, 100000);
        doc[key] = std::to_string(v);
        doc["jmin"] = 1;
        doc["jmax"] = 2;
        shown = std::to_string(v);
        break;
      }
      case 3: {
        key = "jc";
        shown = "q" + std::to_string(pick(1000, 1 << 30));
        doc[key] = shown;
        break;
      }
      case 4: {
        key = "i" + std::to_string(pick(1, 5));
        shown = "-" + std::to_string(pick(100, 1 << 30));
        doc[key] = "<b 0x00><r " + shown + ">";
        break;
      }
      case 5: {
        doc["jmin"] = pick(1000, 60000);
        doc["jmax"] = pick(100, 999);
        key = "jmin";
        shown = std::to_string(doc["jmin"].get<std::int64_t>());
        break;
      }
    }
    auto cfg = parseAWGConfigJSON(doc.dump());
    ASSERT_FALSE(cfg) << doc.dump();
    const std::string raw = cfg.error().text();
    const std::string masked = awgMaskedError(cfg.error()).text();
    EXPECT_NE(raw.find(shown), std::string::npos) << raw;  // the fault is real and shown raw
    EXPECT_EQ(masked.find(shown), std::string::npos) << masked;
    EXPECT_NE(masked.find(key), std::string::npos) << masked;
    for (const auto& k : {priv, psk, hpk}) {
      EXPECT_EQ(raw.find(k), std::string::npos) << raw;
    }
  }
}

TEST(AWGMaskTest, MaskedTexts) {
  EXPECT_EQ(awgMaskObfuscation("awg jmin=50 is greater than jmax=40"),
            "awg jmin=*** is greater than jmax=***");
  EXPECT_EQ(awgMaskObfuscation("awg jc=\"x \\\" y\" is not an integer"),
            "awg jc=*** is not an integer");
  EXPECT_EQ(awgMaskObfuscation("awg mtu=67 is out of range; xjc=5"),
            "awg mtu=67 is out of range; xjc=5");
  EXPECT_EQ(awgMaskObfuscation("awg i2: <r -5> has a negative length"),
            "awg i2: <***> has a negative length");
}

}  // namespace
}  // namespace config::awg
