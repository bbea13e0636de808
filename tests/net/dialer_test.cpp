/*
 * Runs the dialers against real loopback sockets and checks the host:port text helpers. In the
 * socket tests one io_context drives both ends on one thread, so a coroutine can dial and then
 * play the peer itself. Timeouts follow a manual clock and pass only when a test advances it; real
 * time merely bounds the polling loops. A test of a pending operation spawns it, steps the loop
 * until it waits, then advances the clock or cancels, and steps again for the result.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "test_support.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using testing_support::run;
using util::Context;
using util::Task;

using testing_support::bytes;
using testing_support::dest;

// The dialers are locals of the test bodies, so they are destroyed before the io_context, clock
// and protector they were built from.
class TcpDialerTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  util::ManualClock clock;
  SocketProtector protector;  // unmarked: loopback needs no policy routing
};

TEST_F(TcpDialerTest, ConnectExchangeAndHalfClose) {
  // Port 0 lets the kernel choose a free port, read back for the address. The constructor also
  // starts listening, so the connect below can finish in the backlog before async_accept is
  // called.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  TCPDialer dialer(testing_support::env(io.get_executor(), clock, protector), {.keepAlive = 15s});

  // The lambda is a temporary that lives until the end of this full expression. As run() finishes
  // the task inside it, the captured references stay valid for the whole coroutine.
  auto transcript = run(io, [&]() -> Task<std::string> {
    auto conn = co_await dialer.DialStream(Context::background(), dest(addr));
    // EXPECT with a co_return, not ASSERT: a gtest ASSERT does a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().text());
    if (!conn) co_return "";
    tcp::socket peer = co_await acceptor.async_accept(boost::asio::use_awaitable);

    auto hello = bytes("hello");
    auto wrote = co_await (*conn)->Write(hello);
    EXPECT_TRUE(wrote);
    // Half-close: the peer sees end of stream after the data, and can still answer.
    auto cw = (*conn)->CloseWrite();
    EXPECT_TRUE(cw) << (cw ? "" : cw.error().text());
    std::string got;
    char buf[64];
    for (int i = 0; i < 10; ++i) {
      // as_tuple hands back the end of stream as an error code instead of throwing. "hello" comes
      // first, then eof with n = 0, so appending before the check loses nothing.
      auto [ec, n] = co_await peer.async_read_some(
          boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      got.append(buf, n);
      if (ec) break;
    }
    // The temporary string lives until the co_await expression is done, so the buffer stays valid
    // for the whole write.
    co_await boost::asio::async_write(peer, boost::asio::buffer(std::string("world")),
                                      boost::asio::use_awaitable);
    // Without this the Read loop would get no end of stream after "world" while the peer is open.
    peer.shutdown(tcp::socket::shutdown_send);
    std::vector<std::uint8_t> in(64);
    std::string reply;
    for (int i = 0; i < 10; ++i) {
      auto n = co_await (*conn)->Read(in);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      reply.append(in.begin(), in.begin() + static_cast<long>(*n));
    }
    (*conn)->Close();
    (*conn)->Close();  // twice is harmless
    co_return got + "|" + reply;
  }());
  EXPECT_EQ(transcript, "hello|world");
}

TEST_F(TcpDialerTest, RefusedAndInvalidAddresses) {
  // A port that was just free: nothing listens there.
  std::uint16_t port;
  {
    // The inner scope closes this listener before the dial, so the port number is known but the
    // kernel refuses the connection.
    tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  TCPDialer dialer(testing_support::env(io.get_executor(), clock, protector));
  auto refused =
      run(io, dialer.DialStream(Context::background(), dest("127.0.0.1:" + std::to_string(port))));
  ASSERT_FALSE(refused);
  // The dial must keep the connect's error code, not just a text, so that callers can tell a
  // refusal from other failures.
  EXPECT_EQ(refused.error().code(), std::errc::connection_refused) << refused.error().text();
}

// A listener whose accept queue is full drops further SYNs, so a connect to it hangs: the place
// to see timeouts and cancellation.
struct HangingListener {
  explicit HangingListener(boost::asio::io_context& io)
      : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // The acceptor's constructor already listens with the default backlog; on Linux a second
    // listen lowers it to 0.
    acceptor.listen(0);
    auto ep = acceptor.local_endpoint();
    // A backlog of 0 still lets Linux queue one finished connection, so four attempts are more
    // than enough to fill it before the test dials.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since a blocking connect to the full queue would stall the constructor.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));  // in progress or queued
      fillers.push_back(fd);
    }
    addr = "127.0.0.1:" + std::to_string(ep.port());
  }
  ~HangingListener() {
    for (int fd : fillers) ::close(fd);
  }
  tcp::acceptor acceptor;
  std::vector<int> fillers;
  std::string addr;
};

TEST_F(TcpDialerTest, ConnectTimeoutFiresOnTheInjectedClock) {
  HangingListener hang(io);
  TCPDialer dialer(testing_support::env(io.get_executor(), clock, protector),
                   {.connectTimeout = 10s});
  // Empty means the dial has not ended, which differs from a dial that ended with an error.
  std::optional<Result<std::shared_ptr<StreamConn>>> result;
  boost::asio::co_spawn(
      io, dialer.DialStream(Context::background(), dest(hang.addr)),
      [&](std::exception_ptr, Result<std::shared_ptr<StreamConn>> r) { result = r; });
  // Wait (bounded) until the dial has armed its timeout, then let the time pass.
  for (int i = 0; i < 200 && clock.pendingTimers() == 0; ++i) io.run_one_for(10ms);
  // The connect timeout must be the only timer armed, so what happens after the advances below is
  // due to it alone.
  ASSERT_EQ(clock.pendingTimers(), 1u);
  // 9 s of the 10 s limit: the dial must still be pending. The next second brings the total to
  // exactly 10 s, which already counts as expired.
  clock.advance(9s);
  io.poll();
  EXPECT_FALSE(result.has_value());
  clock.advance(1s);
  // At most 200 steps of 10 ms, about two real seconds, so a dial that never ends fails the test
  // instead of hanging it.
  for (int i = 0; i < 200 && !result; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().hasFlag(util::ErrorFlag::kTimeout)) << result->error().text();
}

TEST_F(TcpDialerTest, CancellingTheContextEndsAPendingDial) {
  HangingListener hang(io);
  TCPDialer dialer(testing_support::env(io.get_executor(), clock, protector));
  auto ctx = Context::withCancel(Context::background());
  std::optional<Result<std::shared_ptr<StreamConn>>> result;
  boost::asio::co_spawn(
      io, dialer.DialStream(ctx, dest(hang.addr)),
      [&](std::exception_ptr, Result<std::shared_ptr<StreamConn>> r) { result = r; });
  // Starts the dial and runs it up to the pending connect; poll returns without waiting for it.
  io.poll();
  EXPECT_FALSE(result.has_value());
  ctx.cancel();
  // The result arrives through the loop, so the loop has to be stepped again after the cancel.
  for (int i = 0; i < 200 && !result; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(util::errCanceled())) << result->error().text();
  // A dial with an already ended context does not start.
  auto late = run(io, dialer.DialStream(ctx, dest(hang.addr)));
  // The listener still hangs and the clock does not move, so this error can only come from the
  // ended context.
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(util::errCanceled()));
}

TEST(UdpDialerTest, ListenerExchangesDatagramsAndHonoursReadDeadline) {
  boost::asio::io_context io;
  util::ManualClock clock;
  SocketProtector protector;
  UDPDialer udp(testing_support::env(io.get_executor(), clock, protector));
  boost::asio::ip::udp::socket echo(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto echoEp = echo.local_endpoint();

  auto ok = run(io, [&]() -> Task<bool> {
    auto pc = co_await udp.ListenPacket(Context::background());
    EXPECT_TRUE(pc);
    if (!pc) co_return false;
    auto ping = bytes("ping");
    auto sent = co_await (*pc)->WriteTo(ping, echoEp);
    EXPECT_TRUE(sent);
    char buf[16];
    boost::asio::ip::udp::endpoint from;
    auto n = co_await echo.async_receive_from(boost::asio::buffer(buf), from,
                                              boost::asio::use_awaitable);
    // The reply goes to the source address the datagram carried, which is how the listener's own
    // port is found.
    co_await echo.async_send_to(boost::asio::buffer(buf, n), from, boost::asio::use_awaitable);
    std::vector<std::uint8_t> in(16);
    auto d = co_await (*pc)->ReadFrom(in);
    EXPECT_TRUE(d);
    if (!d) co_return false;
    // The size is that of the datagram, 4 bytes for "ping", not of the 16-byte buffer.
    EXPECT_EQ(d->size, 4u);
    EXPECT_EQ(d->from, echoEp);  // an IPv4 peer comes back as IPv4, not v4-mapped

    auto dc = co_await udp.DialPacket(
        Context::background(), dest("127.0.0.1:" + std::to_string(echoEp.port()), Network::kUdp));
    EXPECT_TRUE(dc);
    if (!dc) co_return false;
    // A dialed connection has a fixed peer, so Write takes no address where WriteTo needed one.
    auto sent2 = co_await (*dc)->Write(ping);
    EXPECT_TRUE(sent2);
    n = co_await echo.async_receive_from(boost::asio::buffer(buf), from,
                                         boost::asio::use_awaitable);
    EXPECT_EQ(n, 4u);
    co_return true;
  }());
  EXPECT_TRUE(ok);

  // A read past its deadline fails with a timeout once the clock passes it.
  auto pc = run(io, udp.ListenPacket(Context::background()));
  ASSERT_TRUE(pc);
  (*pc)->SetReadDeadline(clock.now() + 5s);
  std::vector<std::uint8_t> in(16);
  std::optional<Result<Datagram>> got;
  // An io_context that ran out of work stays stopped, and run_one_for would then return at once
  // without running the read.
  io.restart();
  boost::asio::co_spawn(io, (*pc)->ReadFrom(in),
                        [&](std::exception_ptr, Result<Datagram> r) { got = r; });
  for (int i = 0; i < 200 && clock.pendingTimers() == 0; ++i) io.run_one_for(10ms);
  // The deadline was set at now + 5 s, so this lands exactly on it, and reaching it is enough to
  // expire the read.
  clock.advance(5s);
  for (int i = 0; i < 200 && !got; ++i) io.run_one_for(10ms);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().hasFlag(util::ErrorFlag::kTimeout));
}

TEST(AddressTest, SplitAndJoinHostPort) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    std::uint16_t port;
  };
  // Splitting checks form only: an empty host and port 0 pass here, though Destination::parse
  // refuses ":80". "::1:80" fails because an IPv6 host without brackets leaves the port ambiguous.
  for (const auto& c : std::vector<Case>{{"a.example:443", true, "a.example", 443},
                                         {"[2001:db8::1]:53", true, "2001:db8::1", 53},
                                         {"1.2.3.4:0", true, "1.2.3.4", 0},
                                         {":80", true, "", 80},
                                         {"host", false, "", 0},
                                         {"host:", false, "", 0},
                                         {"host:65536", false, "", 0},
                                         {"host:8x", false, "", 0},
                                         {"::1:80", false, "", 0},
                                         {"[::1]80", false, "", 0}}) {
    auto r = splitHostPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
    // Joining must restore the input, so the brackets dropped from "[2001:db8::1]:53" come back
    // for a host with colons.
    EXPECT_EQ(joinHostPort(r->first, r->second), c.in);
  }
}

}  // namespace
}  // namespace net
