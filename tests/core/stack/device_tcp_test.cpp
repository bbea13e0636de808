// Client TCP connections from a device interface: over the link to the TUN (lwIP at both ends)
// while the TUN serves its own flows, and against a scripted peer where the peer must misbehave.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <set>

#include "core/stack/adapter_state.h"
#include "core/stack/device_fixture.h"
#include "core/stack/errors.h"
#include "test_support.h"

namespace stacktest {
namespace {

using stack::tcpConnState;

class DeviceTcpTest : public DeviceFixture {};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

TEST_F(DeviceTcpTest, ExchangesBothWaysWithHalfCloseWhileTheTunServesItsOwnFlow) {
  AppFlow app = open({93, 184, 216, 34}, 443);
  auto appConn = tcpH->accepted.at(0).conn;

  Linked l = dialOverLink(8080);
  ASSERT_TRUE(l.client);
  // The TUN saw an application at the device's address dialing the peer.
  EXPECT_EQ(tcpH->accepted.back().target, stack::TcpEndpoint(v4(kPeerAddr), 8080));
  EXPECT_EQ(l.client->RemoteAddr(), stack::TcpEndpoint(v4(kPeerAddr), 8080));
  EXPECT_EQ(l.client->LocalAddr().address(), v4(kDevAddr));
  EXPECT_EQ(l.server->LocalAddr(), l.client->LocalAddr());
  EXPECT_EQ(l.client->state(), tcpConnState::kConnected);

  // Device to peer, and the application's flow in between.
  const Bytes request = pattern(3000, 1);
  auto wrote = pumped(l.client->Write(request));
  ASSERT_TRUE(wrote && *wrote);
  send(app, text("app request"));
  auto got = pumped(readAll(l.server, request.size()));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, request);
  Bytes appGot;
  ASSERT_TRUE(read(appConn, appGot));
  EXPECT_EQ(appGot, text("app request"));

  // Peer to device: more than the first window, so the device's reads must reopen it.
  const Bytes bulk = pattern(300000, 2);
  std::optional<util::Result<void>> bulkWrote;
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { bulkWrote = co_await l.server->Write(bulk); },
      boost::asio::detached);
  auto bulkGot = pumped(readAll(l.client, bulk.size()), std::chrono::seconds(30));
  ASSERT_TRUE(bulkGot && *bulkGot);
  EXPECT_EQ(**bulkGot, bulk);
  ASSERT_TRUE(bulkWrote && *bulkWrote);
  ASSERT_TRUE(write(appConn, text("app reply")));
  absorb(app);
  EXPECT_EQ(app.received, text("app reply"));

  // The device half-closes: the peer reads to its end and still answers.
  ASSERT_TRUE(l.client->CloseWrite());
  auto eof = pumped(readOnce(l.server));
  ASSERT_TRUE(eof && *eof);
  EXPECT_EQ(**eof, 0u);
  auto late = pumped(l.server->Write(text("after your FIN")));
  ASSERT_TRUE(late && *late);
  auto lateGot = pumped(readAll(l.client, 14));
  ASSERT_TRUE(lateGot && *lateGot);
  EXPECT_EQ(**lateGot, text("after your FIN"));
  ASSERT_TRUE(l.server->CloseWrite());
  auto clientEof = pumped(readOnce(l.client));
  ASSERT_TRUE(clientEof && *clientEof);
  EXPECT_EQ(**clientEof, 0u);
  pump();
  EXPECT_EQ(l.client->state(), tcpConnState::kClosed);
  EXPECT_EQ(l.server->state(), tcpConnState::kClosed);

  // Every packet the device sent came from its address, within its MTU, with good checksums.
  for (const auto& p : devSent) {
    auto parsed = parse(p);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->src, kDevAddr);
    EXPECT_TRUE(parsed->checksumsOk);
    EXPECT_LE(p.size(), kDevMtu);
  }
  for (const auto& p : log()) EXPECT_NE(p.dst, kDevAddr) << "device traffic in the TUN's log";

  // The application flow is untouched by all of it.
  send(app, text("still here"));
  appGot.clear();
  ASSERT_TRUE(read(appConn, appGot));
  EXPECT_EQ(appGot, text("still here"));
}

TEST_F(DeviceTcpTest, SegmentsTowardTheDeviceFitItsMtu) {
  Linked l = dialOverLink(9000);
  ASSERT_TRUE(l.client);
  // The fixture keeps the divert until its tear-down, whose resets still pass through it: the
  // figure must outlive this body.
  auto biggest = std::make_shared<std::size_t>(0);
  divertTun = [this, biggest](const Bytes& p) {
    auto parsed = parse(p);
    if (!parsed || parsed->dst != kDevAddr) return false;
    *biggest = std::max(*biggest, p.size());
    toDev.push_back(p);
    return true;
  };
  const Bytes bulk = pattern(50000, 3);
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { (void)co_await l.server->Write(bulk); },
      boost::asio::detached);
  auto got = pumped(readAll(l.client, bulk.size()), std::chrono::seconds(30));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, bulk);
  EXPECT_EQ(*biggest, kDevMtu) << "full segments are exactly as large as the device's MTU allows";
}

// Segments the device sent and the link lost. Holes the peer's duplicate and partial ACKs point
// at are resent at once, however many one window has, rather than one per retransmission timeout;
// only a loss that nothing follows waits for that timer, whose floor fits a real path (200-300 ms
// after the last acknowledgement), not lwIP's stock 1-1.5 s. The time is stack time: the link
// itself takes none.
TEST_F(DeviceTcpTest, RepairsLostSegmentsWithoutStallingTheConnection) {
  constexpr std::size_t kSegments = 48;
  struct Case {
    const char* name;
    std::set<std::size_t> lost;  // data segments by order of first sending
    util::Duration atLeast, atMost;
  };
  // A few timer periods (delayed ACKs), well before any retransmission timeout.
  constexpr util::Duration kRepaired = 3 * stack::LwipStack::kTick;
  const std::vector<Case> cases = {
      {"nothing lost", {}, {}, kRepaired},
      {"one segment", {12}, {}, kRepaired},
      {"six in a row", {12, 13, 14, 15, 16, 17}, {}, kRepaired},
      {"four holes of one window", {12, 14, 16, 18}, {}, kRepaired},
      // Dupacks for the first hole only: nothing new follows the later ones.
      {"three in a row near the end", {kSegments - 8, kSegments - 7, kSegments - 6}, {}, kRepaired},
      {"the last segment",
       {kSegments - 1},
       std::chrono::milliseconds(200),
       std::chrono::milliseconds(400)},
  };
  std::uint16_t port = 7100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Linked l = dialOverLink(port++);
    ASSERT_TRUE(l.client);
    std::set<std::uint32_t> sent;
    std::size_t index = 0;
    std::size_t lostCount = 0;
    loseFromDev = [&](const Bytes& p) {
      auto seg = parse(p);
      if (!seg || seg->payload.empty() || !sent.insert(seg->seq).second) return false;
      const bool lose = c.lost.count(index++) > 0;
      lostCount += lose;
      return lose;
    };
    // Whole segments: the device's MSS is its MTU less the headers.
    const Bytes data = pattern(kSegments * (kDevMtu - 40), 7);
    std::optional<util::Result<void>> wrote;
    boost::asio::co_spawn(
        io, [&]() -> util::Task<void> { wrote = co_await l.client->Write(data); },
        boost::asio::detached);
    const auto start = clock.now();
    auto got = pumped(readAll(l.server, data.size()), std::chrono::seconds(10));
    const auto took = clock.now() - start;
    loseFromDev = nullptr;
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, data);
    EXPECT_EQ(index, kSegments) << "segments sent for the first time";
    EXPECT_EQ(lostCount, c.lost.size());
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    ASSERT_TRUE(wrote && *wrote);
    l.client->Close();
    l.server->Close();
    pump();
  }
}

// A peer that acknowledges nothing any more, as when the tunnel under the connection goes down:
// the device's connection keeps resending for minutes (a short outage costs it nothing), then
// gives up with an error after about a quarter of an hour, as other stacks do.
TEST_F(DeviceTcpTest, GivesUpOnASilentPeerAfterMinutesNotSeconds) {
  using std::chrono::minutes;
  auto until = [&](util::Duration d) {
    for (const auto end = clock.now() + d; clock.now() < end;) {
      pump();
      clock.advance(stack::LwipStack::kTick);
    }
  };
  // lwIP's TCP timer runs while it has connections, and times no round trip before its first
  // coarse period: another connection gets it going.
  Linked other = dialOverLink(7199);
  ASSERT_TRUE(other.client);
  until(std::chrono::seconds(1));
  Linked l = dialOverLink(7200);
  ASSERT_TRUE(l.client);
  // An exchange first: the connection knows its (short) round trip.
  auto hello = pumped(l.client->Write(text("hello")));
  ASSERT_TRUE(hello && *hello);
  auto heard = pumped(readAll(l.server, 5));
  ASSERT_TRUE(heard && *heard);
  loseFromDev = [](const Bytes&) { return true; };
  auto wrote = pumped(l.client->Write(text("into the void")));
  ASSERT_TRUE(wrote && *wrote);
  until(minutes(10));
  EXPECT_EQ(l.client->state(), tcpConnState::kConnected) << "gave up within 10 minutes";
  until(minutes(7));
  EXPECT_EQ(l.client->state(), tcpConnState::kErrored) << "still trying after 17 minutes";
  loseFromDev = nullptr;
}

TEST_F(DeviceTcpTest, TunAcceptsOnAPortThatIsADeviceConnectionsLocalPort) {
  Linked l = dialOverLink(8080);
  ASSERT_TRUE(l.client);
  const std::uint16_t shared = l.client->LocalAddr().port();
  const auto before = tcpH->accepted.size();
  AppFlow app = open({198, 51, 100, 20}, shared);
  EXPECT_NE(app.ack, 0u);
  ASSERT_EQ(tcpH->accepted.size(), before + 1);
  EXPECT_EQ(tcpH->accepted.back().target.port(), shared);
  // Both keep working.
  send(app, text("a"));
  Bytes got;
  ASSERT_TRUE(read(tcpH->accepted.back().conn, got));
  auto w = pumped(l.client->Write(text("b")));
  ASSERT_TRUE(w && *w);
  auto r = pumped(readAll(l.server, 1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, text("b"));
}

TEST_F(DeviceTcpTest, DroppingTheLastReferenceClosesTheConnection) {
  Linked l = dialOverLink(8081);
  ASSERT_TRUE(l.client);
  l.client.reset();
  auto eof = pumped(readOnce(l.server));
  ASSERT_TRUE(eof && *eof);
  EXPECT_EQ(**eof, 0u) << "the peer sees an orderly end";
}

TEST_F(DeviceTcpTest, DialFailures) {
  linked = false;  // the test answers for the peer
  struct Case {
    const char* name;
    std::function<void(const Parsed& syn)> peer;  // what happens once the SYN is out
    util::Duration wait;
    std::string error;  // the start of the dial's error text
    bool timeout = false;
  };
  util::Context current = util::Context::background();
  const Case cases[] = {
      {"refused",
       [&](const Parsed& syn) {
         TcpSeg rst{syn.dst, syn.src, syn.dport, syn.sport, 0, syn.seq + 1, kRst | kAck};
         ASSERT_TRUE(dev->Input(tcp(rst)));
       },
       std::chrono::seconds(1), "stack: dial: Connection refused"},
      // lwIP sends the SYN seven times, 3 s apart, then gives up.
      {"never answered", [](const Parsed&) {}, std::chrono::seconds(30),
       "stack: dial: Connection timed out", true},
      {"cancelled", [&](const Parsed&) { current.cancel(); }, std::chrono::seconds(1),
       util::errCanceled().text()},
  };
  std::uint16_t port = 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = util::Context::withCancel(util::Context::background());
    fromDev.clear();
    const auto registered = stack::detail::snapshotTcp().size();
    std::optional<util::Result<std::shared_ptr<stack::TcpConn>>> dialed;
    boost::asio::co_spawn(
        io,
        [&, to = stack::TcpEndpoint(v4({10, 9, 0, 77}), port++)]() -> util::Task<void> {
          auto ctx = current;
          dialed = co_await dev->DialTcp(ctx, to);
        },
        boost::asio::detached);
    drain();
    ASSERT_FALSE(fromDev.empty());
    auto syn = parse(fromDev.front());
    ASSERT_TRUE(syn);
    ASSERT_EQ(syn->flags, kSyn);
    EXPECT_EQ(syn->src, kDevAddr);
    c.peer(*syn);
    advance(c.wait);
    ASSERT_TRUE(dialed.has_value());
    ASSERT_FALSE(*dialed);
    EXPECT_EQ(dialed->error().text().rfind(c.error, 0), 0u) << dialed->error().text();
    EXPECT_EQ(dialed->error().hasFlag(util::ErrorFlag::kTimeout), c.timeout);
    EXPECT_EQ(stack::detail::snapshotTcp().size(), registered) << "the connection is released";
  }
}

TEST_F(DeviceTcpTest, DialRefusesWhatTheInterfaceCannotDo) {
  struct Case {
    const char* name;
    stack::TcpEndpoint to;
    std::optional<boost::asio::ip::address_v4> from;
    const char* error;
  };
  const Case cases[] = {
      {"from an address not its own",
       {v4(kPeerAddr), 80},
       v4({10, 9, 0, 3}),
       "stack: dial: not an address of this interface"},
      {"to IPv6",
       {boost::asio::ip::make_address("2001:db8::1"), 80},
       std::nullopt,
       "stack: dial: IPv4 destinations only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = pumped(dev->DialTcp(util::Context::background(), c.to, c.from));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().text(), c.error);
  }
  // Through the stream dialer: names are not dialed, addresses are.
  auto dialer = dev->StreamDialer();
  auto named = pumped(
      dialer->DialStream(util::Context::background(), testing_support::dest("example.com:80")));
  ASSERT_TRUE(named);
  EXPECT_FALSE(*named);
  auto addressed = pumped(
      dialer->DialStream(util::Context::background(), testing_support::dest("10.9.0.1:8443")));
  ASSERT_TRUE(addressed && *addressed);
  EXPECT_EQ(tcpH->accepted.back().target.port(), 8443);
}

}  // namespace
}  // namespace stacktest
