// Mux.Cool against v2ray 4.34 on loopback, on vless (command 3) and vmess ("v1.mux.cool")
// carriers: half-closes each way, 10 MB both ways, 20 streams and a UDP flow on one carrier (the
// server sees one connection), and a session whose application stops reading, which is reset after
// the stall limit while its neighbours go on.
#include <gtest/gtest.h>

#include "proto/mux/client.h"
#include "proto/v2ray/v2ray_client_test.h"
#include "proto/vless/vless.h"
#include "proto/vmess/vmess.h"

namespace proto::mux {
namespace {

using testing_support::Transport;
using testing_support::V2rayFixture;

class MuxV2rayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new V2rayFixture(); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  // A mux dialer over vless or vmess reaching the server's TCP inbound at `port`.
  std::shared_ptr<MuxDialer> muxDialer(bool vless, std::uint16_t port, MuxSettings settings,
                                       WorkerOptions base = {}) {
    auto raw = std::make_shared<net::StreamDialerEndpoint>(
        tcp_, testing_support::dest("127.0.0.1:" + std::to_string(port)));
    MuxDialer::OpenCarrier carrier;
    MuxDialer::OpenStream stream;
    MuxDialer::OpenPacket packet;
    if (vless) {
      vless::VlessOptions o;
      o.id = *vless::parseUuid(testing_support::kV2rayId);
      auto d = std::make_shared<vless::VlessDialer>(raw, o, clock());
      carrier = [d](util::Context ctx) { return d->DialMux(std::move(ctx)); };
      stream = [d](util::Context ctx, net::Destination dest) {
        return d->DialStream(std::move(ctx), std::move(dest));
      };
      packet = [d](util::Context ctx, net::Destination dest) {
        return d->DialPacket(std::move(ctx), std::move(dest));
      };
    } else {
      vmess::VmessOptions o;
      o.id = *vless::parseUuid(testing_support::kV2rayId);
      auto d = *vmess::VmessDialer::make(raw, o, clock());
      carrier = [d](util::Context ctx) { return d->DialMux(std::move(ctx)); };
      stream = [d](util::Context ctx, net::Destination dest) {
        return d->DialStream(std::move(ctx), std::move(dest));
      };
      packet = [d](util::Context ctx, net::Destination dest) {
        return d->DialPacket(std::move(ctx), std::move(dest));
      };
    }
    settings.enabled = true;
    return std::make_shared<MuxDialer>(settings, base, carrier, stream, packet, clock());
  }

  util::Clock& clock() { return manual_ ? static_cast<util::Clock&>(*manual_) : real_; }

  static V2rayFixture* fixture_;
  boost::asio::io_context io_;
  util::RealClock real_{io_.get_executor()};
  std::unique_ptr<util::ManualClock> manual_;
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ =
      std::make_shared<net::TCPDialer>(testing_support::env(io_.get_executor(), real_, protector_));
  testing_support::TcpPeer echo_{testing_support::TcpPeer::Mode::kEcho};
};

V2rayFixture* MuxV2rayTest::fixture_ = nullptr;

struct Carrier {
  const char* name;
  bool vless;
};
const Carrier kCarriers[] = {{"vless", true}, {"vmess", false}};

std::uint16_t tcpPort(const V2rayFixture& f, bool vless) {
  return f.server.port(vless ? V2rayFixture::kVlessTcp : V2rayFixture::kVmessTcp);
}

TEST_F(MuxV2rayTest, HalfCloseEachWayAndTenMegabytesBothWays) {
  testing_support::TcpPeer greeter(testing_support::TcpPeer::Mode::kGreet, "server speaks first");
  const std::string big = testing_support::pseudoRandomText(10 * 1024 * 1024 + 3);
  for (const auto& c : kCarriers) {
    SCOPED_TRACE(c.name);
    auto d = muxDialer(c.vless, tcpPort(*fixture_, c.vless), {});
    auto r = testing_support::run(
        io_,
        [&]() -> util::Task<util::Result<void>> {
          // Client to server: our end reaches the echo server, whose end comes back.
          auto dial =
              d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
          auto conn = co_await std::move(dial);
          if (!conn) co_return util::fail(conn.error());
          auto ex = testing_support::exchange(*conn, "ping over mux", false);
          auto got = co_await std::move(ex);
          if (!got) co_return util::fail(got.error());
          EXPECT_EQ(*got, "ping over mux");
          // v2ray's direct outbound keeps the target open after our end and closes the flow once
          // the downlink has idled 1 s, reporting that end as an error: the session ends only
          // because our End reached the server.
          if (auto cw = (*conn)->CloseWrite(); !cw) co_return util::fail(cw.error());
          auto ending = testing_support::readToEnd(*conn);
          auto end = co_await std::move(ending);
          EXPECT_TRUE(end.first.empty());
          if (end.second) {
            EXPECT_NE(end.second->text().find("mux: the server ended the sub-session"),
                      std::string::npos)
                << end.second->text();
          }
          (*conn)->Close();

          // Server to client: the greeting, then the server's end, before we wrote anything.
          auto dial2 =
              d->DialStream(util::Context::background(), testing_support::dest(greeter.addr()));
          auto conn2 = co_await std::move(dial2);
          if (!conn2) co_return util::fail(conn2.error());
          std::string greeting;
          std::vector<std::uint8_t> buf(256);
          for (int i = 0; i < 50; ++i) {
            auto read = (*conn2)->Read(buf);
            auto n = co_await std::move(read);
            if (!n) co_return util::fail(n.error());
            if (*n == 0) break;
            greeting.append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          EXPECT_EQ(greeting, "server speaks first");
          (*conn2)->Close();

          // 10 MB up and the same 10 MB down, at once.
          auto dial3 =
              d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
          auto conn3 = co_await std::move(dial3);
          if (!conn3) co_return util::fail(conn3.error());
          auto ex3 = testing_support::exchange(*conn3, big, false);
          auto echoed = co_await std::move(ex3);
          if (!echoed) co_return util::fail(echoed.error());
          EXPECT_EQ(echoed->size(), big.size());
          EXPECT_EQ(testing_support::sha256Hex(*echoed), testing_support::sha256Hex(big));
          (*conn3)->Close();
          co_return util::Result<void>{};
        }(),
        std::chrono::seconds(120));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(d->workers().size(), 1u);
  }
}

TEST_F(MuxV2rayTest, TwentyStreamsAndUdpShareOneCarrier) {
  testing_support::UdpEchoPeer udp;
  for (const auto& c : kCarriers) {
    SCOPED_TRACE(c.name);
    testing_support::CountingForwarder forwarder(tcpPort(*fixture_, c.vless));
    MuxSettings s;
    s.concurrency = 32;
    auto d = muxDialer(c.vless, forwarder.port(), s);
    auto r = testing_support::run(
        io_,
        [&]() -> util::Task<util::Result<int>> {
          auto ex = co_await boost::asio::this_coro::executor;
          auto one = [](std::shared_ptr<MuxDialer> dialer, std::string target,
                        std::string data) -> util::Task<util::Result<std::string>> {
            auto dial =
                dialer->DialStream(util::Context::background(), testing_support::dest(target));
            auto conn = co_await std::move(dial);
            if (!conn) co_return util::fail(conn.error());
            auto x = testing_support::exchange(*conn, data, false);
            auto got = co_await std::move(x);
            (*conn)->Close();
            co_return got;
          };
          // All 20 dials start before any finishes, so they share whatever carrier exists.
          std::vector<std::shared_ptr<std::optional<util::Result<std::string>>>> results;
          auto done = std::make_shared<int>(0);
          for (int i = 0; i < 20; ++i) {
            auto slot = std::make_shared<std::optional<util::Result<std::string>>>();
            results.push_back(slot);
            auto task = one(d, echo_.addr(), testing_support::pseudoRandomText(50000 + i, i + 1));
            boost::asio::co_spawn(ex, std::move(task),
                                  [slot, done](std::exception_ptr, util::Result<std::string> v) {
                                    slot->emplace(std::move(v));
                                    ++*done;
                                  });
          }
          auto target = testing_support::dest(udp.addr(), net::Network::kUdp);
          auto dialUdp = d->DialPacket(util::Context::background(), target);
          auto pc = co_await std::move(dialUdp);
          if (!pc) co_return util::fail(pc.error());
          const std::string dg = "datagram on the mux carrier";
          auto write =
              (*pc)->WriteTo({reinterpret_cast<const std::uint8_t*>(dg.data()), dg.size()}, target);
          if (auto wrote = co_await std::move(write); !wrote) co_return util::fail(wrote.error());
          std::vector<std::uint8_t> buf(2048);
          auto read = (*pc)->ReadFrom(buf);
          auto got = co_await std::move(read);
          if (!got) co_return util::fail(got.error());
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->size), dg);
          (*pc)->Close();
          util::RealClock waitClock(ex);
          auto background = util::Context::background();
          for (int i = 0; i < 600 && *done < 20; ++i) {
            auto nap = waitClock.sleep(background, std::chrono::milliseconds(50));
            co_await std::move(nap);
          }
          for (int i = 0; i < 20; ++i) {
            if (!*results[i]) co_return util::fail("a stream did not finish");
            if (!**results[i]) co_return util::fail((**results[i]).error());
            EXPECT_EQ((**results[i])->size(), 50000u + i);
          }
          co_return forwarder.connections();
        }(),
        std::chrono::seconds(90));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(d->workers().size(), 1u);
  }
}

TEST_F(MuxV2rayTest, StalledSessionIsResetAndTheOthersGoOn) {
  manual_ = std::make_unique<util::ManualClock>();
  testing_support::TcpPeer blaster(testing_support::TcpPeer::Mode::kBlast, {}, 8 * 1024 * 1024);
  WorkerOptions base;
  base.sessionQueueBytes = 64 * 1024;
  base.stallLimit = std::chrono::seconds(5);
  base.keepAlive = util::Duration::zero();
  auto d = muxDialer(true, tcpPort(*fixture_, true), {}, base);
  auto r = testing_support::run(
      io_,
      [&]() -> util::Task<util::Result<void>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto dialA =
            d->DialStream(util::Context::background(), testing_support::dest(blaster.addr()));
        auto slow = co_await std::move(dialA);
        if (!slow) co_return util::fail(slow.error());
        // The New frame goes out with a read; this one read takes a little and then stops.
        std::vector<std::uint8_t> buf(1024);
        auto first = (*slow)->Read(buf);
        if (auto n = co_await std::move(first); !n) co_return util::fail(n.error());
        // The blaster fills the slow session's queue and the carrier's reader waits for room.
        util::RealClock waitClock(ex);
        auto background = util::Context::background();
        auto worker = d->workers().at(0);
        // The stall's timer is not the only one on the clock (a read deadline may wait there
        // too): the full queue tells that the reader waits.
        for (int i = 0; i < 400 && (worker->queuedBytes() < base.sessionQueueBytes ||
                                    manual_->pendingTimers() == 0);
             ++i) {
          auto nap = waitClock.sleep(background, std::chrono::milliseconds(25));
          co_await std::move(nap);
        }
        EXPECT_GE(manual_->pendingTimers(), 1u);
        EXPECT_GE(worker->queuedBytes(), base.sessionQueueBytes);

        // A neighbour's echo cannot come back while the reader waits ...
        auto dialB =
            d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
        auto fast = co_await std::move(dialB);
        if (!fast) co_return util::fail(fast.error());
        // ... until the stall limit passes and the slow session alone is reset.
        manual_->advance(base.stallLimit);
        auto x = testing_support::exchange(*fast, "neighbour", false);
        auto echoed = co_await std::move(x);
        if (!echoed) co_return util::fail(echoed.error());
        EXPECT_EQ(*echoed, "neighbour");
        util::Result<std::size_t> n = std::size_t{1};
        for (int i = 0; i < 1000 && n && *n > 0; ++i) {
          auto read = (*slow)->Read(buf);
          n = co_await std::move(read);
        }
        EXPECT_FALSE(n);
        if (!n) {
          EXPECT_NE(n.error().text().find("mux: sub-session reset"), std::string::npos)
              << n.error().text();
        }
        EXPECT_EQ(worker->sessionCount(), 1u);
        (*fast)->Close();
        (*slow)->Close();
        co_return util::Result<void>{};
      }(),
      std::chrono::seconds(60));
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(MuxV2rayTest, RetiredWorkerClosesAfterItsLastSessionAndReleaseClosesAtOnce) {
  auto d = muxDialer(true, tcpPort(*fixture_, true), {});
  auto r = testing_support::run(io_, [&]() -> util::Task<util::Result<void>> {
    auto dial = d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
    auto conn = co_await std::move(dial);
    if (!conn) co_return util::fail(conn.error());
    auto worker = d->workers().at(0);
    worker->retire();
    EXPECT_FALSE(worker->hasRoom());
    EXPECT_FALSE(worker->closed());
    auto x = testing_support::exchange(*conn, "still served", false);
    auto got = co_await std::move(x);
    if (!got) co_return util::fail(got.error());
    EXPECT_EQ(*got, "still served");
    EXPECT_FALSE(worker->closed());
    (*conn)->Close();
    EXPECT_TRUE(worker->closed());

    // A new carrier for the next stream; releasing it fails its session at once.
    auto dial2 = d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
    auto conn2 = co_await std::move(dial2);
    if (!conn2) co_return util::fail(conn2.error());
    auto second = d->workers().at(0);
    EXPECT_NE(second, worker);
    second->release();
    std::vector<std::uint8_t> buf(16);
    auto read = (*conn2)->Read(buf);
    auto n = co_await std::move(read);
    EXPECT_FALSE(n);
    EXPECT_TRUE(second->closed());
    co_return util::Result<void>{};
  }());
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(MuxV2rayTest, KeepAliveOnAQuietCarrierAndIdleClose) {
  manual_ = std::make_unique<util::ManualClock>();
  WorkerOptions base;
  base.keepAlive = std::chrono::seconds(16);
  auto d = muxDialer(true, tcpPort(*fixture_, true), {}, base);
  auto r = testing_support::run(
      io_,
      [&]() -> util::Task<util::Result<void>> {
        auto dial = d->DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
        auto conn = co_await std::move(dial);
        if (!conn) co_return util::fail(conn.error());
        auto x = testing_support::exchange(*conn, "before", false);
        if (auto got = co_await std::move(x); !got) co_return util::fail(got.error());
        auto worker = d->workers().at(0);
        // A period with traffic sends nothing extra; a quiet one sends a KeepAlive frame, which
        // the server takes without harm to the session.
        manual_->advance(base.keepAlive);
        manual_->advance(base.keepAlive);
        auto y = testing_support::exchange(*conn, "after a keep-alive", false);
        auto echoed = co_await std::move(y);
        if (!echoed) co_return util::fail(echoed.error());
        EXPECT_EQ(*echoed, "after a keep-alive");
        EXPECT_FALSE(worker->closed());
        // Without sessions for a whole period the carrier closes.
        (*conn)->Close();
        manual_->advance(base.keepAlive);
        EXPECT_FALSE(worker->closed());  // the session was there during this period
        manual_->advance(base.keepAlive);
        EXPECT_TRUE(worker->closed());
        EXPECT_TRUE(d->workers().empty());
        co_return util::Result<void>{};
      }(),
      std::chrono::seconds(30));
  ASSERT_TRUE(r) << r.error().text();
}

TEST(MuxSettingsTest, UdpRoutesFollowTheXudpSettings) {
  auto dest = [](std::uint16_t port) {
    return net::Destination(*net::Address::parse("1.2.3.4"), port, net::Network::kUdp);
  };
  struct Case {
    int concurrency, xudp;
    const char* udp443;
    std::uint16_t port;
    UdpRoute want;
  };
  const Case cases[] = {
      {8, 0, "reject", 53, UdpRoute::kSharedCarriers},
      {8, 0, "reject", 443, UdpRoute::kRejected},
      {8, 0, "allow", 443, UdpRoute::kSharedCarriers},
      {8, 0, "skip", 443, UdpRoute::kWithoutMux},
      {8, -1, "reject", 53, UdpRoute::kWithoutMux},
      {8, 16, "reject", 53, UdpRoute::kOwnCarriers},
      {-1, 0, "reject", 53, UdpRoute::kWithoutMux},
      {-1, 4, "allow", 443, UdpRoute::kOwnCarriers},
  };
  for (const auto& c : cases) {
    MuxSettings s;
    s.enabled = true;
    s.concurrency = c.concurrency;
    s.xudpConcurrency = c.xudp;
    s.xudpProxyUDP443 = c.udp443;
    EXPECT_TRUE(validate(s));
    EXPECT_EQ(udpRoute(s, dest(c.port)), c.want)
        << c.concurrency << " " << c.xudp << " " << c.udp443 << " " << c.port;
  }
  MuxSettings bad;
  bad.xudpProxyUDP443 = "sometimes";
  EXPECT_FALSE(validate(bad));
  bad = {};
  bad.concurrency = 0;
  EXPECT_FALSE(validate(bad));
}

}  // namespace
}  // namespace proto::mux
