// `VpnExtension fetch` as users run it: the built binary against a real ss-server and nginx on
// loopback, both started here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"

namespace host {
namespace {

using testing_support::NginxServer;
using testing_support::SsServer;
using testing_support::TempDir;

constexpr char kPassword[] = "fetch-test-password";

struct Run {
  int status = -1;
  std::string out, err;
  std::chrono::steady_clock::duration took;
};

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the binary with `args`, standard output and error captured apart. `timeout` bounds the run
// from outside, so a hang fails the test instead of holding it.
Run runFetch(const std::vector<std::string>& args, const std::string& env = "") {
  TempDir dir("vl-fetch-run");
  std::string cmd = env + " timeout -k 5 60 " + quote(std::string(VL_BINARY_DIR) + "/VpnExtension");
  for (const auto& a : args) cmd += " " + quote(a);
  auto out = (dir.path() / "out").string(), err = (dir.path() / "err").string();
  cmd += " >" + quote(out) + " 2>" + quote(err);
  Run r;
  auto start = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  r.took = std::chrono::steady_clock::now() - start;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

class FetchTest : public ::testing::Test {
 protected:
  FetchTest()
      : page_("<html><body>through the proxy</body></html>\n"),
        big_(testing_support::pseudoRandomText(3 * 1024 * 1024 + 4321)),
        nginx_({{"index.html", page_}, {"big.bin", big_}}),
        ss_(SsServer::Options{.cipher = "aes-256-gcm", .password = kPassword}) {}

  std::string key(const std::string& password = kPassword) const {
    return "ss://aes-256-gcm:" + password + "@" + ss_.addr();
  }
  std::string url(const std::string& path) const { return "http://" + nginx_.addr() + path; }

  std::string page_, big_;
  NginxServer nginx_;
  SsServer ss_;
};

TEST_F(FetchTest, PrintsThePageForEveryFormOfTransportText) {
  for (const std::string& transport : {
           key(),
           // A typed document, in YAML and in JSON, and a client document with its own key.
           "{endpoint: '" + ss_.addr() + "', cipher: AES-256-GCM, secret: " + kPassword + "}",
           R"({"$type": "tcpudp", "tcp": ")" + key() +
               R"(", "udp": {"$type": "shadowsocks", "endpoint": ")" + ss_.addr() +
               R"(", "cipher": "aes-256-gcm", "secret": ")" + kPassword + R"("}})",
           "transport: '" + key() + "'\n",
       }) {
    auto r = runFetch({"fetch", "--transport", transport, url("/index.html")});
    EXPECT_EQ(r.status, 0) << transport << "\n" << r.err;
    EXPECT_EQ(r.out, page_) << transport;
    EXPECT_EQ(r.err, "") << transport;
  }
  // The page came through the proxy.
  EXPECT_TRUE(ss_.process().waitForOutput("connect to " + nginx_.addr())) << ss_.process().output();
}

TEST_F(FetchTest, PrintsALargeFileUnchanged) {
  auto r = runFetch({"fetch", "--transport", key(), url("/big.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), big_.size());
  EXPECT_EQ(testing_support::sha256Hex(r.out), testing_support::sha256Hex(big_));
}

TEST_F(FetchTest, NonSuccessStatusIsAnErrorWithTheStatus) {
  auto r = runFetch({"fetch", "--transport", key(), url("/missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = nlohmann::json::parse(r.err);
  EXPECT_EQ(err["code"], "ERR_FETCH_CONFIG_FAILURE");
  EXPECT_EQ(err["message"], "non-successful HTTP status");
  EXPECT_EQ(err["details"]["status"], "404 Not Found");
  EXPECT_NE(err["details"]["body"].get<std::string>().find("404"), std::string::npos);
}

// ss-server says nothing to a client with the wrong password: the timeout ends the wait, with an
// error that says what happened.
TEST_F(FetchTest, WrongPasswordFailsClearlyWithinTheTimeout) {
  auto r = runFetch(
      {"fetch", "--timeout", "2", "--transport", key("not-the-password"), url("/index.html")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  auto err = nlohmann::json::parse(r.err);
  EXPECT_EQ(err["message"], "failed to fetch the URL");
  auto cause = err["cause"]["message"].get<std::string>();
  EXPECT_EQ(cause.rfind("fetch: timed out after 2s: no response came back", 0), 0u) << cause;
  EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << r.err;
  // Bounded by the timeout, not by the outer guard of the run.
  EXPECT_LT(r.took, std::chrono::seconds(30));
  EXPECT_TRUE(ss_.process().waitForOutput("authentication error")) << ss_.process().output();
}

TEST_F(FetchTest, BadInputGetsAClearErrorAndNoSecret) {
  struct Case {
    std::vector<std::string> args;
    std::string code, message, causeStart;
  };
  const std::string deep(100000, '[');
  for (const auto& c : std::vector<Case>{
           {{"--transport", "ss://rc4-md5:" + std::string(kPassword) + "@" + ss_.addr(), url("/")},
            "ERR_INVALID_CONFIG",
            "failed to create transport",
            "invalid cipher"},
           {{"--transport", "transport: [" + std::string(kPassword), url("/")},
            "ERR_INVALID_CONFIG",
            "config is not valid YAML",
            "yaml: "},
           // Past the parser's own guard, and past our bound below it.
           {{"--transport", deep, url("/")},
            "ERR_INVALID_CONFIG",
            "config is not valid YAML",
            "yaml: document nested too deeply"},
           {{"--transport", std::string(300, '[') + "1" + std::string(300, ']'), url("/")},
            "ERR_INVALID_CONFIG",
            "config is not valid YAML",
            "yaml: document nested too deeply"},
           {{"--transport", "{$type: singbox}", url("/")},
            "ERR_INVALID_CONFIG",
            "unsupported config",
            "parser \"singbox\""},
           {{"--transport", key(), "ftp://" + nginx_.addr() + "/"},
            "ERR_FETCH_CONFIG_FAILURE",
            "failed to create request",
            "fetch: only http and https URLs are supported"},
           {{"--transport", key(), "http://user:pw@" + nginx_.addr() + "/"},
            "ERR_FETCH_CONFIG_FAILURE",
            "failed to create request",
            "fetch: user info in the URL is not supported"},
           // Nothing listens on the server's port.
           {{"--transport",
             "ss://aes-256-gcm:" + std::string(kPassword) +
                 "@127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()),
             url("/")},
            "ERR_PROXY_SERVER_UNREACHABLE",
            "failed to connect through the transport",
            "dial tcp 127.0.0.1:"},
       }) {
    std::vector<std::string> args = {"fetch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runFetch(args);
    std::string label = c.args[1].substr(0, 80);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.out, "") << label;
    auto err = nlohmann::json::parse(r.err, nullptr, false);
    ASSERT_FALSE(err.is_discarded()) << label << ": " << r.err;
    EXPECT_EQ(err["code"], c.code) << label;
    EXPECT_EQ(err["message"], c.message) << label;
    EXPECT_EQ(err["cause"]["message"].get<std::string>().rfind(c.causeStart, 0), 0u)
        << label << ": " << r.err;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << label << ": " << r.err;
  }
  // A usage error is the command line's, with its own status.
  EXPECT_EQ(runFetch({"fetch", url("/")}).status, 106);
}

// https through the proxy: the certificate is checked against the URL's host with the trusted
// roots of the system, here a test CA named by SSL_CERT_FILE.
TEST(FetchHttpsTest, VerifiesTheServerCertificate) {
  testing_support::TestCa ca;
  TempDir dir("vl-fetch-ca");
  auto caFile = dir.file("ca.pem", ca.pem());
  auto good = ca.issue("IP:127.0.0.1");
  NginxServer nginx({{"index.html", "secure page\n"}}, NginxServer::Tls{good.certPem, good.keyPem});
  SsServer ss(SsServer::Options{.cipher = "chacha20-ietf-poly1305", .password = kPassword});
  std::string key = "ss://chacha20-ietf-poly1305:" + std::string(kPassword) + "@" + ss.addr();
  std::string env = "SSL_CERT_FILE=" + quote(caFile);

  auto ok = runFetch({"fetch", "--transport", key, "https://" + nginx.addr() + "/"}, env);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "secure page\n");

  // Without the test CA the same server is not trusted.
  auto untrusted = runFetch({"fetch", "--transport", key, "https://" + nginx.addr() + "/"});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.out, "");
  EXPECT_NE(untrusted.err.find("tls: "), std::string::npos) << untrusted.err;

  // A certificate for another address fails even with the CA trusted.
  auto other = ca.issue("IP:127.0.0.2");
  NginxServer wrongName({{"index.html", "x"}}, NginxServer::Tls{other.certPem, other.keyPem});
  auto mismatch = runFetch({"fetch", "--transport", key, "https://" + wrongName.addr() + "/"}, env);
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_NE(mismatch.err.find("tls: "), std::string::npos) << mismatch.err;
}

}  // namespace
}  // namespace host
