// Shadowsocks inside a websocket, configured through the typed transport document, against v2ray's
// Shadowsocks inbound over websocket on loopback: plain ws, and wss with a test CA (verification
// on, the CA trusted through SSL_CERT_FILE as a system's roots would be).
//
// (ss-server behind ss-v2ray-plugin is no peer for this form: the plugin's server end expects
// every websocket to carry v2ray's multiplexing frames, not a bare Shadowsocks stream.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/vorlane/client.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"
#include "test_support.h"

namespace proto::websocket {
namespace {

using testing_support::NginxServer;
using testing_support::TempDir;
using testing_support::V2rayWebsocketServer;

constexpr char kPassword[] = "websocket-test-password";
constexpr char kCipher[] = "aes-256-gcm";

// Sets an environment variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class SsOverWebsocketTest : public ::testing::Test {
 protected:
  SsOverWebsocketTest()
      : page_("<html><body>hello over a websocket</body></html>\n"),
        big_(testing_support::pseudoRandomText(2 * 1024 * 1024 + 99)),
        nginx_({{"index.html", page_}, {"big.bin", big_}}) {}

  // The client for a websocket endpoint document `{$type: websocket, ...}`.
  vorlane::NewClientResult client(const std::string& endpoint) {
    return vorlane::ClientConfig{}.New("", "transport: {endpoint: " + endpoint + ", cipher: " +
                                               kCipher + ", secret: " + kPassword + "}");
  }

  void expectPagesThrough(vorlane::Client& c) {
    auto page = testing_support::httpGetThrough(io_, c, nginx_.addr(), "/index.html");
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->head.status, 200u);
    EXPECT_EQ(page->body, page_);
    auto big = testing_support::httpGetThrough(io_, c, nginx_.addr(), "/big.bin");
    ASSERT_TRUE(big) << big.error().text();
    ASSERT_EQ(big->body.size(), big_.size());
    EXPECT_EQ(testing_support::sha256Hex(big->body), testing_support::sha256Hex(big_));
  }

  boost::asio::io_context io_;
  std::string page_, big_;
  NginxServer nginx_;
};

TEST_F(SsOverWebsocketTest, PlainWebsocket) {
  V2rayWebsocketServer server({.cipher = kCipher, .password = kPassword, .path = "/x"});
  auto built = client("{$type: websocket, url: 'ws://" + server.addr() + "/x'}");
  ASSERT_NE(built.Client, nullptr) << built.Error->Error();
  EXPECT_EQ(built.Client->sd().info.firstHop, server.addr());
  expectPagesThrough(*built.Client);
  EXPECT_TRUE(server.process().waitForOutput("accepted tcp:" + nginx_.addr()))
      << server.process().output();

  // Another path is not the server's websocket: the stream fails instead of hanging.
  auto wrongPath = client("{$type: websocket, url: 'ws://" + server.addr() + "/elsewhere'}");
  ASSERT_NE(wrongPath.Client, nullptr);
  auto r = testing_support::httpGetThrough(io_, *wrongPath.Client, nginx_.addr(), "/index.html");
  EXPECT_FALSE(r);
}

TEST_F(SsOverWebsocketTest, SecureWebsocketWithVerifiedCertificate) {
  testing_support::TestCa ca;
  TempDir dir("vl-wss");
  auto cert = ca.issue("DNS:localhost");
  ScopedEnv roots("SSL_CERT_FILE", dir.file("ca.pem", ca.pem()));
  V2rayWebsocketServer server({.cipher = kCipher,
                               .password = kPassword,
                               .path = "/x",
                               .tls = NginxServer::Tls{cert.certPem, cert.keyPem}});
  std::string port = std::to_string(server.port());

  // The URL names the certificate's host; the endpoint reaches it on IPv4 loopback.
  auto built = client("{$type: websocket, url: 'wss://localhost:" + port + "/x', endpoint: '" +
                      server.addr() + "'}");
  ASSERT_NE(built.Client, nullptr) << built.Error->Error();
  expectPagesThrough(*built.Client);
  EXPECT_TRUE(server.process().waitForOutput("accepted tcp:" + nginx_.addr()))
      << server.process().output();

  // The same server under a name its certificate does not carry is refused.
  auto wrongName = client("{$type: websocket, url: 'wss://127.0.0.1:" + port + "/x'}");
  ASSERT_NE(wrongName.Client, nullptr);
  auto r = testing_support::httpGetThrough(io_, *wrongName.Client, nginx_.addr(), "/index.html");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("tls: "), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace proto::websocket
