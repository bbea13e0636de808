#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "awg_test_support.h"
#include "core/config/awg/uapi.h"

namespace config::awg {
namespace {

using namespace config::awg::testing;

TEST(AWGIPCTest, GoldenTextWithEveryFieldInItsOrder) {
  Json doc = {{"privateKey", kPriv},
              {"address", {"10.8.0.2/32"}},
              {"jc", 4},
              {"jmin", 40},
              {"jmax", 70},
              {"s1", 15},
              {"s2", 18},
              {"s3", 20},
              {"s4", 23},
              {"h1", " 1234567 "},
              {"h2", 2345678},
              {"h3", "100-200"},
              {"h4", "4000000000"},
              {"i1", "<b 0x0102><r 8>"},
              {"i5", "<t>"},
              {"headerProtectionKey", kHpk},
              {"contentPaddingAddition", 16},
              {"rekeyAfterTime", "120"},
              {"rekeyTimeout", "5"},
              {"rejectAfterTime", "180"},
              {"keepaliveTimeout", "10"},
              {"maxHandshakeAttempts", "20"},
              {"randomTrailers", "1"},
              {"disableCookies", false},
              {"peers",
               {{{"publicKey", kPub},
                 {"presharedKey", kPsk},
                 {"endpoint", "vpn.example.org:51820"},
                 {"allowedIps", {" 10.0.0.0/8", "fd00::/8 "}},
                 {"persistentKeepalive", 25}}}}};
  auto cfg = parseAWGConfigJSON(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string want = std::string("private_key=") + kPrivHex +
                           "\n"
                           "jc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=23\n"
                           "h1=1234567\nh2=2345678\nh3=100-200\nh4=4000000000\n"
                           "i1=<b 0x0102><r 8>\ni5=<t>\n"
                           "header_protection_key=" +
                           kHpkHex +
                           "\n"
                           "content_padding_addition=16\nrekey_after_time=120\nrekey_timeout=5\n"
                           "reject_after_time=180\nkeepalive_timeout=10\n"
                           "max_handshake_attempts=20\n"
                           "random_trailers=true\ndisable_cookies=false\n"
                           "public_key=" +
                           kPubHex + "\npreshared_key=" + kPskHex +
                           "\n"
                           "endpoint=vpn.example.org:51820\n"
                           "allowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n"
                           "persistent_keepalive_interval=25\n";
  auto text = awgIPC(*cfg);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, want);

  // The resolved endpoint replaces the configured one.
  auto resolved = awgIPC(*cfg, "203.0.113.9:51820");
  ASSERT_TRUE(resolved);
  EXPECT_NE(resolved->find("\nendpoint=203.0.113.9:51820\n"), std::string::npos);
  EXPECT_EQ(resolved->find("vpn.example.org"), std::string::npos);
}

TEST(AWGIPCTest, PlainPeerWithoutAllowedIPsRoutesEverything) {
  auto cfg = parsePatched(Json::object());
  ASSERT_TRUE(cfg) << cfg.error().text();
  auto text = awgIPC(*cfg);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::string("private_key=") + kPrivHex + "\npublic_key=" + kPubHex +
                       "\nendpoint=198.51.100.7:51820\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n");
}

TEST(AWGPassThroughTest, TypedKeysAreShadowedOthersGoVerbatimSorted) {
  Json doc = baseConfig();
  doc["uapi"] = {{"jc", 9},       {"listen_port", 1}, {"zz_flag", true},
                 {"ratio", 0.25}, {"count", 3},       {"name", " x "}};
  doc["peers"][0]["uapi"] = {{"endpoint", "1.2.3.4:5"}, {"extra", 1.0}};
  auto cfg = parseAWGConfigJSON(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(awgExtraUAPI(*cfg), std::string("count=3\nname=x\nratio=0.25\nzz_flag=true\n") +
                                    "public_key=" + kPubHex + "\nupdate_only=true\nextra=1\n");
  EXPECT_EQ(awgShadowedUAPIKeys(*cfg),
            (std::vector<std::string>{"uapi.jc", "uapi.listen_port", "peers[0].uapi.endpoint"}));

  std::vector<std::string> logged, applied;
  auto accept = [&](std::string_view t) -> util::Result<void> {
    applied.emplace_back(t);
    return {};
  };
  awgApplyExtraUAPI(accept, *cfg, [&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0], awgExtraUAPI(*cfg));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[awg] passthrough `uapi` keys IGNORED (a typed config field owns them; "
                        "set that field instead): uapi.jc, uapi.listen_port, "
                        "peers[0].uapi.endpoint",
                        "[awg] passthrough `uapi`: 5 key(s) applied verbatim"}));

  logged.clear();
  auto refuse = [](std::string_view) -> util::Result<void> {
    return util::fail("invalid UAPI key");
  };
  awgApplyExtraUAPI(refuse, *cfg, [&](std::string_view l) { logged.emplace_back(l); });
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1],
            "[awg] passthrough `uapi` REJECTED by the core (invalid UAPI key) — the tunnel is up "
            "WITHOUT those keys; check the parameter name against this client's amneziawg "
            "version");
}

TEST(AWGPassThroughTest, NothingToApplyCallsNothing) {
  Json doc = baseConfig();
  doc["uapi"] = {{"fwmark", 5}};
  auto cfg = parseAWGConfigJSON(doc.dump());
  ASSERT_TRUE(cfg);
  int calls = 0;
  std::vector<std::string> logged;
  awgApplyExtraUAPI(
      [&](std::string_view) -> util::Result<void> {
        ++calls;
        return {};
      },
      *cfg, [&](std::string_view l) { logged.emplace_back(l); });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(logged.size(), 1u);
}

TEST(AWGKeyHexTest, Base64AndHexGiveTheSameLowerHex) {
  EXPECT_EQ(*awgKeyHex(kPriv), kPrivHex);
  std::string upper = kPrivHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(*awgKeyHex(upper), kPrivHex);
  EXPECT_EQ(*awgKeyHex(std::string(" ") + kPriv + "\n"), kPrivHex);
  for (std::string bad : {std::string(kPriv).substr(0, 43), std::string(kPrivHex) + "0",
                          std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"),
                          std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=")}) {
    EXPECT_FALSE(awgKeyHex(bad)) << bad;
  }
}

}  // namespace
}  // namespace config::awg
