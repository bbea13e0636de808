#include "core/config/policy/traffic_policy.h"

#include <gtest/gtest.h>

#include "test_support.h"

#include "core/config/reconnect/route_log_sink.h"
#include "core/connectivity/drive.h"
#include "net/protector.h"
#include "net/udp_dialer.h"

namespace {

using namespace std::chrono_literals;
using config::policy::TrafficPolicy;
using configyaml::ConfigNode;

TEST(TrafficPolicy, ValuesCountAsTrueOnlyWhenExactlyTrue) {
  struct Case {
    ConfigNode value;
    bool expected;
  };
  const std::vector<Case> cases = {
      {ConfigNode::boolean(true), true},
      {ConfigNode::text("true"), true},
      {ConfigNode::text("1"), true},
      {ConfigNode::boolean(false), false},
      {ConfigNode::text("TRUE"), false},
      {ConfigNode::text(" true"), false},
      {ConfigNode::text("yes"), false},
      {ConfigNode::integer(1), false},
      {ConfigNode(), false},
  };
  for (const auto& c : cases) {
    for (const char* key : {"blockUDP", "blockQUIC", "bittorrentDirect"}) {
      SCOPED_TRACE(key);
      auto p = config::policy::readTrafficPolicy(ConfigNode::map({{key, c.value}}));
      bool got = std::string(key) == "blockUDP"    ? p.blockUDP
                 : std::string(key) == "blockQUIC" ? p.blockQUIC
                                                   : p.bittorrentDirect;
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(p.blockUDP + p.blockQUIC + p.bittorrentDirect, c.expected ? 1 : 0);
    }
  }
  EXPECT_FALSE(config::policy::readTrafficPolicy(ConfigNode::text("blockUDP")).any());
}

TEST(TrafficPolicy, PolicyLine) {
  struct Case {
    TrafficPolicy p;
    const char* line;
  };
  for (const Case& c :
       {Case{{true, true, false}, "traffic policy: block-all-UDP"},
        Case{{false, true, false}, "traffic policy: block-QUIC(udp:443)"},
        Case{{false, false, true}, "traffic policy: bittorrent-direct"},
        Case{{true, false, true}, "traffic policy: block-all-UDP bittorrent-direct"},
        Case{{false, false, false}, "traffic policy:"}}) {
    EXPECT_EQ(config::policy::trafficPolicyLine(c.p), c.line);
  }
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousSink_ = config::reconnect::setRouteLogSink(
        [this](std::string_view line) { routeLog.emplace_back(line); });
  }
  void TearDown() override { config::reconnect::setRouteLogSink(previousSink_); }

  std::shared_ptr<config::TransportPair> pairOf(std::shared_ptr<net::StreamDialer> sd,
                                                std::shared_ptr<net::PacketListener> pl) {
    return std::make_shared<config::TransportPair>(
        config::StreamDialer{{net::ConnType::kTunneled, "203.0.113.9:8388"}, std::move(sd)},
        config::PacketListener{{net::ConnType::kTunneled, "203.0.113.9:8388"}, std::move(pl)});
  }

  boost::asio::io_context io;
  util::ManualClock clock;
  std::vector<std::string> routeLog;
  net::UDPDialer udp{
      testing_support::env(io.get_executor(), clock, net::SocketProtector::global())};
  std::shared_ptr<net::PacketListener> realUDP{&udp, [](auto*) {}};

 private:
  config::reconnect::RouteLogSink previousSink_;
};

TEST_F(PolicyTest, BlockUdpWinsOverBlockQuicAndKeepsTheProviderInfo) {
  auto pair = pairOf(nullptr, realUDP);
  config::policy::applyTrafficPolicy(pair, {true, true, false}, nullptr, &clock);
  EXPECT_NE(dynamic_cast<config::policy::blackholePacketListener*>(pair->packetListener.impl.get()),
            nullptr);
  EXPECT_EQ(pair->packetListener.info.firstHop, "203.0.113.9:8388");
  EXPECT_EQ(routeLog, std::vector<std::string>{"traffic policy: block-all-UDP"});
  EXPECT_EQ(config::policy::KnownUDPUnsupported(pair->packetListener.impl),
            "the blockUDP traffic policy drops all UDP");

  auto quic = pairOf(nullptr, realUDP);
  config::policy::applyTrafficPolicy(quic, {false, true, false}, nullptr, &clock);
  EXPECT_NE(dynamic_cast<config::policy::quicDropPacketListener*>(quic->packetListener.impl.get()),
            nullptr);
  EXPECT_EQ(config::policy::KnownUDPUnsupported(quic->packetListener.impl), "")
      << "QUIC-drop looks through to a plain listener";
  EXPECT_EQ(config::policy::KnownUDPUnsupported(nullptr), "");

  // A QUIC-drop around a black hole still tells the black hole's reason.
  auto both = std::make_shared<config::policy::quicDropPacketListener>(
      std::make_shared<config::policy::blackholePacketListener>(realUDP, &clock));
  EXPECT_EQ(config::policy::KnownUDPUnsupported(both), "the blockUDP traffic policy drops all UDP");

  auto off = pairOf(nullptr, realUDP);
  routeLog.clear();
  config::policy::applyTrafficPolicy(off, {}, nullptr, &clock);
  EXPECT_EQ(off->packetListener.impl, realUDP);
  EXPECT_TRUE(routeLog.empty());
}

TEST_F(PolicyTest, BlackHoleSendsNothingAndReadsWaitForDeadlineOrClose) {
  config::policy::blackholePacketListener hole(realUDP, &clock);
  auto opened = conntest::start(io, hole.ListenPacket(util::Context::background()));
  conntest::settle(io);
  auto conn = *opened->take();
  std::array<std::uint8_t, 4> data{1, 2, 3, 4};
  net::UdpEndpoint dst(boost::asio::ip::make_address_v4("127.0.0.1"), 53);
  auto w = conntest::start(io, conn->WriteTo(data, dst));
  conntest::settle(io);
  auto wr = w->take();
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error().text(), "udp blocked by traffic policy");

  std::array<std::uint8_t, 16> buf{};
  conn->SetReadDeadline(clock.now() + 1s);
  auto r = conntest::start(io, conn->ReadFrom(buf));
  conntest::advanceUntil(
      io, clock, [&] { return r->finished(); }, 900ms);
  EXPECT_FALSE(r->finished());
  conntest::advanceUntil(
      io, clock, [&] { return r->finished(); }, 200ms);
  ASSERT_TRUE(r->finished());
  EXPECT_TRUE(r->take().error().is(util::errDeadlineExceeded()));

  auto elapsed = conntest::start(io, conn->ReadFrom(buf));  // the deadline has passed already
  conntest::settle(io);
  ASSERT_TRUE(elapsed->finished());
  EXPECT_TRUE(elapsed->take().error().is(util::errDeadlineExceeded()));

  conn->SetReadDeadline(std::nullopt);
  auto untilClose = conntest::start(io, conn->ReadFrom(buf));
  conntest::advanceUntil(
      io, clock, [&] { return untilClose->finished(); }, 60s, 1s);
  EXPECT_FALSE(untilClose->finished()) << "no deadline: waits for close";
  conn->Close();
  conntest::settle(io);
  ASSERT_TRUE(untilClose->finished());
  EXPECT_TRUE(untilClose->take().error().is(config::policy::errClosedConn()));
  auto afterClose = conntest::start(io, conn->WriteTo(data, dst));
  conntest::settle(io);
  EXPECT_TRUE(afterClose->take().error().is(config::policy::errClosedConn()));
}

// The relay pushes the read deadline forward on every datagram it sends: a read already waiting
// must follow it both ways, or an upload-only flow ends after the first deadline.
TEST_F(PolicyTest, AWaitingReadFollowsItsDeadlineAsItMoves) {
  config::policy::blackholePacketListener hole(realUDP, &clock);
  for (bool blackhole : {false, true}) {
    SCOPED_TRACE(blackhole ? "black hole" : "plain UDP");
    net::PacketListener& listener = blackhole ? static_cast<net::PacketListener&>(hole) : udp;
    auto opened = conntest::start(io, listener.ListenPacket(util::Context::background()));
    conntest::settle(io);
    auto conn = *opened->take();
    std::array<std::uint8_t, 16> buf{};
    conn->SetReadDeadline(clock.now() + 1s);
    auto r = conntest::start(io, conn->ReadFrom(buf));
    conntest::advanceUntil(
        io, clock, [&] { return r->finished(); }, 800ms);
    conn->SetReadDeadline(clock.now() + 30s);
    conntest::advanceUntil(
        io, clock, [&] { return r->finished(); }, 5s, 500ms);
    EXPECT_FALSE(r->finished()) << "an extended deadline keeps the read waiting";
    conn->SetReadDeadline(clock.now() + 500ms);
    conntest::advanceUntil(
        io, clock, [&] { return r->finished(); }, 700ms);
    ASSERT_TRUE(r->finished()) << "a shortened deadline ends it";
    auto e = r->take().error();
    EXPECT_TRUE(e.hasFlag(util::ErrorFlag::kTimeout) || e.is(util::errDeadlineExceeded()))
        << e.text();
    conn->Close();
    conntest::settle(io);
  }
}

TEST_F(PolicyTest, QuicDropSwallowsPort443AndPassesOtherPorts) {
  // Real sockets on a loopback address of their own, one per port.
  auto addr = boost::asio::ip::make_address_v4("127.0.0.77");
  boost::asio::ip::udp::socket quic(io), other(io);
  boost::system::error_code ec;
  quic.open(boost::asio::ip::udp::v4());
  quic.bind({addr, 443}, ec);
  if (ec) GTEST_SKIP() << "cannot bind 127.0.0.77:443: " << ec.message();
  other.open(boost::asio::ip::udp::v4());
  other.bind({addr, 4433}, ec);
  ASSERT_FALSE(ec) << ec.message();
  quic.non_blocking(true);
  other.non_blocking(true);

  config::policy::quicDropPacketListener drop(realUDP);
  auto opened = conntest::start(io, drop.ListenPacket(util::Context::background()));
  for (int i = 0; i < 50 && !opened->finished(); ++i) conntest::settle(io);
  auto conn = *opened->take();
  std::vector<std::uint8_t> datagram(1200, 0xc3);
  auto to443 = conntest::start(io, conn->WriteTo(datagram, net::UdpEndpoint{addr, 443}));
  auto to4433 = conntest::start(io, conn->WriteTo(datagram, net::UdpEndpoint{addr, 4433}));
  for (int i = 0; i < 50 && !(to443->finished() && to4433->finished()); ++i) conntest::settle(io);
  EXPECT_EQ(*to443->take(), datagram.size()) << "reported as sent whole";
  EXPECT_EQ(*to4433->take(), datagram.size());
  std::array<std::uint8_t, 2048> buf{};
  std::size_t got = 0;
  for (int i = 0; i < 200 && got == 0; ++i) {
    got = other.receive(boost::asio::buffer(buf), 0, ec);
    if (ec) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got, datagram.size()) << "port 4433 passes";
  quic.receive(boost::asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, boost::asio::error::would_block) << "nothing reached port 443";
  conn->Close();
}

// Records the dials it is asked for and hands out streams that record writes.
class RecordingDialer final : public net::StreamDialer {
 public:
  struct Stream final : net::StreamConn {
    std::vector<std::uint8_t> written;
    bool closedWrite = false, closed = false;
    util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
      buf[0] = 'x';
      co_return std::size_t{1};
    }
    util::Task<util::Result<void>> Write(std::span<const std::uint8_t> d) override {
      written.insert(written.end(), d.begin(), d.end());
      co_return util::Result<void>{};
    }
    util::Result<void> CloseRead() override { return {}; }
    util::Result<void> CloseWrite() override {
      closedWrite = true;
      return {};
    }
    void Close() override { closed = true; }
  };
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    dialed.push_back(dest.hostPort());
    const std::any* v = ctx.value(config::policy::kClientSilentKey);
    silent.push_back(v != nullptr);
    auto s = std::make_shared<Stream>();
    streams.push_back(s);
    std::shared_ptr<net::StreamConn> c = s;
    co_return c;
  }
  std::vector<std::string> dialed;
  std::vector<bool> silent;
  std::vector<std::shared_ptr<Stream>> streams;
};

TEST_F(PolicyTest, BitTorrentHandshakeGoesDirectAndEverythingElseThroughTheProxy) {
  std::vector<std::uint8_t> handshake = {19};
  for (char ch : std::string("BitTorrent protocol")) handshake.push_back(ch);
  handshake.resize(68, 0);
  auto changed = handshake;
  changed[5] = 'x';
  struct Case {
    const char* name;
    std::vector<std::uint8_t> first;
    bool directPossible;
    bool expectDirect;
  };
  const std::vector<Case> cases = {
      {"handshake", handshake, true, true},
      {"one byte changed", changed, true, false},
      {"handshake but no direct egress now", handshake, false, false},
      {"short write", {19, 'B'}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = std::make_shared<RecordingDialer>();
    auto direct = std::make_shared<RecordingDialer>();
    bool possible = true;  // the feature is applied while direct dialing is possible
    auto pair = pairOf(proxy, realUDP);
    config::policy::applyTrafficPolicy(
        pair, {false, false, true},
        [&]() -> std::shared_ptr<net::StreamDialer> { return possible ? direct : nullptr; },
        &clock);
    possible = c.directPossible;
    EXPECT_EQ(pair->streamDialer.info.firstHop, "203.0.113.9:8388");
    auto dial = conntest::start(
        io, pair->streamDialer.impl->DialStream(util::Context::background(),
                                                testing_support::dest("198.51.100.7:6881")));
    conntest::settle(io);
    auto conn = *dial->take();
    EXPECT_TRUE(proxy->dialed.empty() && direct->dialed.empty()) << "no dial before data";
    ASSERT_TRUE(conn->CloseWrite());  // remembered until the dial
    auto w = conntest::start(io, conn->Write(c.first));
    conntest::settle(io);
    ASSERT_TRUE(w->take());
    auto& chosen = c.expectDirect ? direct : proxy;
    auto& other = c.expectDirect ? proxy : direct;
    ASSERT_EQ(chosen->dialed, std::vector<std::string>{"198.51.100.7:6881"});
    EXPECT_TRUE(other->dialed.empty());
    EXPECT_EQ(chosen->streams[0]->written, c.first);
    EXPECT_TRUE(chosen->streams[0]->closedWrite);
    EXPECT_FALSE(chosen->silent[0]);
    conn->Close();
    EXPECT_TRUE(chosen->streams[0]->closed);
  }
}

TEST_F(PolicyTest, ServerSpeaksFirstIsDialledThroughTheProxyAfterHalfASecond) {
  auto proxy = std::make_shared<RecordingDialer>();
  auto direct = std::make_shared<RecordingDialer>();
  auto pair = pairOf(proxy, realUDP);
  config::policy::applyTrafficPolicy(
      pair, {false, false, true}, [&]() -> std::shared_ptr<net::StreamDialer> { return direct; },
      &clock);
  auto dial =
      conntest::start(io, pair->streamDialer.impl->DialStream(
                              util::Context::background(), testing_support::dest("mail.test:25")));
  conntest::settle(io);
  auto conn = *dial->take();
  std::array<std::uint8_t, 8> buf{};
  auto r = conntest::start(io, conn->Read(buf));
  conntest::advanceUntil(
      io, clock, [&] { return r->finished(); }, 400ms, 50ms);
  EXPECT_FALSE(r->finished());
  EXPECT_TRUE(proxy->dialed.empty());
  conntest::advanceUntil(
      io, clock, [&] { return r->finished(); }, 200ms, 50ms);
  ASSERT_TRUE(r->finished());
  EXPECT_EQ(*r->take(), 1u);
  ASSERT_EQ(proxy->dialed.size(), 1u);
  EXPECT_TRUE(proxy->silent[0]) << "the client did not speak first";
  EXPECT_TRUE(direct->dialed.empty());
  // Later writes use the same stream: one dial only.
  std::array<std::uint8_t, 3> hi{'H', 'I', '\n'};
  auto w = conntest::start(io, conn->Write(hi));
  conntest::settle(io);
  ASSERT_TRUE(w->take());
  EXPECT_EQ(proxy->dialed.size(), 1u);

  // Closed before any dial: reads and writes fail, nothing is dialled.
  auto dial2 =
      conntest::start(io, pair->streamDialer.impl->DialStream(
                              util::Context::background(), testing_support::dest("mail.test:25")));
  conntest::settle(io);
  auto conn2 = *dial2->take();
  conn2->Close();
  auto r2 = conntest::start(io, conn2->Read(buf));
  auto w2 = conntest::start(io, conn2->Write(hi));
  conntest::settle(io);
  EXPECT_TRUE(r2->take().error().is(config::policy::errClosedConn()));
  EXPECT_TRUE(w2->take().error().is(config::policy::errClosedConn()));
  EXPECT_EQ(proxy->dialed.size(), 1u);
}

TEST_F(PolicyTest, GateRefusesBeforeAnyDialAndNoDirectEgressTurnsTheFeatureOff) {
  auto proxy = std::make_shared<RecordingDialer>();
  auto direct = std::make_shared<RecordingDialer>();
  auto pair = pairOf(proxy, realUDP);
  config::policy::applyTrafficPolicyGated(
      pair, {false, false, true}, [&]() -> std::shared_ptr<net::StreamDialer> { return direct; },
      [](const net::Destination& dest) -> std::optional<util::Error> {
        if (dest.hostPort() == "blocked.test:1") return util::Error("route blocked");
        return std::nullopt;
      },
      &clock);
  auto refused = conntest::start(
      io, pair->streamDialer.impl->DialStream(util::Context::background(),
                                              testing_support::dest("blocked.test:1")));
  conntest::settle(io);
  EXPECT_EQ(refused->take().error().text(), "route blocked");

  routeLog.clear();
  auto noDirect = pairOf(proxy, realUDP);
  config::policy::applyTrafficPolicy(
      noDirect, {false, false, true}, [] { return std::shared_ptr<net::StreamDialer>(); }, &clock);
  EXPECT_EQ(noDirect->streamDialer.impl, proxy) << "nothing wrapped without direct egress";
  EXPECT_EQ(routeLog, std::vector<std::string>{
                          "traffic policy: bittorrent-direct switched off - no direct egress "
                          "from this route"});
}

}  // namespace
