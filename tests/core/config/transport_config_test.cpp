#include <gtest/gtest.h>

#include "core/config/provider.h"
#include "core/config/shadowsocks_config.h"

namespace config {
namespace {

using configyaml::ParseConfigYAML;

TEST(ShadowsocksConfigTest, AccessKeyAndMapForms) {
  struct Case {
    std::string yaml;
    std::string endpoint, cipher, secret, prefix, error;
  };
  for (const auto& c : std::vector<Case>{
           // SIP002, base64url user info, prefix and display name.
           {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyM3Q@example.com:8388/?prefix=%16%03%01#name",
            "example.com:8388", "chacha20-ietf-poly1305", "s3cr3t", "\x16\x03\x01", ""},
           // SIP002 with a plain cipher and password.
           {"ss://aes-128-gcm:pa%3Ass@[2001:db8::1]:443", "[2001:db8::1]:443", "aes-128-gcm",
            "pa:ss", "", ""},
           {"ss://aes-128-gcm@h:1", "", "", "", "", "invalid cipher info: no secret"},
           // Legacy all-base64 form; the password holds an "@", so the split is at the last one.
           {"ss://YWVzLTI1Ni1nY206cEBzc0AxOTIuMC4yLjE6ODM4OA#x", "192.0.2.1:8388", "aes-256-gcm",
            "p@ss", "", ""},
           {"ss://", "", "", "", "", "host not specified"},
           // Neither form: the reason never carries the key text (its base64 may hold a password).
           {"ss://c2VjcmV0LXBhc3N3b3Jk!", "", "", "", "", "invalid cipher info: no ':' separator"},
           {"{endpoint: h:1, cipher: aes-128-gcm, secret: s, $note: ignored}", "h:1", "aes-128-gcm",
            "s", "", ""},
           {"{server: '::1', server_port: 8388, method: aes-128-gcm, password: s}", "[::1]:8388",
            "aes-128-gcm", "s", "", ""},
           {"{cipher: aes-128-gcm}", "", "", "", "", "shadowsocks config missing endpoint"},
           {"[1, 2]", "", "", "", "", "invalid shadowsocks config type []interface {}"},
           {"", "", "", "", "", "invalid shadowsocks config type <nil>"},
       }) {
    auto node = ParseConfigYAML(c.yaml);
    ASSERT_TRUE(node) << c.yaml;
    auto r = parseShadowsocksConfig(*node);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().text(), c.error) << c.yaml;
      continue;
    }
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().text();
    EXPECT_EQ(*r->endpoint.asText(), c.endpoint) << c.yaml;
    EXPECT_EQ(r->cipher, c.cipher) << c.yaml;
    EXPECT_EQ(r->secret, c.secret) << c.yaml;
    EXPECT_EQ(r->prefix, c.prefix) << c.yaml;
  }
}

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<TransportProvider> provider = NewSystemTransportProvider();
  util::Result<TransportPairRef> parse(const std::string& yaml) {
    auto node = ParseConfigYAML(yaml);
    EXPECT_TRUE(node) << yaml;
    return provider->Parse(util::Context::background(), *node);
  }
};

TEST_F(ProviderTest, FormsAndTheirErrors) {
  struct Case {
    std::string yaml;
    std::string error;     // empty: must parse
    std::string firstHop;  // of the stream side
    bool tunneled = true;
  };
  for (const auto& c : std::vector<Case>{
           {"ss://YWVzLTEyOC1nY206cw@192.0.2.1:8388", "", "192.0.2.1:8388"},
           {"{$type: first-supported, options: [{$type: singbox}, 'ss://aes-128-gcm:s@h:1']}", "",
            "h:1"},
           {"{$type: first-supported, options: ['ss://rc4-md5:s@h:1', 'ss://aes-128-gcm:s@h:1']}",
            R"(parser "first-supported" failed: invalid cipher: )", ""},
           {"{endpoint: h:1, cipher: aes-128-gcm, secret: ''}", "secret must not be empty", ""},
           {"{endpoint: h:1, cipher: '', secret: s}", "cipher must not be empty", ""},
           {"{endpoint: h:0, cipher: aes-128-gcm, secret: s}",
            "failed to create StreamEndpoint: port must not be zero", ""},
           {"{endpoint: ':1', cipher: aes-128-gcm, secret: s}",
            "failed to create StreamEndpoint: host must not be empty", ""},
           {"{endpoint: h:1, cipher: aes-128-gcm, secret: s, prefix: \"\\u0100\"}",
            "invalid prefix: character out of range: 256", ""},
           // A prefix that fills the salt would make every salt, and so key and nonces, repeat.
           {"{endpoint: h:1, cipher: aes-128-gcm, secret: s, prefix: '0123456789abcdef'}",
            "failed to create StreamDialer: salt prefix of 16 bytes leaves no random bytes in a "
            "salt of 16 bytes",
            ""},
           {"{$type: tcpudp, tcp: 'ss://aes-256-gcm:s@h:1', udp: {$type: shadowsocks, endpoint: "
            "'h:1', cipher: aes-128-gcm, secret: s, prefix: '0123456789abcdefXYZ'}}",
            R"(parser "tcpudp" failed: failed to parse PacketListener: )"
            R"(parser "shadowsocks" failed: failed to create PacketListener: salt prefix of 19 )",
            ""},
           {"{endpoint: h:1, cipher: aes-256-gcm, secret: s, prefix: '0123456789abcdef'}", "",
            "h:1"},
           {"{endpoint: {$type: dial, address: 'h:2'}, cipher: aes-128-gcm, secret: s}", "", "h:2"},
           // A websocket over https without a port rides on a dial to port 443.
           {"{endpoint: {$type: websocket, url: 'https://ws.example/path'}, cipher: aes-128-gcm, "
            "secret: s}",
            "", "ws.example:443"},
           {"{endpoint: {$type: websocket, url: 'ws://[2001:db8::2]/p'}, cipher: aes-128-gcm, "
            "secret: s}",
            "", "[2001:db8::2]:80"},
           {"{$type: tcpudp}", "", "", false},
           {"{$type: tcpudp, tcp: 'ss://aes-128-gcm:s@h:3', udp: {$type: shadowsocks, endpoint: "
            "'h:3', "
            "cipher: aes-128-gcm, secret: s}}",
            "", "h:3"},
           {"{$type: tcpudp, tcp: [1]}",
            R"(parser "tcpudp" failed: failed to parse StreamDialer: parser not specified)", ""},
           {"{$type: singbox}",
            R"(parser "singbox" for type TransportPair is not available: unsupported operation)",
            ""},
           {"{$type: xray}",
            R"(parser "xray" failed: invalid xray config: xray config has no outbounds)", ""},
       }) {
    auto r = parse(c.yaml);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.yaml << " -> " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.yaml << ": " << r.error().text();
    EXPECT_EQ((*r)->streamDialer.info.firstHop, c.firstHop) << c.yaml;
    EXPECT_EQ((*r)->streamDialer.info.connType == ConnType::kTunneled, c.tunneled) << c.yaml;
  }
}

TEST(ShadowsocksConfigTest, LegacyErrorsNameNoSecret) {
  auto r = parseShadowsocksLegacyBase64URL("ss://c2VjcmV0LXBhc3N3b3Jk!@h:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("c2VjcmV0"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().rfind("failed to decode host string [ss://…#", 0), 0u)
      << r.error().text();
}

TEST_F(ProviderTest, UnknownKeysFailAndDollarKeysDoNot) {
  EXPECT_TRUE(parse("{endpoint: h:1, cipher: aes-128-gcm, secret: s, $comment: x}"));
  auto r = parse("{endpoint: h:1, cipher: aes-128-gcm, secret: s, comment: x}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(error decoding YAML: unknown field "comment")");
}

}  // namespace
}  // namespace config
