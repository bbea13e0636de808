/*
 * Checks how connectivity results are reached, with time under the test's control. A test starts a
 * check as a coroutine on the fixture's io_context, then moves the manual clock until the run
 * finishes or a limit passes, and takes the result once finished. Dials go mostly to a scripted
 * dialer that records start times; some tests use real loopback sockets and servers instead. In
 * the results an empty error means success. The module under test keeps process-wide settings and
 * hooks, which tests set at will and the fixture puts back afterwards.
 */
#include "core/connectivity/connectivity.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include <cstring>

#include "core/connectivity/drive.h"
#include "core/connectivity/sources.h"
#include "core/connectivity/udp_probe.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "proto/test_peers.h"

namespace {

using namespace std::chrono_literals;
using platerrors::PlatformErrorRef;

// Answers like an HTTP server: whatever is written, one short reply comes back.
class AnsweringStream final : public net::StreamConn {
 public:
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    static constexpr char kReply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    // The size leaves out the closing NUL, so a full reply is 27 bytes. A smaller buffer gets only
    // the start, and the next Read begins the reply again, since no position is kept and the
    // stream never reports its end.
    std::size_t n = std::min(buf.size(), sizeof(kReply) - 1);
    std::memcpy(buf.data(), kReply, n);
    co_return n;
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override { return {}; }
  void Close() override {}
};

// A dialer scripted per call: after `delay` (manual time) it fails with `error`, or succeeds when
// the script gives no error. It records when each dial started.
class ScriptDialer final : public net::StreamDialer {
 public:
  struct Step {
    util::Duration delay{};
    std::optional<std::string> error;  // nullopt: the dial succeeds
  };
  // Start times are measured from construction, so a test creates the dialer just before the run
  // for the first dial to read 0 ms.
  ScriptDialer(util::ManualClock& clock, std::function<Step(int call, std::string addr)> script)
      : clock_(clock), script_(std::move(script)), start_(clock.now()) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    const std::string addr = dest.hostPort();
    // The call number is the count of earlier dials. Start and address are recorded before any
    // wait, so dials that are still pending or fail later show up too.
    const int call = static_cast<int>(starts.size());
    starts.push_back(clock_.now() - start_);
    addrs.push_back(addr);
    Step step = script_(call, addr);
    // A step without delay never sleeps on the clock, so such a dial ends without anyone advancing
    // time.
    if (step.delay > util::Duration::zero()) {
      auto s = clock_.sleep(ctx, step.delay);
      auto slept = co_await std::move(s);
      if (!slept) co_return util::fail(slept.error());
    }
    if (step.error) co_return util::fail(*step.error);
    std::shared_ptr<net::StreamConn> c = std::make_shared<AnsweringStream>();
    co_return c;
  }
  bool singleRoute() const override { return single; }
  std::vector<util::Duration> starts;
  std::vector<std::string> addrs;
  bool single = false;

 private:
  util::ManualClock& clock_;
  std::function<Step(int, std::string)> script_;
  util::TimePoint start_;
};

// Restores the module's process-wide state around each test. The probe resolver is saved when the
// fixture object is built and the URL list in SetUp, both before the test body can change them.
class ConnectivityTest : public ::testing::Test {
 protected:
  void SetUp() override { savedURLs_ = connectivity::testURLs(); }
  // Hooks are cleared as well as settings, since tests install lambdas that refer to their own
  // local variables. A hook left behind would reach into a finished test.
  void TearDown() override {
    connectivity::setTestURLs(savedURLs_);
    connectivity::setStaggerRandom(nullptr);
    connectivity::setSingleRoute(false);
    connectivity::SetTCPVerdictSource(nullptr);
    connectivity::SetUDPVerdictSource(nullptr);
    connectivity::SetLocalNetRetryNote(nullptr);
    connectivity::setDevicePathDeniedAt("", 0);
    connectivity::setProbeResolver(savedResolver_);
  }
  boost::asio::io_context io;
  util::ManualClock clock;

 private:
  std::vector<std::string> savedURLs_;
  net::UdpEndpoint savedResolver_ = connectivity::probeResolver();
};

TEST(Stagger, BoundsFollowTheAllowance) {
  struct Case {
    util::Duration allowance;
    std::int64_t minMs, maxMs;
  };
  // The values fit an upper bound of the allowance minus 500 ms, held between 0 and 3000, and a
  // lower bound of 500 or the upper bound if that is less. 2 s gives 500 to 1500, 800 ms gives 300
  // to 300, and 500 ms leaves no stagger at all.
  for (const Case c : {Case{25s, 500, 3000}, Case{3500ms, 500, 3000}, Case{2s, 500, 1500},
                       Case{800ms, 300, 300}, Case{500ms, 0, 0}, Case{100ms, 0, 0}}) {
    SCOPED_TRACE(c.allowance.count());
    auto s = connectivity::staggerFor(c.allowance);
    EXPECT_EQ(s.minMs, c.minMs);
    EXPECT_EQ(s.maxMs, c.maxMs);
  }
}

TEST(LocalNetMark, FoundInLowerCasedTextUnlessARemoteErrorSpeaks) {
  EXPECT_EQ(connectivity::localNetMark("dial tcp: connect: Network is unreachable"),
            "network is unreachable");
  EXPECT_EQ(connectivity::localNetMark("No route to host"), "no route to host");
  EXPECT_EQ(connectivity::localNetMark("tls: remote error: network is down"), "");
  EXPECT_EQ(connectivity::localNetMark("connection refused"), "");
}

TEST_F(ConnectivityTest, UrlsAfterTheFirstStartWithinTheStaggerWindow) {
  connectivity::setTestURLs({"http://one.test/generate_204", "http://two.test/generate_204",
                             "http://[2001:db8::1]:8080/generate_204", "http://four.test/"});
  struct Case {
    const char* name;
    std::int64_t draw;  // offset chosen by the random source, clamped into [0, max - min]
    std::vector<util::Duration> starts;
  };
  // With 25 s allowed the window is 500 to 3000 ms, so the draw is limited to 2500. A draw of 700
  // gives 500 + 700 = 1200 ms, and 99999 gives 3000 ms. The first URL takes no offset.
  for (const Case& c : {Case{"lowest draw", 0, {0ms, 500ms, 500ms, 500ms}},
                        Case{"highest draw", 99999, {0ms, 3000ms, 3000ms, 3000ms}},
                        Case{"middle", 700, {0ms, 1200ms, 1200ms, 1200ms}}}) {
    SCOPED_TRACE(c.name);
    connectivity::setStaggerRandom([d = c.draw](std::int64_t, std::int64_t) { return d; });
    // Every dial fails after 10 s, so all four start before any result.
    auto dialer = std::make_shared<ScriptDialer>(clock, [](int, std::string) {
      return ScriptDialer::Step{10s, "refused"};
    });
    auto run = conntest::start(io, connectivity::CheckTCPConnectivityWithHTTP(
                                       25s, dialer, connectivity::testURLs(), clock));
    conntest::advanceUntil(
        io, clock, [&] { return run->finished(); }, 30s);
    ASSERT_TRUE(run->finished());
    EXPECT_EQ(dialer->starts, c.starts);
    // The port defaults to 80 when the URL has none, and an IPv6 host keeps its brackets.
    EXPECT_EQ(dialer->addrs[0], "one.test:80");
    EXPECT_EQ(dialer->addrs[2], "[2001:db8::1]:8080");
    auto err = run->take();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, platerrors::ProxyServerUnreachable);
    EXPECT_EQ(err->Message, "failed to dial to the server") << "the first error received";
  }
}

TEST_F(ConnectivityTest, HttpCheckResults) {
  // A draw of 0 picks the earliest start, so with the 2 s allowance below the second URL is due at
  // 500 ms.
  connectivity::setStaggerRandom([](std::int64_t, std::int64_t) { return 0; });
  const std::vector<std::string> urls = {"http://a.test/generate_204", "http://b.test/"};
  struct Case {
    const char* name;
    bool single;
    std::function<ScriptDialer::Step(int)> script;
    std::optional<std::string> code;  // nullopt: success
    std::string message;
    util::Duration endsBy;
    bool dialerSingle = false;
  };
  // The endsBy limits lie around the second URL's start at 500 ms. 600 ms leaves room for it to
  // answer, while 100 ms proves that a single-route check gave up before trying it. The last case
  // needs the full 2 s allowance, as its dials would take 60 s.
  const std::vector<Case> cases = {
      {"second url answers", false,
       [](int i) {
         return i == 0 ? ScriptDialer::Step{0ms, "refused"} : ScriptDialer::Step{};
       },
       std::nullopt, "", 600ms},
      {"single route ends at the first unreachable", true,
       [](int i) {
         return i == 0 ? ScriptDialer::Step{0ms, "refused"} : ScriptDialer::Step{};
       },
       std::string(platerrors::ProxyServerUnreachable), "failed to dial to the server", 100ms},
      {"a dialer of a single route ends at the first unreachable", false,
       [](int i) {
         return i == 0 ? ScriptDialer::Step{0ms, "refused"} : ScriptDialer::Step{};
       },
       std::string(platerrors::ProxyServerUnreachable), "failed to dial to the server", 100ms,
       true},
      {"nothing answers in time", false,
       [](int) {
         return ScriptDialer::Step{60s, "late"};
       },
       std::string(platerrors::ProxyServerUnreachable), "connectivity check timed out", 2100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Either the global setting or the dialer's own singleRoute() is enough to stop at the first
    // failure, so the table sets them separately.
    connectivity::setSingleRoute(c.single);
    auto dialer =
        std::make_shared<ScriptDialer>(clock, [&](int i, std::string) { return c.script(i); });
    dialer->single = c.dialerSingle;
    auto run =
        conntest::start(io, connectivity::CheckTCPConnectivityWithHTTP(2s, dialer, urls, clock));
    conntest::advanceUntil(
        io, clock, [&] { return run->finished(); }, c.endsBy);
    ASSERT_TRUE(run->finished());
    auto err = run->take();
    if (!c.code) {
      EXPECT_FALSE(err) << err->Error();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Code, *c.code);
    EXPECT_EQ(err->Message, c.message);
  }
}

TEST_F(ConnectivityTest, HttpCheckRefusesBadInput) {
  auto dialer =
      std::make_shared<ScriptDialer>(clock, [](int, std::string) { return ScriptDialer::Step{}; });
  auto empty =
      conntest::start(io, connectivity::CheckTCPConnectivityWithHTTP(2s, dialer, {}, clock));
  conntest::settle(io);
  ASSERT_TRUE(empty->finished());
  EXPECT_EQ(empty->take()->Message, "test url list is empty");
  auto zero = conntest::start(
      io, connectivity::CheckTCPConnectivityWithHTTP(0s, dialer, {"http://a.test/"}, clock));
  conntest::settle(io);
  auto zeroErr = zero->take();
  ASSERT_TRUE(zeroErr);
  EXPECT_NE(zeroErr->Message.find("deadline"), std::string::npos) << zeroErr->Message;
  auto https = conntest::start(
      io, connectivity::CheckTCPConnectivityWithHTTP(2s, dialer, {"https://a.test/"}, clock));
  conntest::advanceUntil(
      io, clock, [&] { return https->finished(); }, 1s);
  EXPECT_EQ(https->take()->Message,
            "connectivity test currently only supports \"http\" URLs, found \"https\"");
  EXPECT_TRUE(dialer->starts.empty()) << "nothing is dialled for refused input";
}

TEST_F(ConnectivityTest, HeadRequestAgainstNginx) {
  testing_support::NginxServer nginx(std::map<std::string, std::string>{{"generate_204", ""}});
  // The dialer lives on the stack, so the shared_ptr below gets a deleter that does nothing. tcp
  // is declared first and thus outlives it.
  net::TCPDialer tcp(
      testing_support::env(io.get_executor(), clock, net::SocketProtector::global()));
  auto dialer = std::shared_ptr<net::StreamDialer>(&tcp, [](auto*) {});
  auto ok = conntest::start(
      io, connectivity::testTCPWithOneURL(util::Context::background(),
                                          "http://" + nginx.addr() + "/generate_204", dialer));
  // Real socket traffic does not depend on the manual clock, so the loop polls the io_context and
  // gives up after 200 rounds.
  for (int i = 0; i < 200 && !ok->finished(); ++i) conntest::settle(io);
  ASSERT_TRUE(ok->finished());
  auto okErr = ok->take();
  // The message after << is evaluated only when the expectation fails, so a null okErr is not
  // dereferenced on success.
  EXPECT_FALSE(okErr) << okErr->Error();
  auto closedPort = testing_support::freeLoopbackPort();
  auto refused =
      conntest::start(io, connectivity::testTCPWithOneURL(
                              util::Context::background(),
                              "http://127.0.0.1:" + std::to_string(closedPort) + "/", dialer));
  for (int i = 0; i < 200 && !refused->finished(); ++i) conntest::settle(io);
  auto err = refused->take();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, platerrors::ProxyServerUnreachable);
}

TEST_F(ConnectivityTest, LocalNetRetryRounds) {
  connectivity::setTestURLs({"http://probe.test/generate_204"});
  struct Case {
    const char* name;
    std::function<ScriptDialer::Step(int)> script;
    std::int64_t deniedForMs;  // 0: no denial
    std::vector<util::Duration> starts;
    bool retried;
    bool ok;
    std::string lastNote;
  };
  const auto unreachable = [](util::Duration d) {
    return ScriptDialer::Step{d, "connect: Network is unreachable"};
  };
  // A new round starts 1.5 s after the last one ended, unless that would be later than 10 s.
  // Failing at once, round 7 ends at 9.0 s and the next would start at 10.5 s, so it stops.
  // Failing after 1 s, round 4 ends at 8.5 s and round 5 may still start at exactly 10.0 s, ending
  // at 11.0 s.
  const std::vector<Case> cases = {
      {"failing at once: rounds every 1.5 s while in the 10 s window",
       [&](int) { return unreachable(0ms); },
       0,
       {0ms, 1500ms, 3000ms, 4500ms, 6000ms, 7500ms, 9000ms},
       true,
       false,
       "after 7 round(s) in 9.0 s - reporting the failure"},
      {"failing 1 s in: retried after 1.5 s, no round after the window",
       [&](int) { return unreachable(1s); },
       0,
       {0ms, 2500ms, 5000ms, 7500ms, 10000ms},
       true,
       false,
       "after 5 round(s) in 11.0 s - reporting the failure"},
      {"route comes back on round 3",
       [&](int i) { return i < 2 ? unreachable(0ms) : ScriptDialer::Step{}; },
       0,
       {0ms, 1500ms, 3000ms},
       true,
       true,
       "passed on round 3, 3.0 s after it started"},
      {"a server failure is not retried",
       [](int) {
         return ScriptDialer::Step{0ms, "connection refused"};
       },
       0,
       {0ms},
       false,
       false,
       ""},
      {"denied device path for 2 s ends it at once",
       [&](int) { return unreachable(0ms); },
       2000,
       {0ms},
       false,
       false,
       "denied by NECP policy for 2.0 s"},
      {"a denial younger than 1.5 s waits for the next round",
       [&](int) { return unreachable(0ms); },
       1000,
       {0ms, 1500ms},
       true,
       false,
       "after 2 round(s) in 1.5 s, and the tunnel's own network path has been denied by NECP "
       "policy for 2.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    connectivity::SetLocalNetRetryNote([&](std::string_view n) { notes.emplace_back(n); });
    connectivity::setDevicePathDeniedAt("", 0);
    // The denial is back-dated by turning milliseconds into nanoseconds: 2000 ms becomes
    // 2,000,000,000 ns. A denial of 1 s is below the 1.5 s limit after round 1, but 1.5 s later it
    // has lasted 2.5 s and ends the rounds.
    if (c.deniedForMs > 0) {
      connectivity::setDevicePathDeniedAt("1", clock.wallNowNs() - c.deniedForMs * 1'000'000);
    }
    auto dialer =
        std::make_shared<ScriptDialer>(clock, [&](int i, std::string) { return c.script(i); });
    auto run = conntest::start(io, connectivity::localNetRetryRounds(dialer, clock));
    conntest::advanceUntil(
        io, clock, [&] { return run->finished(); }, 30s);
    ASSERT_TRUE(run->finished());
    auto r = run->take();
    EXPECT_EQ(dialer->starts, c.starts);
    EXPECT_EQ(r.retried, c.retried);
    EXPECT_EQ(r.error == nullptr, c.ok);
    // A retry is not the condition for a note: the case denied for 2 s runs one round and still
    // leaves one.
    if (c.lastNote.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      ASSERT_FALSE(notes.empty());
      EXPECT_NE(notes.back().find(c.lastNote), std::string::npos) << notes.back();
    }
  }
}

TEST_F(ConnectivityTest, TcpVerdictSourceAnswersInsteadOfHttpAndItsFaultFallsBack) {
  connectivity::setTestURLs({"http://probe.test/generate_204"});
  auto dialer =
      std::make_shared<ScriptDialer>(clock, [](int, std::string) { return ScriptDialer::Step{}; });
  connectivity::SetTCPVerdictSource(
      [](std::shared_ptr<net::StreamDialer>,
         util::Duration) -> util::Task<std::optional<PlatformErrorRef>> {
        co_return platerrors::NewPlatformError(platerrors::ProxyServerUnreachable, "leg dead");
      });
  auto run = conntest::start(io, connectivity::connectTCPRound(5s, dialer, clock));
  conntest::settle(io);
  EXPECT_EQ(run->take()->Message, "leg dead");
  EXPECT_TRUE(dialer->starts.empty());
  connectivity::SetTCPVerdictSource(
      [](std::shared_ptr<net::StreamDialer>,
         util::Duration) -> util::Task<std::optional<PlatformErrorRef>> {
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the throw would happen in the call itself rather than in the awaited task.
        throw std::runtime_error("selector broke");
        co_return std::nullopt;
      });
  auto fallback = conntest::start(io, connectivity::connectTCPRound(5s, dialer, clock));
  conntest::advanceUntil(
      io, clock, [&] { return fallback->finished(); }, 1s);
  EXPECT_FALSE(fallback->take());
  EXPECT_EQ(dialer->starts.size(), 1u);
}

class UdpProbeTest : public ConnectivityTest {
 protected:
  // Members are destroyed in reverse order, so the listener, which does not own udp, goes before
  // it, and both go before the io_context in the base class.
  net::UDPDialer udp{
      testing_support::env(io.get_executor(), clock, net::SocketProtector::global())};
  std::shared_ptr<net::PacketListener> listener{&udp, [](auto*) {}};
};

TEST_F(UdpProbeTest, ProbeAnsweredByTheResolverSucceeds) {
  testing_support::DnsmasqServer dns({"/probe.test/10.1.2.3"});
  net::UdpEndpoint resolver(boost::asio::ip::make_address_v4("127.0.0.1"), dns.port());
  auto run =
      conntest::start(io, connectivity::CheckUDPConnectivityWithDNS(listener, resolver, clock));
  // Up to 500 polls of real I/O. The manual clock stands still, so the probe's 2 s attempts cannot
  // time out while dnsmasq is slow.
  for (int i = 0; i < 500 && !run->finished(); ++i) conntest::settle(io);
  ASSERT_TRUE(run->finished());
  auto err = run->take();
  EXPECT_FALSE(err) << err->Error();
}

TEST_F(UdpProbeTest, SilentResolverFailsAfterFourAttemptsOfTwoSeconds) {
  // A bound socket that never answers.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  net::UdpEndpoint resolver = silent.local_endpoint();
  auto run =
      conntest::start(io, connectivity::CheckUDPConnectivityWithDNS(listener, resolver, clock));
  // 7.9 s lies just short of 4 * 2 = 8 s and the next 0.5 s goes past it, so together the two
  // steps pin the total.
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 7900ms);
  EXPECT_FALSE(run->finished()) << "four attempts of 2 s each";
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 500ms);
  ASSERT_TRUE(run->finished());
  auto err = run->take();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Code, platerrors::ProxyServerUDPUnsupported);
  EXPECT_EQ(err->Message, "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)");
}

TEST_F(UdpProbeTest, ReplyFromAnotherAddressDoesNotCount) {
  // The "resolver" is silent; a stranger answers every query the probe sends it.
  boost::asio::ip::udp::socket resolverSock(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  boost::asio::ip::udp::socket stranger(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  std::array<std::uint8_t, 512> buf{};
  net::UdpEndpoint from;
  int answered = 0;
  // A std::function can name itself, so each receive arms the next one and a later attempt is
  // answered too. One receive is outstanding at a time, so buf and from are not overwritten before
  // the reply is sent.
  std::function<void()> relay = [&] {
    resolverSock.async_receive_from(boost::asio::buffer(buf), from,
                                    [&](boost::system::error_code ec, std::size_t n) {
                                      if (ec) return;
                                      stranger.send_to(boost::asio::buffer(buf.data(), n), from);
                                      ++answered;
                                      relay();
                                    });
  };
  relay();
  auto run = conntest::start(io, connectivity::CheckUDPConnectivityWithDNS(
                                     listener, resolverSock.local_endpoint(), clock));
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 9s);
  ASSERT_TRUE(run->finished());
  auto err = run->take();
  ASSERT_TRUE(err);
  // Without this count the timeout would prove nothing: it shows that at least one reply was
  // really sent from the wrong port.
  EXPECT_GE(answered, 1);
  EXPECT_NE(err->Message.find("timed out"), std::string::npos);
}

TEST_F(UdpProbeTest, FullCheckDefersUdpAndSettlesItLater) {
  connectivity::setTestURLs({"http://probe.test/generate_204"});
  auto dialer =
      std::make_shared<ScriptDialer>(clock, [](int, std::string) { return ScriptDialer::Step{}; });
  connectivity::DeferredUDPVerdict dv(io.get_executor(), clock);
  // A resolver that answers only when the test says so, so the verdict is late.
  boost::asio::ip::udp::socket resolverSock(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  // Points the probe at a socket that stays silent for now, so TCP can pass while UDP is still
  // undecided. TearDown puts the old resolver back.
  connectivity::setProbeResolver(resolverSock.local_endpoint());

  auto run = conntest::start(
      io, connectivity::checkTCPAndUDPConnectivity(dialer, listener, true, "", clock, dv));
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 1s);
  ASSERT_TRUE(run->finished());
  auto r = run->take();
  EXPECT_FALSE(r.tcp);
  EXPECT_FALSE(r.udp) << "connected at once; UDP follows";
  EXPECT_EQ(dv.state(), "1:pending");
  std::vector<std::string> applied;
  // attach() gets the same listener the check was given and returns true here, while the verdict
  // is still pending. The callback runs later, with no error meaning supported.
  ASSERT_TRUE(dv.attach(listener, [&](std::optional<util::Error> e) {
    applied.push_back(e ? e->text() : "supported");
  }));
  // Now the resolver answers the next query.
  std::array<std::uint8_t, 512> buf{};
  net::UdpEndpoint from;
  // Queries sent before this line wait in the socket's buffer, so this may pick up one already
  // sent. It goes back unchanged from the address that was asked, and that is enough to count as
  // support.
  resolverSock.async_receive_from(
      boost::asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
        if (!ec) resolverSock.send_to(boost::asio::buffer(buf.data(), n), from);
      });
  conntest::advanceUntil(
      io, clock, [&] { return !applied.empty(); }, 8s);
  EXPECT_EQ(applied, std::vector<std::string>{"supported"});
  EXPECT_EQ(dv.state(), "1:supported");

  // A route known to carry no UDP is reported at once, without arming.
  auto known = conntest::start(io, connectivity::checkTCPAndUDPConnectivity(
                                       dialer, listener, true, "the route is TCP only", clock, dv));
  conntest::advanceUntil(
      io, clock, [&] { return known->finished(); }, 1s);
  auto k = known->take();
  EXPECT_FALSE(k.tcp);
  ASSERT_TRUE(k.udp);
  EXPECT_EQ(k.udp->Message, "UDP is not carried by this route: the route is TCP only");
  EXPECT_EQ(dv.state(), "") << "nothing armed";
  resolverSock.close();
  conntest::advanceUntil(
      io, clock, [] { return false; }, 9s);  // let the probe end
}

TEST_F(UdpProbeTest, FullCheckWithoutDeferWaitsForUdpAtMostTwelveSeconds) {
  connectivity::setTestURLs({"http://probe.test/generate_204"});
  auto dialer =
      std::make_shared<ScriptDialer>(clock, [](int, std::string) { return ScriptDialer::Step{}; });
  connectivity::DeferredUDPVerdict dv(io.get_executor(), clock);
  // Nothing is ever sent on this channel, so the check can end only by its own limit. At 11.5 s it
  // must still wait, and by 12.5 s it must be done, which brackets the 12 s.
  auto verdict = connectivity::VerdictChannel::make();
  connectivity::SetUDPVerdictSource([&](const auto&) { return verdict; });
  auto run = conntest::start(
      io, connectivity::checkTCPAndUDPConnectivity(dialer, listener, false, "", clock, dv));
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 11500ms);
  EXPECT_FALSE(run->finished());
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 1s);
  ASSERT_TRUE(run->finished());
  auto r = run->take();
  EXPECT_FALSE(r.tcp);
  ASSERT_TRUE(r.udp);
  EXPECT_EQ(r.udp->Message, "UDP connectivity check timed out");

  // The source variant with TCP failing and no verdict yet.
  auto failing = std::make_shared<ScriptDialer>(clock, [](int, std::string) {
    // "refused" is not a local network phrase, so TCP fails without retry rounds, and the check
    // ends within 1 s instead of waiting for a verdict that never comes.
    return ScriptDialer::Step{0ms, "refused"};
  });
  auto pending = connectivity::VerdictChannel::make();
  connectivity::SetUDPVerdictSource([&](const auto&) { return pending; });
  auto run2 = conntest::start(
      io, connectivity::checkTCPAndUDPConnectivity(failing, listener, false, "", clock, dv));
  conntest::advanceUntil(
      io, clock, [&] { return run2->finished(); }, 1s);
  auto r2 = run2->take();
  ASSERT_TRUE(r2.tcp);
  ASSERT_TRUE(r2.udp);
  EXPECT_EQ(r2.udp->Message, "the connect check failed before the UDP verdict");
}

}  // namespace

namespace {

TEST_F(ConnectivityTest, UdpVerdictIsAskedAgainWhenTcpPassedOnlyAfterARetry) {
  connectivity::setTestURLs({"http://probe.test/generate_204"});
  // Round 1: no route yet; round 2 passes.
  auto dialer = std::make_shared<ScriptDialer>(clock, [](int i, std::string) {
    // The first dial fails with a local network phrase, which earns a retry. The second round
    // comes 1.5 s later, well inside the 5 s limit below.
    return i == 0 ? ScriptDialer::Step{0ms, "connect: network is unreachable"}
                  : ScriptDialer::Step{};
  });
  std::vector<connectivity::VerdictChannelRef> asked;
  // asked is still empty during the first call because the channel is added at the end, so the
  // first verdict is an error and later ones are null, meaning UDP works.
  connectivity::SetUDPVerdictSource([&](const auto&) {
    auto ch = connectivity::VerdictChannel::make();
    // The first answer was made while the device had no route.
    if (asked.empty()) {
      // The verdict is sent before the channel is handed back, so the check has to drop it on
      // purpose and ask again; it is not merely late.
      ch->send(platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, "no route"));
    } else {
      ch->send(nullptr);
    }
    asked.push_back(ch);
    return ch;
  });
  connectivity::DeferredUDPVerdict dv(io.get_executor(), clock);
  auto listener = std::shared_ptr<net::PacketListener>(std::make_shared<net::UDPDialer>(
      testing_support::env(io.get_executor(), clock, net::SocketProtector::global())));
  auto run = conntest::start(
      io, connectivity::checkTCPAndUDPConnectivity(dialer, listener, true, "", clock, dv));
  conntest::advanceUntil(
      io, clock, [&] { return run->finished(); }, 5s);
  ASSERT_TRUE(run->finished());
  auto r = run->take();
  EXPECT_FALSE(r.tcp);
  EXPECT_FALSE(r.udp) << "the verdict from before the route came back is not used: "
                      << r.udp->Error();
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
