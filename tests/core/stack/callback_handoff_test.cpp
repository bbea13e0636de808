// What lwIP's callbacks start runs off the stack lock, also when the packet that made lwIP call
// back was written from a thread of the executor itself, where a spawned coroutine would start
// at once, inside the callback.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <string>
#include <thread>

#include "core/stack/adapter_state.h"
#include "core/stack/stack_fixture.h"

namespace stacktest {
namespace {

// Started inside the callback, a handler must leave the stack lock before it returns, or what
// follows it in the stack deadlocks: the test is to fail, not to hang.
util::Task<void> leaveTheLock() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Calls back into the stack at once, before its first suspension, as a handler may.
struct EagerTcpHandler : stack::TCPConnHandler {
  std::optional<bool> lockHeld;
  util::Task<util::Result<void>> Handle(std::shared_ptr<stack::TcpConn> conn,
                                        stack::TcpEndpoint) override {
    lockHeld = stack::detail::stackLockHeldHere();
    // Under the stack lock this would never return.
    if (!*lockHeld) (void)conn->CloseWrite();
    if (*lockHeld) co_await leaveTheLock();
    co_return util::Result<void>{};
  }
};

struct EagerUdpHandler : stack::UDPConnHandler {
  std::optional<bool> connectLockHeld;
  std::optional<util::Result<std::size_t>> earlyWrite;
  std::vector<bool> receiveLockHeld;
  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override {
    connectLockHeld = stack::detail::stackLockHeldHere();
    // Refused while connecting, but only after taking the stack lock.
    if (!*connectLockHeld) earlyWrite = conn->WriteFrom(text("hello"), target);
    if (*connectLockHeld) co_await leaveTheLock();
    co_return util::Result<void>{};
  }
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn, std::span<const std::uint8_t>,
                               stack::UdpEndpoint target) override {
    receiveLockHeld.push_back(stack::detail::stackLockHeldHere());
    if (!receiveLockHeld.back()) (void)conn->WriteFrom(text("again"), target);
    return {};
  }
};

class CallbackHandoffTest : public StackFixture {
 protected:
  // Writes `p` from a handler running on the executor, as the tunnel's pool threads do.
  void feedFromExecutor(const Bytes& p) {
    boost::asio::post(io, [this, p] {
      auto r = st->Write(p);
      EXPECT_TRUE(r) << r.error().text();
    });
    drain();
  }
};

TEST_F(CallbackHandoffTest, AcceptedConnectionsHandlerRunsOffTheStackLock) {
  auto h = std::make_shared<EagerTcpHandler>();
  stack::RegisterTCPConnHandler(h);
  AppFlow f;
  f.app = {10, 0, 0, 2};
  f.dst = {203, 0, 113, 9};
  f.sport = 41000;
  f.dport = 443;
  f.seq = 1000;
  f.cursor = log().size();
  auto syn = f.seg(kSyn);
  syn.mss = true;
  feedFromExecutor(tcp(syn));
  f.seq += 1;
  for (const auto& p : log()) {
    if (f.mine(p) && p.flags == (kSyn | kAck)) f.ack = p.seq + 1;
  }
  ASSERT_NE(f.ack, 0u);
  // The handshake's last ACK makes lwIP call the accept callback.
  feedFromExecutor(tcp(f.seg(kAck)));
  ASSERT_TRUE(h->lockHeld.has_value()) << "the handler never ran";
  EXPECT_FALSE(*h->lockHeld);
  absorb(f);
  EXPECT_TRUE(f.gotFin) << "the handler's call into the stack went through";
}

TEST_F(CallbackHandoffTest, UdpHandlerRunsOffTheStackLock) {
  auto h = std::make_shared<EagerUdpHandler>();
  stack::RegisterUDPConnHandler(h);
  feedFromExecutor(udp({10, 0, 0, 2}, 5000, {9, 9, 9, 9}, 53, text("first")));
  feedFromExecutor(udp({10, 0, 0, 2}, 5000, {9, 9, 9, 9}, 53, text("second")));
  ASSERT_TRUE(h->connectLockHeld.has_value());
  EXPECT_FALSE(*h->connectLockHeld);
  ASSERT_TRUE(h->earlyWrite.has_value());
  ASSERT_FALSE(*h->earlyWrite);
  EXPECT_EQ(h->earlyWrite->error().text(), "not connected");
  ASSERT_EQ(h->receiveLockHeld.size(), 2u);
  EXPECT_FALSE(h->receiveLockHeld[0]);
  EXPECT_FALSE(h->receiveLockHeld[1]);
  std::vector<Bytes> replies;
  for (const auto& p : log()) {
    if (p.proto == 17 && p.dst == Ip4{10, 0, 0, 2}) replies.push_back(p.payload);
  }
  EXPECT_EQ(replies, (std::vector<Bytes>{text("again"), text("again")}));
}

TEST_F(CallbackHandoffTest, AReaderWokenByACallbackResumesOffTheStackLock) {
  AppFlow f = open({203, 0, 113, 10}, 443);
  auto conn = tcpH->accepted.at(0).conn;
  std::optional<bool> heldAfterWake;
  boost::asio::co_spawn(
      io,
      [&]() -> util::Task<void> {
        std::vector<std::uint8_t> buf(64);
        (void)co_await conn->Read(buf);
        heldAfterWake = stack::detail::stackLockHeldHere();
      },
      boost::asio::detached);
  drain();
  ASSERT_FALSE(heldAfterWake.has_value());
  feedFromExecutor(tcp(f.seg(kAck | kPsh, text("data"))));
  ASSERT_TRUE(heldAfterWake.has_value());
  EXPECT_FALSE(*heldAfterWake);
}

// The TUN's output leaves after the stack lock is released, and one thread at a time writes it:
// datagrams that two threads send at once on two flows reach the output in each flow's order.
TEST_F(CallbackHandoffTest, TheTunsOutputLeavesOffTheStackLockInEachFlowsOrder) {
  struct Seen {
    std::mutex mu;
    int underLock = 0;
    std::vector<std::pair<std::uint16_t, std::string>> datagrams;  // (app port, payload)
  };
  auto seen = std::make_shared<Seen>();
  stack::RegisterOutputFn([seen](std::span<const std::uint8_t> p) -> util::Result<std::size_t> {
    std::lock_guard lock(seen->mu);
    if (stack::detail::stackLockHeldHere()) ++seen->underLock;
    if (auto parsed = parse(p); parsed && parsed->proto == 17) {
      seen->datagrams.emplace_back(parsed->dport,
                                   std::string(parsed->payload.begin(), parsed->payload.end()));
    }
    return p.size();
  });
  const std::uint16_t ports[] = {5001, 5002};
  for (auto port : ports) feedFromExecutor(udp({10, 0, 0, 2}, port, {9, 9, 9, 9}, 53, text("q")));
  ASSERT_EQ(udpH->connects.size(), 2u);

  constexpr int kEach = 300;
  std::vector<std::thread> writers;
  for (const auto& [conn, target] : udpH->connects) {
    writers.emplace_back([conn = conn, target = target] {
      for (int i = 0; i < kEach; ++i) (void)conn->WriteFrom(text(std::to_string(i)), target);
    });
  }
  for (auto& t : writers) t.join();

  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->underLock, 0);
  for (auto port : ports) {
    std::vector<std::string> got;
    for (const auto& [to, payload] : seen->datagrams) {
      if (to == port) got.push_back(payload);
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach)) << port;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[i], std::to_string(i)) << port;
  }
}

}  // namespace
}  // namespace stacktest
