// The resource fetch against real nginx servers on loopback (HTTP and HTTPS with the test's own
// CA), two host names mapped onto them by the test's dialer so redirects between hosts are real.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/vorlane/fetch_resource.h"
#include "core/vorlane/map_dialer.h"
#include "core/vorlane/vorlane.h"
#include "net/env.h"
#include "net/tcp_dialer.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"
#include "util/runtime.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;
using testing_support::MapDialer;

// Accepts connections and never answers: a server that holds a fetch until its limit.
class SilentServer {
 public:
  SilentServer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (int i = 0; i < 8; ++i) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        held_.push_back(std::move(s));
        cv_.notify_all();
      }
    });
  }
  ~SilentServer() {
    // Wakes the blocked accept; closing alone would leave it waiting.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool waitAccepted(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return !held_.empty(); });
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<boost::asio::ip::tcp::socket> held_;
};

const std::string kSid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string locations() {
  return "default_type text/plain; absolute_redirect off; "
         "location = /h { return 200 \"$http_user_agent|$http_product_code|"
         "$http_x_client_features\"; } "
         "location = /sid { add_header X-Session-Id \"" +
         kSid +
         "\"; return 200 \"cfg\"; } "
         "location = /badsid { add_header X-Session-Id \"not-a-uuid\"; return 200 \"cfg\"; } "
         "location = /missing { return 404 \"nope\"; } "
         "location = /to-other { return 302 https://b.test/h; } "
         "location = /to-plain { return 302 http://a.test/h; } "
         "location = /to-https { return 302 https://a.test/h; } "
         "location = /r1 { return 302 /r2; } location = /r2 { return 302 /r3; } "
         "location = /r3 { return 302 /r4; } location = /r4 { return 302 /r5; } "
         "location = /r5 { return 302 /h; } ";
}

class FetchResourceTest : public ::testing::Test {
 protected:
  FetchResourceTest()
      : pair(ca.issue("DNS:a.test,DNS:b.test")),
        tls({}, testing_support::NginxServer::Tls{pair.certPem, pair.keyPem}, locations()),
        plain({}, std::nullopt, locations()),
        dialer(std::make_shared<MapDialer>(
            std::map<std::string, std::uint16_t>{{"a.test:443", tls.port()},
                                                 {"b.test:443", tls.port()},
                                                 {"a.test:80", plain.port()},
                                                 {"silent.test:443", silent.port()}})) {
    network.dialer = dialer;
    network.clock = &util::Runtime::global().clock();
    network.caPem = ca.pem();
  }

  testing_support::TestCa ca;
  testing_support::CertPair pair;
  testing_support::NginxServer tls, plain;
  SilentServer silent;
  std::shared_ptr<MapDialer> dialer;
  FetchNetwork network;
};

TEST_F(FetchResourceTest, RequestsRepliesAndRedirects) {
  const std::string identity = "Tidewell/QUILL/macos/1.21.1|QUILL|proof";
  struct Case {
    std::string input;
    std::string value;    // on success
    std::string message;  // on failure
    std::string cause;    // part of the cause's text
  };
  const std::vector<Case> cases = {
      {"https://a.test/h", identity, "", ""},
      {"__sid__\nhttps://a.test/sid", "__sid__:" + kSid + "\ncfg", "", ""},
      {"https://a.test/sid", "cfg", "", ""},
      {"__sid__\nhttps://a.test/badsid", "cfg", "", ""},
      {"__rid__:7\n__sid__\nhttps://a.test/h", identity, "", ""},
      {"https://a.test/missing", "", "non-successful HTTP status", ""},
      {"http://a.test/to-https", identity, "", ""},
      {"https://a.test/to-other", "", "failed to fetch the URL",
       "refused: redirect to another host (the config URL carries the access token)"},
      // Down to plain HTTP also changes the port: refused before the scheme is compared.
      {"https://a.test/to-plain", "", "failed to fetch the URL",
       "refused: redirect to another host (the config URL carries the access token)"},
      {"https://a.test/r2", identity, "", ""},
      {"https://a.test/r1", "", "failed to fetch the URL", "refused: redirect chain too long"},
      {"https://a.test/app/v1/config", "", "refused: the request to our API could not be sealed",
       ""},
      {"ftp://a.test/x", "", "failed to create request", "only http and https"},
      {"__rid__:no newline https://a.test/h", "", "failed to create request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = FetchResourceWith(network, c.input);
    if (c.message.empty()) {
      EXPECT_FALSE(r.Error) << r.Error->Error();
      EXPECT_EQ(r.Value, c.value);
      continue;
    }
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, "ERR_FETCH_CONFIG_FAILURE");
    EXPECT_EQ(r.Error->Message, c.message);
    EXPECT_NE(r.Error->Error().find(c.cause), std::string::npos) << r.Error->Error();
  }
  // Nothing was ever sent to the other host, and the API request never left.
  for (const auto& d : dialer->dials()) EXPECT_NE(d, "b.test:443");

  auto missing = FetchResourceWith(network, "https://a.test/missing");
  ASSERT_TRUE(missing.Error);
  EXPECT_EQ(missing.Error->Details.at("status"), "404 Not Found");
  EXPECT_EQ(missing.Error->Details.at("body"), "nope");
  // Errors name the server, never the path or query that may carry a token.
  auto refused = FetchResourceWith(network, "https://a.test/to-other?token=secret");
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Details.at("url"), "https://a.test");
}

TEST_F(FetchResourceTest, TimeLimitAndCancelById) {
  network.totalTimeout = 300ms;
  auto late = FetchResourceWith(network, "https://silent.test/x");
  ASSERT_TRUE(late.Error);
  EXPECT_EQ(late.Error->Message, "failed to fetch the URL");
  EXPECT_NE(late.Error->Error().find("deadline"), std::string::npos) << late.Error->Error();

  network.totalTimeout = 60s;
  auto running = std::async(std::launch::async, [&] {
    return FetchResourceWith(network, "__rid__:job-1\nhttps://silent.test/x");
  });
  ASSERT_TRUE(silent.waitAccepted(10s));
  CancelFetchResource("another-id");  // unknown ids change nothing
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  CancelFetchResource("job-1");
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Message, "failed to fetch the URL");
}

TEST(FetchRequestText, PrefixesAndRedirectPolicy) {
  auto r = splitFetchRequest("__rid__:abc\n__sid__\nhttps://h/x");
  EXPECT_EQ(r.requestId, "abc");
  EXPECT_TRUE(r.wantSessionId);
  EXPECT_EQ(r.url, "https://h/x");
  r = splitFetchRequest("__rid__:abc https://h/x");
  EXPECT_EQ(r.requestId, "");
  EXPECT_EQ(r.url, "__rid__:abc https://h/x");

  struct Case {
    std::vector<std::string> earlier;
    std::string next;
    std::string refusal;  // empty: allowed
  };
  const std::string otherHost =
      "refused: redirect to another host (the config URL carries the access token)";
  const std::vector<Case> cases = {
      {{"http://h/x"}, "https://h/x", ""},
      {{"http://h:80/x"}, "https://h/y", ""},
      {{"http://H/x"}, "http://h:80/y", ""},
      {{"https://h/x"}, "http://h/x", otherHost},
      {{"https://h:8443/x"},
       "http://h:8443/y",
       "refused: https -> http redirect (the config URL carries the access token)"},
      {{"https://a/x"}, "https://b/x", otherHost},
      {{"http://h:8080/x"}, "https://h/x", otherHost},
      {{"https://[::1]/x"}, "https://[::1]:443/y", ""},
      {{"https://h/1", "https://h/2", "https://h/3", "https://h/4"}, "https://h/5", ""},
      {{"https://h/1", "https://h/2", "https://h/3", "https://h/4", "https://h/5"},
       "https://h/6",
       "refused: redirect chain too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    EXPECT_EQ(redirectRefusal(c.earlier, c.next).value_or(""), c.refusal);
  }

  for (const auto& [url, ours] : std::vector<std::pair<std::string, bool>>{
           {"https://api.test/app/v1/config", true},
           {"https://api.test/ping", false},
           {"https://api.test/app/v1/server/16kb", false},
           {"https://api.test/app/v1/qr/abc", false},
           {"https://api.test/quill/0F8FAD5B-D9CB-469F-A165-70867728950E", true},
           {"https://api.test/Kilto/0f8fad5b-d9cb-469f-a165-70867728950e/x", true},
           {"https://api.test/mox/abcdefghijklmnop", true},
           {"https://api.test/mox/short", false},
           {"https://api.test/other/abcdefghijklmnop", false},
       }) {
    EXPECT_EQ(APIEncIsOurAPI(url), ours) << url;
  }
}

}  // namespace
}  // namespace vorlane
