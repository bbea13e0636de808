// TCP through the stack adapter, driven by crafted application packets.
#include <gtest/gtest.h>

#include "core/stack/adapter_state.h"
#include "core/stack/errors.h"
#include "core/stack/guards.h"
#include "core/stack/stack_fixture.h"
#include "lwip/priv/tcp_priv.h"

namespace stacktest {
namespace {

using stack::tcpConnState;

class TcpStackTest : public StackFixture {};

TEST_F(TcpStackTest, AcceptsAnyDestinationAndAnswersFromIt) {
  struct Case {
    Ip4 dst;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{93, 184, 216, 34}, 443}, {{10, 0, 0, 1}, 80}, {{1, 1, 1, 1}, 65535},
      {{192, 168, 77, 9}, 443},  // same port as the first: one listener serves both
      {{127, 0, 0, 1}, 22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port));
    std::size_t before = tcpH->accepted.size();
    AppFlow f = open(c.dst, c.port);
    ASSERT_NE(f.ack, 0u);
    const Parsed& synAck = log()[f.cursor - 1];
    EXPECT_EQ(synAck.src, c.dst);
    EXPECT_EQ(synAck.sport, c.port);
    EXPECT_TRUE(synAck.checksumsOk);
    ASSERT_EQ(tcpH->accepted.size(), before + 1);
    const auto& a = tcpH->accepted.back();
    EXPECT_EQ(a.target.address().to_v4().to_bytes(), c.dst);
    EXPECT_EQ(a.target.port(), c.port);
    EXPECT_EQ(a.conn->RemoteAddr(), a.target);
    EXPECT_EQ(a.conn->LocalAddr().port(), f.sport);
  }
}

TEST_F(TcpStackTest, DataWhileConnectingIsDeliveredAfterHandleReturns) {
  tcpH->gate = util::Signal::make(io.get_executor());
  AppFlow f = open({8, 8, 8, 8}, 443);
  ASSERT_EQ(tcpH->accepted.size(), 1u);
  auto conn = tcpH->accepted[0].conn;
  send(f, text("GET / HTTP/1.1\r\n"));
  EXPECT_EQ(conn->state(), tcpConnState::kConnecting);
  EXPECT_EQ(tcpH->returned, 0);

  tcpH->gate->fire();
  drain();
  EXPECT_EQ(tcpH->returned, 1);
  EXPECT_EQ(conn->state(), tcpConnState::kConnected);
  Bytes got;
  ASSERT_TRUE(read(conn, got));
  EXPECT_EQ(got, text("GET / HTTP/1.1\r\n"));
}

TEST_F(TcpStackTest, RelaysBothWaysAndHalfCloses) {
  AppFlow f = open({203, 0, 113, 5}, 8080);
  auto conn = tcpH->accepted.at(0).conn;

  // Request and FIN arrive together: the reader still gets every byte before end of stream.
  send(f, text("ping"), kFin);
  EXPECT_EQ(conn->state(), tcpConnState::kReceiveClosed);
  Bytes got;
  ASSERT_TRUE(read(conn, got));
  EXPECT_EQ(got, text("ping"));
  auto eof = read(conn, got);
  ASSERT_TRUE(eof);
  EXPECT_EQ(*eof, 0u);

  // A reply larger than one segment, then our FIN.
  Bytes reply(5000);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(write(conn, reply));
  ASSERT_TRUE(conn->CloseWrite());
  absorb(f);
  EXPECT_EQ(f.received, reply);
  EXPECT_TRUE(f.gotFin);
  EXPECT_FALSE(f.gotRst);
  drain();
  // Both sides done: the connection left the registry and lwIP.
  EXPECT_EQ(conn->state(), tcpConnState::kClosed);
}

TEST_F(TcpStackTest, ANewConnectionOnAPortStillInTimeWaitIsAccepted) {
  AppFlow f = open({203, 0, 113, 5}, 80);
  auto conn = tcpH->accepted.at(0).conn;
  // The stack closes first, so its side ends in TIME_WAIT once the application's FIN comes.
  ASSERT_TRUE(write(conn, text("bye")));
  ASSERT_TRUE(conn->CloseWrite());
  absorb(f);
  ASSERT_TRUE(f.gotFin);
  sendFin(f);
  Bytes got;
  ASSERT_TRUE(read(conn, got));
  drain();
  // The application reuses its port at once, with a sequence number below the old one.
  const auto before = tcpH->accepted.size();
  AppFlow again = open({203, 0, 113, 5}, 80, f.app, f.sport);
  EXPECT_EQ(again.sport, f.sport);
  EXPECT_NE(again.ack, 0u);  // a SYN-ACK came back
  EXPECT_EQ(tcpH->accepted.size(), before + 1);
}

// Short connections that the stack closes first all end in TIME_WAIT; lwIP walks that list for
// every SYN, so the TUN keeps only the newest of them.
TEST_F(TcpStackTest, TimeWaitHoldsOnlyTheNewestConnections) {
  constexpr int kFlows = 90;
  for (int i = 0; i < kFlows; ++i) {
    AppFlow f = open({203, 0, 113, 7}, 80);
    auto conn = tcpH->accepted.back().conn;
    ASSERT_TRUE(conn->CloseWrite());
    absorb(f);
    ASSERT_TRUE(f.gotFin);
    sendFin(f);
    Bytes got;
    ASSERT_TRUE(read(conn, got));
    drain();
  }
  int timeWait = 0;
  {
    stack::detail::StackLock sl;
    for (const tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) ++timeWait;
  }
  EXPECT_GT(timeWait, 0);
  EXPECT_LE(timeWait, 64);
  // Freeing the older ones leaves the stack accepting as before.
  AppFlow again = open({203, 0, 113, 7}, 80);
  EXPECT_NE(again.ack, 0u);
}

TEST_F(TcpStackTest, HandlerErrorResetsTheApplication) {
  tcpH->fail = true;
  AppFlow f = open({9, 9, 9, 9}, 25);
  absorb(f);
  EXPECT_TRUE(f.gotRst);
  EXPECT_EQ(tcpH->accepted.at(0).conn->state(), tcpConnState::kClosed);
}

TEST_F(TcpStackTest, ApplicationResetReachesReaderWriterAndHook) {
  AppFlow f = open({9, 9, 9, 10}, 443);
  auto conn = tcpH->accepted.at(0).conn;
  std::optional<util::Error> hooked;
  auto unregister = conn->OnReset([&](const util::Error& e) { hooked = e; });
  const auto resetsBefore = stack::guards().flowReset.load();

  // A write that cannot finish (the application advertises no room) is pending when the reset
  // comes; it must end with the closed-pipe error instead of hanging.
  f.window = 0;
  feed(tcp(f.seg(kAck)));
  std::optional<util::Result<void>> writeResult;
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { writeResult = co_await conn->Write(Bytes(300000, 1)); },
      boost::asio::detached);
  drain();
  EXPECT_FALSE(writeResult.has_value());

  feed(tcp(f.seg(kRst)));
  ASSERT_TRUE(writeResult.has_value());
  ASSERT_FALSE(*writeResult);
  EXPECT_EQ(writeResult->error().text(), stack::errClosedPipe().text());

  ASSERT_TRUE(hooked.has_value());
  EXPECT_TRUE(hooked->is(stack::errAppReset()));
  EXPECT_TRUE(hooked->hasFlag(util::ErrorFlag::kResetsFlow));
  EXPECT_EQ(hooked->text(), "connection reseted: the app's tcp flow was reset: " +
                                stack::errAppReset().cause()->text());
  EXPECT_FALSE(unregister());
  EXPECT_EQ(stack::guards().flowReset.load(), resetsBefore + 1);

  Bytes got;
  auto r = read(conn, got);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(stack::errAppReset()));
  EXPECT_EQ(conn->state(), tcpConnState::kErrored);

  // A hook registered after the reset is called at once.
  std::optional<util::Error> late;
  auto unregisterLate = conn->OnReset([&](const util::Error& e) { late = e; });
  drain();
  EXPECT_TRUE(late.has_value());
  EXPECT_FALSE(unregisterLate());
}

TEST_F(TcpStackTest, ResetHookUnregistersOnlyOnce) {
  open({9, 9, 9, 11}, 443);
  auto conn = tcpH->accepted.at(0).conn;
  bool called = false;
  auto unregister = conn->OnReset([&](const util::Error&) { called = true; });
  EXPECT_TRUE(unregister());
  EXPECT_FALSE(unregister());
  conn->Abort();
  drain();
  EXPECT_FALSE(called);
}

TEST_F(TcpStackTest, ReaderThrottlesTheSenderThroughTheWindow) {
  AppFlow f = open({198, 51, 100, 7}, 5001);
  auto conn = tcpH->accepted.at(0).conn;
  // Without window scaling the window is at most 65535; fill it without reading.
  Bytes chunk(1460, 0x5A);
  for (int i = 0; i < 44; ++i) send(f, chunk);
  advance(std::chrono::milliseconds(500));  // delayed ACKs go out
  absorb(f);
  const Parsed* last = nullptr;
  for (const auto& p : log())
    if (f.mine(p)) last = &p;
  ASSERT_NE(last, nullptr);
  EXPECT_LT(last->window, 1460 * 2) << "unread data must close the window";

  Bytes got;
  while (got.size() < 44 * 1460) ASSERT_TRUE(read(conn, got));
  advance(std::chrono::milliseconds(500));
  for (const auto& p : log())
    if (f.mine(p)) last = &p;
  EXPECT_GT(last->window, 30000) << "taking the data must reopen the window";
}

TEST_F(TcpStackTest, StalledReaderIsResetWhileOthersKeepMoving) {
  const auto stallsBefore = stack::guards().recvStall.load();
  AppFlow stalled = open({151, 101, 1, 1}, 443);
  AppFlow moving = open({151, 101, 1, 2}, 443);
  auto stalledConn = tcpH->accepted.at(0).conn;
  auto movingConn = tcpH->accepted.at(1).conn;
  std::optional<util::Error> hooked;
  stalledConn->OnReset([&](const util::Error& e) { hooked = e; });

  Bytes got;
  send(stalled, Bytes(10, 1));
  ASSERT_TRUE(read(stalledConn, got));  // the relay reads once, then its upstream stops taking data
  got.clear();
  send(stalled, Bytes(3000, 1));
  for (int second = 0; second < 29; ++second) {
    advance(std::chrono::seconds(1));
    send(moving, Bytes(100, 2));
    ASSERT_TRUE(read(movingConn, got));
  }
  absorb(stalled);
  EXPECT_FALSE(stalled.gotRst);
  advance(std::chrono::seconds(3));  // 30 s plus the reaper's 2 s period
  absorb(stalled);
  EXPECT_TRUE(stalled.gotRst);
  EXPECT_EQ(stack::guards().recvStall.load(), stallsBefore + 1);
  ASSERT_TRUE(hooked.has_value());
  EXPECT_TRUE(hooked->is(stack::errAppReset()));
  EXPECT_NE(hooked->text().find("tcp receive stalled"), std::string::npos);

  send(moving, Bytes(100, 3));
  ASSERT_TRUE(read(movingConn, got));
  EXPECT_EQ(got.size(), 30u * 100u);
  EXPECT_EQ(movingConn->state(), tcpConnState::kConnected);
}

TEST_F(TcpStackTest, DataWaitingForASlowDialIsNotAStall) {
  const auto stallsBefore = stack::guards().recvStall.load();
  AppFlow f = open({151, 101, 1, 3}, 443);
  auto conn = tcpH->accepted.at(0).conn;
  send(f, Bytes(500, 4));  // the relay is still dialling its proxy: nobody reads yet
  advance(std::chrono::seconds(40));
  absorb(f);
  EXPECT_FALSE(f.gotRst);
  Bytes got;
  ASSERT_TRUE(read(conn, got));
  EXPECT_EQ(got.size(), 500u);
  EXPECT_EQ(stack::guards().recvStall.load(), stallsBefore);
  EXPECT_EQ(conn->state(), tcpConnState::kConnected);
}

TEST_F(TcpStackTest, IdleHalfClosedIsAbortedUnlessDataIsStillUnacknowledged) {
  const auto reapedBefore = stack::guards().idleHalfClose.load();
  // Idle: our FIN was acknowledged and the application never answers.
  AppFlow idle = open({100, 64, 0, 1}, 443);
  auto idleConn = tcpH->accepted.at(0).conn;
  ASSERT_TRUE(idleConn->CloseWrite());
  absorb(idle);
  ASSERT_TRUE(idle.gotFin);

  // Busy: the application advertises no room, so our data and FIN stay with lwIP.
  AppFlow busy = open({100, 64, 0, 2}, 443);
  auto busyConn = tcpH->accepted.at(1).conn;
  busy.window = 0;
  feed(tcp(busy.seg(kAck)));
  std::optional<util::Result<void>> w;
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { w = co_await busyConn->Write(Bytes(100, 7)); },
      boost::asio::detached);
  drain();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(busyConn->CloseWrite());

  advance(std::chrono::seconds(295));
  absorb(idle, false);
  EXPECT_FALSE(idle.gotRst);
  advance(std::chrono::seconds(10));
  absorb(idle, false);
  EXPECT_TRUE(idle.gotRst);
  EXPECT_EQ(idleConn->state(), tcpConnState::kClosed);
  EXPECT_EQ(busyConn->state(), tcpConnState::kWriteClosed);
  EXPECT_EQ(stack::guards().idleHalfClose.load(), reapedBefore + 1);

  // The application takes everything now; the refreshed deadline still runs its full period.
  busy.window = 65535;
  feed(tcp(busy.seg(kAck)));
  absorb(busy);
  EXPECT_EQ(busy.received, Bytes(100, 7));
  EXPECT_TRUE(busy.gotFin);
  advance(std::chrono::seconds(280));
  absorb(busy, false);
  EXPECT_FALSE(busy.gotRst);
  EXPECT_EQ(busyConn->state(), tcpConnState::kWriteClosed);
  advance(std::chrono::seconds(30));
  absorb(busy, false);
  EXPECT_TRUE(busy.gotRst);
  EXPECT_EQ(stack::guards().idleHalfClose.load(), reapedBefore + 2);
}

TEST_F(TcpStackTest, CloseAbortsConnectionsAndRefusesInput) {
  AppFlow f = open({5, 5, 5, 5}, 80);
  auto conn = tcpH->accepted.at(0).conn;
  st->Close();
  st->Close();  // idempotent
  absorb(f, false);
  EXPECT_TRUE(f.gotRst);
  EXPECT_EQ(conn->state(), tcpConnState::kClosed);
  auto r = st->Write(tcp(f.seg(kAck)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stack closed");
  Bytes got;
  EXPECT_FALSE(read(conn, got));
  EXPECT_FALSE(write(conn, text("x")));
}

TEST(StackGuardStats, HasTheFixedShape) {
  std::string s = stack::GuardStats();
  const char* keys[] = {"writeMid",      "writeNil",   "closeWrite",   "refusedSkip",
                        "abortFreed",    "closeFreed", "rxClosedFree", "udpStaleGen",
                        "idleHalfClose", "recvStall",  "timeWaitFree", "ownedFree",
                        "stalePcb",      "orphanPcb",  "flowReset"};
  ASSERT_EQ(s.rfind("tcpconn guards: ", 0), 0u);
  std::size_t at = 0;
  for (const char* k : keys) {
    auto pos = s.find(std::string(k) + "=", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
}

}  // namespace
}  // namespace stacktest
