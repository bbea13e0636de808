#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "awg_test_support.h"
#include "core/config/awg/conf_text.h"
#include "core/config/awg/uapi.h"

namespace config::awg {
namespace {

using namespace config::awg::testing;

TEST(AWGSourceTest, ConfigTextOrTheMapsOwnDeviceKeys) {
  struct Case {
    const char* name;
    std::string yaml;  // the transport map
    std::string json;  // what awgConfigToJSON gives
  } cases[] = {
      {"own keys, transport keys left out",
       "{$type: awg, blockUDP: true, exitIP: x, privateKey: k, jc: 3, peers: [{endpoint: "
       "'h:1'}]}",
       R"({"privateKey":"k","jc":3,"peers":[{"endpoint":"h:1"}]})"},
      {"unknown keys are not copied", "{privateKey: k, listenPort: 5}", R"({"privateKey":"k"})"},
      {"JSON text is taken as it is", "{config: '  {\"jc\": 1}  ', jc: 7}", R"({"jc": 1})"},
      {"YAML text is encoded as JSON", "{config: \"jc: 2\\nh1: '5'\"}", R"({"jc":2,"h1":"5"})"},
      {"an empty config text falls back to the map", "{config: '  ', jc: 4}", R"({"jc":4})"},
  };
  for (const auto& c : cases) {
    auto out = awgConfigToJSON(yamlNode(c.yaml));
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(Json::parse(*out), Json::parse(c.json)) << c.name;
  }
  auto bad = awgConfigToJSON(yamlNode("{config: \"a: [1\"}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("parse awg YAML string: ", 0), 0u) << bad.error().text();
}

TEST(AWGParseTest, AliasesReachTheirFieldsAtEveryLevelButUnderUAPI) {
  Json doc = {{"private_key", kPriv},
              {"address", {"10.8.0.2"}},
              {"header_protection_key", kHpk},
              {"s1", 12},
              {"s2", 12},
              {"s3", 12},
              {"s4", 12},
              {"random_trailers", true},
              {"rekey_timeout", "5"},
              {"uapi", {{"private_key", "kept"}}},
              {"peers",
               {{{"public_key", kPub},
                 {"preshared_key", kPsk},
                 {"endpoint", "198.51.100.7:51820"},
                 {"allowed_ips", {"10.0.0.0/8"}},
                 {"persistent_keepalive_interval", 25},
                 {"uapi", {{"preshared_key", "x"}}}}}}};
  auto cfg = parseAWGConfigJSON(doc.dump());
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->PrivateKey, kPriv);
  EXPECT_EQ(cfg->HeaderProtectionKey, kHpk);
  EXPECT_EQ(cfg->RandomTrailers, true);
  EXPECT_EQ(cfg->RekeyTimeout, "5");
  EXPECT_EQ(cfg->UAPI.count("private_key"), 1u);
  ASSERT_EQ(cfg->Peers.size(), 1u);
  const auto& p = cfg->Peers[0];
  EXPECT_EQ(p.PublicKey, kPub);
  EXPECT_EQ(p.PresharedKey, kPsk);
  EXPECT_EQ(p.AllowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(p.PersistentKeepalive, "25");
  EXPECT_EQ(p.UAPI.count("preshared_key"), 1u);

  // "persistent_keepalive" is the other spelling; the canonical key wins over an alias.
  auto other = parsePatched({{"peers",
                              {{{"publicKey", kPub},
                                {"endpoint", "198.51.100.7:51820"},
                                {"persistent_keepalive", "15"}}}},
                             {"privateKey", kPriv},
                             {"private_key", "ignored"}});
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(other->Peers[0].PersistentKeepalive, "15");
}

TEST(AWGParseTest, ScalarCoercion) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    Json patch;
    std::optional<std::int64_t> jc;
    std::string error;
  } cases[] = {
      {"empty text removes the key", {{"jc", " "}}, std::nullopt, ""},
      {"decimal text", {{"jc", "5"}, {"jmin", "1"}, {"jmax", "2"}}, 5, ""},
      {"signed text", {{"jc", "+0"}}, 0, ""},
      {"other text", {{"jc", "x"}}, std::nullopt, "awg jc=\"x\" is not an integer"},
      {"fraction text", {{"jc", "1.5"}}, std::nullopt, "awg jc=\"1.5\" is not an integer"},
      {"2^64 clamps to the largest value",
       {{"jc", Json::parse("18446744073709551615")}},
       kMax,
       "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {"1e30 clamps too",
       {{"jc", 1e30}},
       kMax,
       "awg jc=9223372036854775807 is out of range (0-4294967295)"},
      {"-1e30 clamps to the smallest",
       {{"jc", -1e30}},
       kMin,
       "awg jc=-9223372036854775808 is out of range (0-4294967295)"},
      {"a fractional number is no integer",
       {{"jc", 1.5}},
       std::nullopt,
       "invalid awg config: cannot read a fractional number into \"jc\" (integer)"},
      {"a whole float is an integer", {{"jc", 0.0}}, 0, ""},
      {"mtu text", {{"mtu", "1400"}}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto cfg = parsePatched(c.patch);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().text();
      EXPECT_EQ(cfg->Jc, c.jc) << c.name;
    } else {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_EQ(cfg.error().text(), c.error) << c.name;
    }
  }
  EXPECT_EQ(parsePatched({{"mtu", "1400"}})->MTU, 1400);

  struct BoolCase {
    Json v;
    std::optional<bool> want;
    bool ok;
  } bools[] = {{"true", true, true},         {" TRUE ", true, true}, {"1", true, true},
               {"false", false, true},       {"0", false, true},     {"", std::nullopt, true},
               {"yes", std::nullopt, false}, {true, true, true}};
  for (const auto& b : bools) {
    auto cfg = parsePatched({{"disableCookies", b.v}});
    ASSERT_EQ(static_cast<bool>(cfg), b.ok) << b.v.dump();
    if (b.ok) {
      EXPECT_EQ(cfg->DisableCookies, b.want) << b.v.dump();
    } else {
      EXPECT_EQ(cfg.error().text(), "awg disableCookies=\"" + b.v.get<std::string>() +
                                        "\" is not a boolean (true/false)");
    }
  }
}

TEST(AWGParseTest, FlexibleTextsTakeNumbersAsTheirLiteral) {
  auto cfg = parsePatched(
      {{"h1", 1234567890},
       {"h2", "100-200"},
       {"h3", nullptr},
       {"keepaliveTimeout", 30},
       {"peers",
        {{{"publicKey", kPub}, {"endpoint", "198.51.100.7:51820"}, {"persistentKeepalive", 25}}}}});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->H1, "1234567890");
  EXPECT_EQ(cfg->H2, "100-200");
  EXPECT_EQ(cfg->H3, "");
  EXPECT_EQ(cfg->KeepaliveTimeout, "30");
  EXPECT_EQ(cfg->Peers[0].PersistentKeepalive, "25");
}

TEST(AWGParseTest, DecodeFailuresNameTheKeyNeverTheValue) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[1]", "awg config is not a JSON object: found an array"},
      {std::string("{\"privateKey\":\"") + kPriv,
       "awg config is not a JSON object: syntax error at byte 60"},
      {"{\"mtu\":1e999}", "awg config is not a JSON object: a number is out of range"},
      {std::string(100, '['), "awg config is not a JSON object: nested deeper than 64 levels"},
      {"{\"privateKey\":5}", "invalid awg config: cannot read a number into \"privateKey\" (text)"},
      {"{\"peers\":{}}", "invalid awg config: cannot read an object into \"peers\" (list of maps)"},
      {"{\"peers\":[{\"allowedIps\":[1]}]}",
       "invalid awg config: peers[0]: cannot read a number into \"allowedIps\" (list of texts)"},
  };
  for (const auto& c : cases) {
    auto cfg = parseAWGConfigJSON(c.json);
    ASSERT_FALSE(cfg) << c.json;
    EXPECT_EQ(cfg.error().text(), c.error);
    EXPECT_EQ(cfg.error().text().find(kPriv), std::string::npos);
  }
}

TEST(AWGParseTest, AddressGivenAsOneTextIsACommaList) {
  auto cfg = parsePatched({{"address", "10.8.0.2/32, fd00::2/128"}, {"dns", "1.1.1.1"}});
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Address, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128"}));
  EXPECT_EQ(cfg->DNS, std::vector<std::string>{"1.1.1.1"});
}

TEST(AWGUnknownKeysTest, SortedWithPeerKeysIndexed) {
  auto own = awgUnknownKeys(yamlNode(
      "{$type: awg, $comment: c, blockQUIC: true, EXITIP: x, listenPort: 1, zeta: 2, jc: 1, "
      "private_key: k, peers: [{publicKey: p, fwmark: 3}, {endpoint: e, public_key: q, x: 1}]}"));
  EXPECT_EQ(own, (std::vector<std::string>{"listenPort", "peers[0].fwmark", "peers[1].x", "zeta"}));
  auto text = awgUnknownKeys(
      yamlNode("{config: '{\"jc\":1,\"Table\":\"off\",\"peers\":[{\"Foo\":1}]}', other: 1}"));
  EXPECT_EQ(text, (std::vector<std::string>{"Table", "peers[0].Foo"}));
}

TEST(AWGFirstHopTest, EndpointOfAnAWGMapOnly) {
  auto hop = AWGFirstHopForParse(yamlNode(std::string("{$type: awg, privateKey: '") + kPriv +
                                          "', address: [10.0.0.2], peers: [{publicKey: '" + kPub +
                                          "', endpoint: ' vpn.example.org:443 '}]}"));
  ASSERT_TRUE(hop) << hop.error().text();
  EXPECT_TRUE(hop->isAWG);
  EXPECT_EQ(hop->endpoint, "vpn.example.org:443");

  auto other = AWGFirstHopForParse(yamlNode("{$type: xray, config: '{}'}"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->isAWG);

  auto bad = AWGFirstHopForParse(yamlNode(std::string("{$type: awg, privateKey: '") + kPriv +
                                          "', address: [10.0.0.2], jc: 300, jmin: 1, jmax: 2, "
                                          "peers: [{publicKey: '" +
                                          kPub + "', endpoint: 'h:1'}]}"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("awg jc=*** is more than 128", 0), 0u) << bad.error().text();
}

TEST(AWGConfTextTest, WgQuickTextBecomesTheFormsKeys) {
  const std::string conf = std::string(R"(
# exported by a client
[Interface]
PrivateKey = )") + kPriv + R"(
Address = 10.8.0.2/32, fd00::2/128
Address = 10.9.0.2/32
DNS = 1.1.1.1
MTU = 1380
ListenPort = 51820
PostUp = iptables -A FORWARD   # never run
Jc = 4
Jmin = 40
Jmax = 70
S1 = 15
S2 = 18
H1 = 1234567
I1 = <b 0x0102><r 16><t>

[Peer]
PublicKey = )" + kPub + R"(
PresharedKey = )" + kPsk + R"(
AllowedIPs = 0.0.0.0/0
AllowedIPs = ::/0
Endpoint = [2001:db8::1]:51820
PersistentKeepalive = 25
)";
  ASSERT_TRUE(awgLooksLikeConfText(conf));
  auto node = yamlNode("{}");
  configyaml::ConfigNode::Map m{{"config", configyaml::ConfigNode::text(conf)}};
  auto transport = configyaml::ConfigNode::map(m);
  auto cfg = parseAWGConfig(transport);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Address, (std::vector<std::string>{"10.8.0.2/32", "fd00::2/128", "10.9.0.2/32"}));
  EXPECT_EQ(cfg->DNS, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(cfg->MTU, 1380);
  EXPECT_EQ(cfg->Jc, 4);
  EXPECT_EQ(cfg->Jmax, 70);
  EXPECT_EQ(cfg->S2, 18);
  EXPECT_EQ(cfg->H1, "1234567");
  EXPECT_EQ(cfg->I1, "<b 0x0102><r 16><t>");
  ASSERT_EQ(cfg->Peers.size(), 1u);
  EXPECT_EQ(cfg->Peers[0].PresharedKey, kPsk);
  EXPECT_EQ(cfg->Peers[0].AllowedIPs, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_EQ(cfg->Peers[0].Endpoint, "[2001:db8::1]:51820");
  EXPECT_EQ(cfg->Peers[0].PersistentKeepalive, "25");
  EXPECT_EQ(awgUnknownKeys(transport), (std::vector<std::string>{"ListenPort", "PostUp"}));

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"[Interface]\nPrivateKey\n", "line 2 is not a \"Key = Value\" line"},
      {"[Peer]\n[Route]\n", "line 2: unknown section (only [Interface] and [Peer])"},
      {"[Interface]\n = x\n", "line 2 has no key"},
  };
  for (const auto& b : bad) {
    auto r = awgConfTextToJSON(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().text(), b.error);
  }
  // Bytes that are not UTF-8 become U+FFFD instead of failing the text or the process.
  configyaml::ConfigNode::Map odd{
      {"config",
       configyaml::ConfigNode::text("[Interface]\nPrivateKey = " + std::string(kPriv) +
                                    "\nAddress = 10.0.0.2\nH1 = \xb5\n[Peer]\nPublicKey = " + kPub +
                                    "\nEndpoint = h:1\n")}};
  auto oddCfg = parseAWGConfig(configyaml::ConfigNode::map(odd));
  ASSERT_TRUE(oddCfg) << oddCfg.error().text();
  EXPECT_EQ(oddCfg->H1, "\xef\xbf\xbd");
  EXPECT_FALSE(awgLooksLikeConfText("# just a comment\njc: 1\n"));
  EXPECT_TRUE(awgLooksLikeConfText("\n ; note\n  [peer]\n"));
}

}  // namespace
}  // namespace config::awg
