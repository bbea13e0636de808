// The xray transport's packet connections: datagram limits and queues, binding a session to a leg
// through the selector's gate, and the UDP evidence of sessions that never hear back.
#include "core/config/xray/packet_conn.h"

#include <gtest/gtest.h>

#include "core/config/xray/conn_test_support.h"
#include "test_support.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;
using engines::xray::OutboundScript;
using testing::Suspect;
using testing_support::dest;

// The port 7 rule has to stay ahead of the general UDP rule: Xray takes the first rule that
// matches, so in the opposite order leg1 would also receive the traffic meant for echo.
const char* kConfig = R"({"outbounds":[
    {"tag":"leg1","protocol":"freedom"},{"tag":"echo","protocol":"freedom"}],
  "routing":{"rules":[
    {"network":"udp","port":"7","outboundTag":"echo"},
    {"network":"udp","outboundTag":"leg1"}]}})";

// Counts the datagrams an outbound was handed; never answers.
class CountingPacketConn final : public net::PacketConn {
 public:
  explicit CountingPacketConn(std::shared_ptr<int> n) : n_(std::move(n)) {}
  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t>) override {
    co_return util::fail("use of closed network connection");
  }
  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> d,
                                                net::Destination) override {
    // Counts the datagram and reports it as fully written, so the sender sees no difference from a
    // working outbound.
    ++*n_;
    co_return d.size();
  }
  void SetReadDeadline(std::optional<util::TimePoint>) override {}
  void Close() override {}

 private:
  // Shared with the test, which can still read the total after the connection itself is gone.
  std::shared_ptr<int> n_;
};

class CountingHandler final : public engines::xray::OutboundHandler {
 public:
  explicit CountingHandler(std::shared_ptr<int> n) : n_(std::move(n)) {}
  const std::string& Tag() const override { return tag_; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context, std::shared_ptr<engines::xray::Session>, net::Destination) override {
    co_return util::fail("no tcp");
  }
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context, std::shared_ptr<engines::xray::Session>, net::Destination) override {
    // Each dispatch makes a new connection, but they all add to the same counter.
    co_return std::shared_ptr<net::PacketConn>(std::make_shared<CountingPacketConn>(n_));
  }

 private:
  // The test passes this tag to listenAs to reach the handler, so the two strings must match.
  std::string tag_ = "count";
  std::shared_ptr<int> n_;
};

// Builds one listener over a scripted engine and a clock that the tests move by hand. The helpers
// start a coroutine and expect it to finish without any time passing, so a pending result counts
// as a failure.
class PacketConnTest : public testing::ConnFixture {
 protected:
  PacketConnTest() {
    engine_.setScript("leg1", {.udpAnswers = false});
    build(kConfig);
    xrayUDPEvidenceSettings settings;
    // Replaces the default resolver list with a single test address, so sessions to that address
    // on port 53 are the ones treated as DNS here. The evidence object must exist before the
    // listener that takes it.
    settings.resolvers = {boost::asio::ip::make_address("192.0.2.53")};
    evidence_ = std::make_shared<xrayUDPEvidence>(clock_, settings);
    listener_ = std::make_shared<xrayPacketListener>(host_, evidence_);
  }

  std::shared_ptr<net::PacketConn> listen() {
    // The listener is a parameter and not a capture: parameters live in the coroutine's frame,
    // whereas captures would die with the lambda if the coroutine were still suspended when this
    // function returns.
    auto task = [](std::shared_ptr<xrayPacketListener> l)
        -> util::Task<util::Result<std::shared_ptr<net::PacketConn>>> {
      auto t = l->ListenPacket(util::Context::background());
      co_return co_await std::move(t);
    };
    auto r = start(task(listener_));
    // The result is nested: the optional tells whether the coroutine finished, the Result inside
    // it whether the call succeeded. EXPECT is used because ASSERT cannot return from a function
    // that yields a value.
    EXPECT_TRUE(r->has_value() && **r);
    return (r->has_value() && **r) ? ***r : nullptr;
  }
  // Names the leg directly instead of letting the routing rules pick it, and hands over no
  // evidence object.
  std::shared_ptr<xrayPacketConn> listenAs(std::string leg) {
    auto task = [](std::shared_ptr<xrayConnHost> h,
                   std::string l) -> util::Task<util::Result<std::shared_ptr<xrayPacketConn>>> {
      auto t = xrayListenAs(util::Context::background(), h, l);
      co_return co_await std::move(t);
    };
    auto r = start(task(host_, std::move(leg)));
    EXPECT_TRUE(r->has_value() && **r);
    return (r->has_value() && **r) ? ***r : nullptr;
  }
  static util::Task<util::Result<std::size_t>> writeTo(std::shared_ptr<net::PacketConn> c,
                                                       std::size_t size, net::Destination to) {
    // WriteTo takes only a span, so the bytes must outlive the write; as a local of the coroutine
    // they do. The fill byte 0x5a is the letter Z, which the echo test looks for.
    std::vector<std::uint8_t> data(size, 0x5a);
    auto w = c->WriteTo(data, std::move(to));
    co_return co_await std::move(w);
  }
  util::Result<std::size_t> send(const std::shared_ptr<net::PacketConn>& c, std::size_t size,
                                 std::string to) {
    auto r = start(writeTo(c, size, dest(to, net::Network::kUdp)));
    if (!r->has_value()) return util::fail("write pending");
    return **r;
  }
  // One session to `to` that sends `datagrams` datagrams and is left open.
  std::shared_ptr<net::PacketConn> session(std::string to, int datagrams) {
    auto c = listen();
    for (int i = 0; i < datagrams; ++i) EXPECT_TRUE(send(c, 32, to));
    settle();
    // Keeps a reference until the fixture is destroyed, so the session does not end just because a
    // test ignores the returned pointer.
    open_.push_back(c);
    return c;
  }

  std::shared_ptr<xrayUDPEvidence> evidence_;
  std::shared_ptr<xrayPacketListener> listener_;
  std::vector<std::shared_ptr<net::PacketConn>> open_;
};

TEST_F(PacketConnTest, RefusesOversizedAndNonUDPDatagramsAndWritesAfterClose) {
  auto c = listen();
  ASSERT_TRUE(c);
  auto big = send(c, 9000, "203.0.113.9:9000");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "xray: udp payload too large (9000 > 8192)");
  // The limit is inclusive: exactly 8192 bytes pass, while the 9000 above are refused with both
  // numbers in the message.
  EXPECT_TRUE(send(c, 8192, "203.0.113.9:9000"));

  auto tcp = start(writeTo(c, 10, dest("example.com:53", net::Network::kTcp)));
  ASSERT_TRUE(tcp->has_value());
  ASSERT_FALSE(**tcp);
  EXPECT_EQ((**tcp).error().text(), "xray: invalid udp destination example.com:53");

  c->Close();
  auto closed = send(c, 10, "203.0.113.9:9000");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "use of closed network connection");
}

TEST_F(PacketConnTest, AFullQueueDropsTheDatagramAndStillReportsSuccess) {
  auto sent = std::make_shared<int>(0);
  ASSERT_TRUE(inst_->AddHandler(std::make_shared<CountingHandler>(sent)));
  auto c = listenAs("count");
  ASSERT_TRUE(c);
  // The writes run on their own io_context, so the send loop (on the test's) cannot take any
  // datagram before all of them are written.
  boost::asio::io_context writer;
  // One datagram more than the queue holds, so exactly one has to be dropped.
  std::vector<std::optional<util::Result<std::size_t>>> results(kXrayUDPQueue + 1);
  for (auto& r : results) {
    boost::asio::co_spawn(writer, writeTo(c, 100, dest("203.0.113.9:9000", net::Network::kUdp)),
                          [&r](std::exception_ptr, util::Result<std::size_t> v) { r = v; });
  }
  // Returns once all the writes have completed, while the send loop has not yet had a chance to
  // empty the queue.
  writer.run();
  // The dropped datagram must also report its full 100 bytes; UDP promises no delivery, so the
  // loss is not an error for the caller. Only the handler's count reveals it.
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, 100u);
  }
  settle();
  EXPECT_EQ(*sent, static_cast<int>(kXrayUDPQueue));

  // Datagrams queued when the connection closes still leave.
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(writer, writeTo(c, 10, dest("203.0.113.9:9000", net::Network::kUdp)),
                          [](std::exception_ptr, util::Result<std::size_t>) {});
  }
  // run() leaves the context stopped when it runs out of work; without restart() the next run()
  // would return at once and the three writes would never happen.
  writer.restart();
  writer.run();
  // Closing comes before settle(), so the three datagrams are still in the queue at this moment
  // and have to be sent during shutdown.
  c->Close();
  settle();
  EXPECT_EQ(*sent, static_cast<int>(kXrayUDPQueue) + 3);
}

TEST_F(PacketConnTest, AnswersComeBackWithTheirSourceAndReadsHonourTheDeadline) {
  auto c = listenAs("echo");
  ASSERT_TRUE(c);
  // Joins payload and source address into one string, so a single comparison checks both.
  auto reader = [](std::shared_ptr<net::PacketConn> conn) -> util::Task<util::Result<std::string>> {
    std::vector<std::uint8_t> buf(64);
    auto r = conn->ReadFrom(buf);
    auto got = co_await std::move(r);
    if (!got) co_return util::fail(got.error());
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size)) + "@" +
        got->from.hostPort();
  };
  auto w = start(writeTo(c, 3, dest("203.0.113.7:7", net::Network::kUdp)));
  ASSERT_TRUE(w->has_value() && **w);
  settle();
  auto got = start(reader(c));
  ASSERT_TRUE(got->has_value() && **got);
  EXPECT_EQ(***got, "ZZZ@203.0.113.7:7");

  c->SetReadDeadline(clock_.now() + 1s);
  // The deadline lies one second ahead. At 999 ms the read must still be waiting, and at exactly
  // 1000 ms it must have ended with the timeout flag.
  auto waiting = start(reader(c));
  advance(999ms);
  EXPECT_FALSE(waiting->has_value());
  advance(1ms);
  ASSERT_TRUE(waiting->has_value());
  ASSERT_FALSE(**waiting);
  EXPECT_TRUE((**waiting).error().hasFlag(util::ErrorFlag::kTimeout));

  // Without clearing it, the expired deadline would end the next read with a timeout, and the test
  // could not show that Close wakes a waiting reader.
  c->SetReadDeadline(std::nullopt);
  auto blocked = start(reader(c));
  c->Close();
  settle();
  ASSERT_TRUE(blocked->has_value());
  ASSERT_FALSE(**blocked);
  EXPECT_EQ((**blocked).error().text(), "use of closed network connection");
}

TEST_F(PacketConnTest, ASessionBindsToTheRoutedLegOnceTheGatePasses) {
  attachSelector(testing::planOf({{"leg1", false, false}, {"echo", false, false}}));
  sel_->refuse = util::Error("xray: the leg race found no leg");
  // leg() is read through the concrete type, so the pointer that listen() returns is cast first.
  auto c = std::dynamic_pointer_cast<xrayPacketConn>(listen());
  ASSERT_TRUE(c);
  EXPECT_TRUE(send(c, 10, "203.0.113.9:9000")) << "a refused datagram is dropped quietly";
  settle();
  // The refused datagram asked the gate once and left no trace: no leg is bound and no flow is
  // counted.
  EXPECT_EQ(sel_->gates, std::vector<bool>{true});
  EXPECT_EQ(c->leg(), "");
  EXPECT_EQ(host_->flows()->count(), 0);

  // A refusal is not final. The next datagram asks the gate again and binds the session; the one
  // after it does not ask, so three datagrams make two gate calls.
  sel_->refuse.reset();
  EXPECT_TRUE(send(c, 10, "203.0.113.9:9000"));
  EXPECT_TRUE(send(c, 10, "203.0.113.9:9000"));
  settle();
  EXPECT_EQ(sel_->gates, (std::vector<bool>{true, true})) << "bound sessions pass without a gate";
  EXPECT_EQ(c->leg(), "leg1");
  EXPECT_EQ(host_->flows()->count(), 1);
  c->Close();
  settle();
  // Closing the session must give its flow back, or the leg would go on looking busy.
  EXPECT_EQ(host_->flows()->count(), 0);
}

// Three silent sessions in a row raise a suspicion and reset the count. Four therefore give one
// suspicion and leave a count of 1, while two silent, one answered and two silent give none and
// leave 2.
TEST_F(PacketConnTest, UnansweredDNSSessionsInARowRaiseOneUDPSuspicion) {
  attachSelector(testing::planOf({{"leg1", false, false}, {"echo", false, false}}));
  struct Case {
    const char* name;
    std::vector<bool> answered;  // per session, in order
    std::size_t suspects;
    int countAfter;
  };
  for (const Case& c : std::vector<Case>{
           {"three silent", {false, false, false}, 1, 0},
           {"a reply breaks the run", {false, false, true, false, false}, 0, 2},
           {"four silent", {false, false, false, false}, 1, 1},
       }) {
    SCOPED_TRACE(c.name);
    sel_->suspects.clear();
    // Clears the count left by the previous case. The second case ends at 2, so without this the
    // first silent session of the next one would already raise a suspicion.
    evidence_->reply("leg1");
    for (bool answers : c.answered) {
      engine_.setScript("leg1", {.udpAnswers = answers});
      session("192.0.2.53:53", 1);
      // Moves past the 4s reply window, so each session is judged before the next one starts.
      advance(5s);
    }
    ASSERT_EQ(sel_->suspects.size(), c.suspects);
    if (c.suspects) {
      EXPECT_EQ(sel_->suspects[0],
                (Suspect{"leg1", "udp", "3 DNS sessions in a row got no reply within 4s"}));
    }
    EXPECT_EQ(evidence_->silentCount("leg1"), c.countAfter);
  }
}

// Three quiet sessions are enough if they go to different destinations, or if those to a single
// one are spread over more than 8s. Gaps of 5s put the starts at 0, 5 and 10s and raise a
// suspicion; gaps of 3s span only 6s and do not. The message adds up the datagrams: 2 + 3 + 2 = 7.
// Sessions with a single datagram do not count.
TEST_F(PacketConnTest, QuietSessionsToPublicDestinationsRaiseUDPAnySuspicion) {
  attachSelector(testing::planOf({{"leg1", false, true}, {"echo", false, false}}));
  struct Session {
    std::string to;
    int datagrams;
    util::Duration gapAfter;
  };
  struct Case {
    const char* name;
    std::vector<Session> sessions;
    std::vector<Suspect> want;
  };
  for (const Case& c : std::vector<Case>{
           {"one destination over more than 8s",
            {{"203.0.113.9:9000", 2, 5s}, {"203.0.113.9:9000", 2, 5s}, {"203.0.113.9:9000", 2, 5s}},
            {{"leg1", "udpany",
              "3 UDP sessions to one destination over 10s sent 6 datagrams and got no reply within "
              "4s"}}},
           {"one destination within 8s",
            {{"203.0.113.9:9000", 2, 3s}, {"203.0.113.9:9000", 2, 3s}, {"203.0.113.9:9000", 2, 5s}},
            {}},
           {"three destinations",
            {{"203.0.113.1:9000", 2, 1s}, {"203.0.113.2:9000", 3, 1s}, {"203.0.113.3:9000", 2, 5s}},
            {{"leg1", "udpany",
              "3 UDP sessions to 3 destinations sent 7 datagrams and got no reply within 4s"}}},
           {"single datagrams",
            {{"203.0.113.1:9000", 1, 1s}, {"203.0.113.2:9000", 1, 1s}, {"203.0.113.3:9000", 1, 5s}},
            {}},
           {"private, shared and local-discovery destinations",
            {{"10.1.2.3:9000", 2, 1s}, {"100.64.0.9:9000", 2, 1s}, {"203.0.113.3:5353", 2, 5s}},
            {}},
           {"UDP 443 on a leg that refuses it",
            {{"203.0.113.1:443", 2, 1s}, {"203.0.113.2:443", 2, 1s}, {"203.0.113.3:443", 2, 5s}},
            {}},
       }) {
    SCOPED_TRACE(c.name);
    sel_->suspects.clear();
    advance(61s);  // older records are forgotten
    for (const auto& s : c.sessions) {
      session(s.to, s.datagrams);
      // In each case the last gap is 5s, so the reply window of the final session has also passed
      // before the comparison.
      advance(s.gapAfter);
    }
    // Compares the complete list, so an additional suspicion fails the case just as an absent one
    // does.
    EXPECT_EQ(sel_->suspects, c.want);
  }
}

TEST(XrayUDPEvidence, OnlyPublicUnicastDestinationsOutsideDiscoveryPortsCount) {
  struct Case {
    std::string to;
    bool refuses443;
    bool counts;
  };
  for (const Case& c : std::vector<Case>{
           {"203.0.113.9:9000", false, true},   {"203.0.113.9:443", false, true},
           {"203.0.113.9:443", true, false},    {"192.168.1.1:9000", false, false},
           {"172.20.0.1:9000", false, false},   {"100.127.0.1:9000", false, false},
           {"127.0.0.1:9000", false, false},    {"224.0.0.251:9000", false, false},
           {"169.254.1.1:9000", false, false},  {"255.255.255.255:9000", false, false},
           {"203.0.113.9:137", false, false},   {"203.0.113.9:1900", false, false},
           {"203.0.113.9:3702", false, false},  {"203.0.113.9:5355", false, false},
           {"[2001:db8::1]:9000", false, true}, {"[fd00::1]:9000", false, false},
           {"[fe80::1]:9000", false, false},    {"[ff02::fb]:9000", false, false},
           {"example.com:9000", false, false},
       }) {
    // An empty key means that the destination is no evidence. Port 443 counts only when the leg
    // does not refuse it, and a host name never gets a key in this table, even with an ordinary
    // port.
    auto key = xrayUDPEvidence::anyKey(dest(c.to, net::Network::kUdp), c.refuses443);
    EXPECT_EQ(!key.empty(), c.counts) << c.to;
  }
}

// Both the address and port 53 must match for a destination to be DNS. A list of one's own
// replaces the built-in resolvers instead of extending them, so a default resolver is no longer
// recognised by the second object.
TEST(XrayUDPEvidence, TheResolverListIsASetting) {
  util::ManualClock clock;
  xrayUDPEvidence defaults(clock);
  EXPECT_TRUE(defaults.isDNS(dest("8.8.8.8:53", net::Network::kUdp)));
  EXPECT_TRUE(defaults.isDNS(dest("[2620:fe::fe]:53", net::Network::kUdp)));
  EXPECT_FALSE(defaults.isDNS(dest("8.8.8.8:5353", net::Network::kUdp)));
  xrayUDPEvidenceSettings own;
  own.resolvers = {boost::asio::ip::make_address("192.0.2.53")};
  xrayUDPEvidence custom(clock, own);
  EXPECT_FALSE(custom.isDNS(dest("8.8.8.8:53", net::Network::kUdp)));
  EXPECT_TRUE(custom.isDNS(dest("192.0.2.53:53", net::Network::kUdp)));
}

}  // namespace
}  // namespace config::xray
