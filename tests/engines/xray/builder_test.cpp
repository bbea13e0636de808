// The per-outbound builder: what it refuses (features this build does not speak, served settings
// that would reach local resources) and that building opens no socket and resolves no name.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engines/xray/builder.h"
#include "engines/xray/errors.h"
#include "engines/xray/instance.h"
#include "test_support.h"

namespace engines::xray {
namespace {

// Counts lookups; a build must make none.
class CountingResolver final : public net::Resolver {
 public:
  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(util::Context,
                                                                          std::string) override {
    ++calls;
    co_return util::fail("no lookups here");
  }
  std::atomic<int> calls{0};
};

class XrayBuilderTest : public ::testing::Test {
 protected:
  InstanceOptions options(bool allowLocal = false) {
    InstanceOptions o;
    o.env = net::Env{io_.get_executor(), &clock_, &protector_, resolver_};
    o.allowLocalServers = allowLocal;
    o.systemDialer = dialer_;
    return o;
  }
  util::Result<void> buildOne(const std::string& outboundJson, bool allowLocal = false) {
    auto parsed = Json::parse(outboundJson);
    return engine_.TestBuildOutbound(parsed, options(allowLocal));
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  std::shared_ptr<CountingResolver> resolver_ = std::make_shared<CountingResolver>();
  std::shared_ptr<ProtectedSystemDialer> dialer_ = std::make_shared<ProtectedSystemDialer>(
      net::Env{io_.get_executor(), &clock_, &protector_, resolver_});
  XrayEngine engine_;
};

constexpr const char* kVlessServer =
    R"("settings":{"vnext":[{"address":"proxy.example","port":443,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}]}]})";

std::string vless(const std::string& stream, const std::string& user = "") {
  std::string settings = kVlessServer;
  if (!user.empty()) {
    settings =
        R"("settings":{"vnext":[{"address":"proxy.example","port":443,"users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b",)" +
        user + "}]}]}";
  }
  return R"({"tag":"t","protocol":"vless",)" + settings + R"(,"streamSettings":)" + stream + "}";
}

TEST_F(XrayBuilderTest, WhatThisBuildDoesNotSpeakIsRefusedByName) {
  struct Case {
    std::string outbound;
    std::string feature;
  } cases[] = {
      {vless(R"({"security":"reality","realitySettings":{"publicKey":"x"}})"), "REALITY"},
      {vless("{}", R"("flow":"xtls-rprx-vision")"), "flow xtls-rprx-vision"},
      {vless("{}", R"("flow":"xtls-rprx-vision-udp443")"), "flow xtls-rprx-vision"},
      {vless(R"({"network":"xhttp"})"), "XHTTP"},
      {vless(R"({"network":"splithttp"})"), "XHTTP"},
      {vless(R"({"network":"grpc"})"), "gRPC"},
      {vless(R"({"network":"httpupgrade"})"), "httpupgrade"},
      {vless(R"({"network":"kcp"})"), "mKCP"},
      {vless(R"({"network":"quic"})"), "QUIC"},
      {vless(R"({"network":"domainsocket","dsSettings":{"path":"/run/x.sock"}})"), "domainsocket"},
      {vless(R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})"),
       "the TCP http header"},
      {vless(R"({"security":"tls","tlsSettings":{"echConfigList":"AEX+DQ"}})"), "ECH"},
      {vless(R"({"finalmask":{"udp":[{"type":"salamander"}]}})"), "finalmask"},
      {R"({"tag":"t","protocol":"shadowsocks","settings":{"servers":[{"address":"p.example","port":8388,"method":"2022-blake3-aes-128-gcm","password":"x"}]}})",
       "Shadowsocks 2022 ciphers"},
      {R"({"tag":"t","protocol":"wireguard","settings":{"secretKey":"x"}})",
       "the wireguard protocol"},
      {R"({"tag":"t","protocol":"hysteria","settings":{"address":"p.example","port":443}})",
       "hysteria"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    auto r = buildOne(c.outbound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to build outbound config with tag t: xray-schema engine: " +
                                    c.feature + " is not supported by this build");
    EXPECT_EQ(kindOf(r.error()), ErrorKind::kUnsupported);
    EXPECT_TRUE(r.error().hasFlag(util::ErrorFlag::kUnsupported));
  }
}

TEST_F(XrayBuilderTest, ServedSettingsThatReachLocalResourcesAreRefused) {
  struct Case {
    std::string outbound;
    bool allowLocal;
    const char* textPart;  // empty: builds
  } cases[] = {
      {vless(
           R"({"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"/etc/ssl/private/k.pem"}]}})"),
       false, "certificate and key files in tlsSettings are refused"},
      {vless(R"({"security":"tls","tlsSettings":{"certificates":[{"keyFile":"/root/key"}]}})"),
       false, "certificate and key files in tlsSettings are refused"},
      {vless(
           R"({"security":"tls","tlsSettings":{"certificates":[{"usage":"verify","certificate":["-----BEGIN CERTIFICATE-----","MIIB","-----END CERTIFICATE-----"]}]}})"),
       false, ""},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]}})",
       false, "a server on loopback or link-local is refused"},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"::1","port":1080}]}})",
       false, "a server on loopback or link-local is refused"},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"169.254.169.254","port":80}]}})",
       false, "a server on loopback or link-local is refused"},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"fe80::1","port":80}]}})",
       false, "a server on loopback or link-local is refused"},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"localhost","port":80}]}})",
       false, "a server on loopback or link-local is refused"},
      {R"({"tag":"t","protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1080}]}})",
       true, ""},
      {R"({"tag":"t","protocol":"freedom","settings":{"redirect":"127.0.0.1:22"}})", false,
       "a freedom redirect to loopback or link-local is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outbound);
    auto r = buildOne(c.outbound, c.allowLocal);
    if (std::string(c.textPart).empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(c.textPart), std::string::npos) << r.error().text();
    // The refusal names the outbound, never the address it refused.
    EXPECT_EQ(r.error().text().find("169.254"), std::string::npos);
    EXPECT_EQ(r.error().text().find("/etc/ssl"), std::string::npos);
  }
}

TEST_F(XrayBuilderTest, ABuildOfEveryKindOpensNoSocketAndResolvesNoName) {
  auto config = R"({"outbounds":[
    {"tag":"vless-ws-tls","protocol":"vless",)" +
                std::string(kVlessServer) + R"(,
     "streamSettings":{"network":"ws","security":"tls","wsSettings":{"path":"/ws","headers":{"Host":"cdn.example"}},
       "tlsSettings":{"serverName":"sni.example","alpn":["http/1.1"]}},"mux":{"enabled":true,"concurrency":4}},
    {"tag":"vmess-h2","protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":443,
       "users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","security":"auto"}]}]},
     "streamSettings":{"network":"h2","security":"tls","httpSettings":{"path":"/h2","host":["a.example"]}}},
    {"tag":"trojan","protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"pw"}]},
     "streamSettings":{"security":"tls"}},
    {"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388,
       "method":"chacha20-ietf-poly1305","password":"pw"}]}},
    {"tag":"ss-x","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8389,
       "method":"xchacha20-poly1305","password":"pw"}]}},
    {"tag":"socks","protocol":"socks","settings":{"servers":[{"address":"10.1.1.1","port":1080,
       "users":[{"user":"u","pass":"p"}]}]},"proxySettings":{"tag":"ss"}},
    {"tag":"http","protocol":"http","settings":{"servers":[{"address":"h.example","port":3128}]}},
    {"tag":"direct","protocol":"freedom","settings":{"domainStrategy":"UseIPv4"}},
    {"tag":"hole","protocol":"blackhole"},
    {"tag":"dns-out","protocol":"dns"},
    {"tag":"loop","protocol":"loopback"}]})";
  auto inst = engine_.CreateInstance(config, options());
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_EQ((*inst)->HandlerTags().size(), 11u);
  EXPECT_EQ(dialer_->socketRequests(), 0u);
  EXPECT_EQ(resolver_->calls.load(), 0);
  (*inst)->Close();
  io_.run();
  EXPECT_EQ(dialer_->socketRequests(), 0u);
}

TEST_F(XrayBuilderTest, OneBadOutboundFailsTheWholeConfigurationWithItsTag) {
  auto config = R"({"outbounds":[{"tag":"ok","protocol":"freedom"},
    {"tag":"bad","protocol":"vless",)" +
                std::string(kVlessServer) + R"(,"streamSettings":{"network":"grpc"}}]})";
  auto inst = engine_.CreateInstance(config, options());
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(),
            "failed to build outbound config with tag bad: xray-schema engine: gRPC is not "
            "supported by this build");
}

}  // namespace
}  // namespace engines::xray
