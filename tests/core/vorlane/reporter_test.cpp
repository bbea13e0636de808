// The usage reporter against a real nginx collector over HTTPS with the test's CA: what it sends,
// its cookie file across two sessions, its schedule on an injected clock, and its parse errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <filesystem>
#include <future>
#include <thread>

#include "core/configyaml/config_node.h"
#include "core/vorlane/client.h"
#include "core/vorlane/map_dialer.h"
#include "core/vorlane/reporter.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"
#include "util/runtime.h"

namespace vorlane {
namespace {

using namespace std::chrono_literals;

configyaml::ConfigNode yaml(const std::string& text) {
  auto n = configyaml::ParseConfigYAML(text);
  if (!n) throw std::runtime_error(n.error().text());
  return *n;
}

// The collector answers 204 only to what the reporter must send: the configured method, body and
// header, its own user agent, and (where asked) the cookie it set before.
std::string collector() {
  return "default_type text/plain; "
         "location = /collect { "
         "  if ($request_method != PUT) { return 400; } "
         "  if ($http_x_extra != \"one\") { return 400; } "
         "  if ($http_user_agent !~ \"^Vorlane \\(macos; amd64; [0-9.]+\\)$\") { return 400; } "
         "  add_header Set-Cookie \"sid=abc123; Max-Age=86400; Path=/\"; return 204; } "
         "location = /needs-cookie { "
         "  if ($http_cookie !~ \"sid=abc123\") { return 401; } return 204; } ";
}

class ReporterTest : public ::testing::Test {
 protected:
  ReporterTest()
      : pair(ca.issue("DNS:collector.test")),
        nginx({}, testing_support::NginxServer::Tls{pair.certPem, pair.keyPem}, collector()),
        dialer(std::make_shared<testing_support::MapDialer>(
            std::map<std::string, std::uint16_t>{{"collector.test:443", nginx.port()}})),
        dir("vl-reporter") {
    options.dialer = dialer;
    options.clock = &util::Runtime::global().clock();
    options.caPem = ca.pem();
    options.cookieFile = (dir.path() / "services" / "key-1" / "cookies.json").string();
  }

  // On the process's pool, where the dialer's sockets live and where the product reports: the
  // connection's last completions arrive there after the report has returned, and they would
  // find a strand over an io_context of the test's that is already gone.
  util::Result<void> report(const std::shared_ptr<HTTPReporter>& r) {
    auto done = std::make_shared<std::promise<util::Result<void>>>();
    auto got = done->get_future();
    boost::asio::co_spawn(util::Runtime::global().executor(),
                          r->Report(util::Context::background()),
                          [done](std::exception_ptr e, util::Result<void> v) {
                            if (e) {
                              done->set_exception(e);
                            } else {
                              done->set_value(std::move(v));
                            }
                          });
    if (got.wait_for(20s) != std::future_status::ready) {
      throw std::runtime_error("the report did not finish in time");
    }
    return got.get();
  }

  testing_support::TestCa ca;
  testing_support::CertPair pair;
  testing_support::NginxServer nginx;
  std::shared_ptr<testing_support::MapDialer> dialer;
  testing_support::TempDir dir;
  ReporterParseOptions options;
};

const char* kCollect =
    "{'$type': http, enable_cookies: true, request: {url: 'https://collector.test/collect', "
    "method: PUT, body: 'usage', headers: {X-Extra: [one]}}}";
const char* kNeedsCookie =
    "{'$type': http, enable_cookies: true, request: {url: 'https://collector.test/needs-cookie'}}";

TEST_F(ReporterTest, SendsWhatIsConfiguredAndKeepsCookiesAcrossSessions) {
  auto first = parseReporter(yaml(kNeedsCookie), options);
  ASSERT_TRUE(first) << first.error().text();
  auto refused = report(*first);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "report failed with status code 401");

  auto collect = parseReporter(yaml(kCollect), options);
  ASSERT_TRUE(collect) << collect.error().text();
  auto sent = report(*collect);
  EXPECT_TRUE(sent) << sent.error().text();

  struct stat st {};
  ASSERT_EQ(::stat(options.cookieFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "services" / "key-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later session reads the cookie back from the file.
  auto second = parseReporter(yaml(kNeedsCookie), options);
  ASSERT_TRUE(second);
  auto again = report(*second);
  EXPECT_TRUE(again) << again.error().text();
}

TEST_F(ReporterTest, ReportsOnceOrOnEveryIntervalUntilTheSessionEnds) {
  util::ManualClock clock;
  options.clock = &clock;
  auto once =
      parseReporter(yaml("{'$type': http, request: {url: 'https://collector.test/x'}}"), options);
  ASSERT_TRUE(once);
  EXPECT_EQ((*once)->Interval(), util::Duration::zero());
  auto every = parseReporter(
      yaml("{'$type': http, interval: 2h, request: {url: 'https://collector.test/x'}}"), options);
  ASSERT_TRUE(every);
  EXPECT_EQ((*every)->Interval(), std::chrono::hours(2));

  auto& rt = util::Runtime::global();
  auto session = util::Context::withCancel(util::Context::background());
  boost::asio::co_spawn(rt.executor(), (*every)->Run(session), boost::asio::detached);
  ASSERT_TRUE(dialer->waitDials(1, 10s));
  // The next report waits for its tick; a sleep is pending on the injected clock by then.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (clock.pendingTimers() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_EQ(clock.pendingTimers(), 1u);
  clock.advance(std::chrono::hours(2));
  ASSERT_TRUE(dialer->waitDials(2, 10s));
  session.cancel();
  clock.advance(std::chrono::hours(4));
  EXPECT_FALSE(dialer->waitDials(3, 1s)) << "the session's end stops the reports";
}

TEST(ReporterParse, Errors) {
  ReporterParseOptions options;
  util::ManualClock clock;
  options.clock = &clock;
  options.dialer =
      std::make_shared<testing_support::MapDialer>(std::map<std::string, std::uint16_t>{});
  const std::string url = "request: {url: 'https://c.test/x'}";
  struct Case {
    std::string node;
    std::string error;  // part of the text; empty: parses
  };
  const std::vector<Case> cases = {
      {"{'$type': http, interval: 30m, " + url + "}", "interval must be at least 1h"},
      {"{'$type': http, interval: 1h, " + url + "}", ""},
      {"{'$type': http, interval: soon, " + url + "}", "failed to parse interval"},
      {"{'$type': http, request: {url: 'ftp://c.test/x'}}",
       "failed to parse the report collector URL"},
      {"{'$type': http, colour: red, " + url + "}", "invalid config format"},
      {"{'$type': http, enable_cookies: true, " + url + "}",
       "cookies filename is required for cookies"},
      {"{" + url + "}", "parser not specified"},
      {"{'$type': first-supported, options: []}", "empty list of options"},
      {"{'$type': first-supported, options: [{'$type': carrier-pigeon}]}",
       "no supported option found"},
      {"{'$type': first-supported, options: [{'$type': carrier-pigeon}, {'$type': http, " + url +
           "}]}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto r = parseReporter(yaml(c.node), options);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
    }
  }
}

TEST(ReporterClient, AReporterNodeNoLongerRefusesTheClient) {
  testing_support::TempDir dir("vl-reporter-client");
  ClientConfig cfg{.DataDir = dir.path().string()};
  auto built = cfg.New("key-9",
                       "transport: 'ss://aes-128-gcm:s@192.0.2.1:8388'\n"
                       "reporter: {'$type': http, interval: 2h, enable_cookies: true, "
                       "request: {url: 'https://c.test/x'}}");
  ASSERT_TRUE(built.Client) << built.Error->Error();
  ASSERT_TRUE(built.Client->reporter());
  EXPECT_EQ(built.Client->reporter()->Interval(), std::chrono::hours(2));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "services" / "key-9"));

  auto bad =
      cfg.New("key-9",
              "transport: 'ss://aes-128-gcm:s@192.0.2.1:8388'\n"
              "reporter: {'$type': http, interval: 30m, request: {url: 'https://c.test/x'}}");
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error->Code, "ERR_INVALID_CONFIG");
  EXPECT_EQ(bad.Error->Message, "invalid reporter config");
}

}  // namespace
}  // namespace vorlane
