// The Shadowsocks client against the real ss-server (shadowsocks-libev) on loopback, for every
// cipher: TCP through to a local echo server, and UDP through to a local UDP echo.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "proto/peer_process.h"
#include "proto/shadowsocks/packet_listener.h"
#include "proto/shadowsocks/stream_dialer.h"
#include "test_support.h"

namespace proto::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing_support::run;
using util::Context;
using util::Task;
using Bytes = std::vector<std::uint8_t>;

constexpr char kPassword[] = "loopback test password";

using testing_support::bytes;

// Echoes every byte and answers end of stream with its own: the far end of the TCP tests. When
// `greeting` is set it speaks first. `eofs` counts the clients that ended their side cleanly.
Task<void> echoSession(tcp::socket sock, std::string greeting, std::shared_ptr<int> eofs) {
  if (!greeting.empty()) {
    auto g = co_await asio::async_write(sock, asio::buffer(greeting),
                                        asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(g)) co_return;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto r = co_await sock.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r) == asio::error::eof) ++*eofs;
    if (std::get<0>(r)) break;
    auto w = co_await asio::async_write(sock, asio::buffer(buf.data(), std::get<1>(r)),
                                        asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(w)) co_return;
  }
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> echoServer(tcp::acceptor& acceptor, std::string greeting, std::shared_ptr<int> eofs) {
  for (;;) {
    auto a = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(a)) co_return;
    auto session = echoSession(std::move(std::get<1>(a)), greeting, eofs);
    asio::co_spawn(acceptor.get_executor(), std::move(session), asio::detached);
  }
}

Task<void> udpEchoServer(udp::socket& sock) {
  std::vector<char> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto r = co_await sock.async_receive_from(asio::buffer(buf), from,
                                              asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return;
    co_await sock.async_send_to(asio::buffer(buf.data(), std::get<1>(r)), from,
                                asio::as_tuple(asio::use_awaitable));
  }
}

// Reads exactly `size` bytes, or fewer when the stream ends first.
Task<util::Result<Bytes>> readExactly(std::shared_ptr<net::StreamConn> conn, std::size_t size) {
  Bytes got;
  std::vector<std::uint8_t> buf(20000);
  while (got.size() < size) {
    auto n = co_await conn->Read(std::span(buf).first(std::min(buf.size(), size - got.size())));
    if (!n) co_return util::fail(n.error());
    if (*n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
  co_return got;
}

class ShadowsocksServerTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    port_ = testing_support::freeLoopbackPort();
    server_ = std::make_unique<testing_support::PeerProcess>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k",
                                 kPassword, "-m", GetParam(), "-u", "-v"});
    // The UDP relay is announced before its socket is bound; as root the start-up ends with a
    // line of its own, printed once both relays are up.
    ASSERT_TRUE(server_->waitForOutput(::getuid() == 0 ? "running from root user"
                                                       : "udp server listening at"))
        << server_->output();
    serverAddr_ = "127.0.0.1:" + std::to_string(port_);
  }
  // Ends the servers and lets every coroutine finish while the io_context still runs.
  void TearDown() override {
    acceptor_.close();
    udpEcho_.close();
    io_.restart();
    for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
    }
  }

  std::string startEcho(std::string greeting = {}) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    auto server = echoServer(acceptor_, std::move(greeting), eofs_);
    asio::co_spawn(io_, std::move(server), asio::detached);
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  std::shared_ptr<StreamDialer> dialer(std::string_view password = kPassword) {
    auto key = makeKey(GetParam(), password, CipherNames::kEngine);
    EXPECT_TRUE(key);
    auto endpoint =
        std::make_shared<net::StreamDialerEndpoint>(tcpDialer_, testing_support::dest(serverAddr_));
    auto d = StreamDialer::make(endpoint, *key, clock_);
    EXPECT_TRUE(d);
    return *d;
  }

  asio::io_context io_;
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcpDialer_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  tcp::acceptor acceptor_{io_};
  udp::socket udpEcho_{io_};
  std::shared_ptr<int> eofs_ = std::make_shared<int>(0);
  std::uint16_t port_ = 0;
  std::string serverAddr_;
  std::unique_ptr<testing_support::PeerProcess> server_;
};

TEST_P(ShadowsocksServerTest, TcpEchoAndHalfClose) {
  auto target = startEcho();
  auto ss = dialer();
  const Bytes msg = bytes("hello through the proxy");
  auto got = run(io_, [&]() -> Task<util::Result<Bytes>> {
    auto dial = ss->DialStream(Context::background(), testing_support::dest(target));
    auto conn = co_await std::move(dial);
    if (!conn) co_return util::fail(conn.error());
    auto w = co_await (*conn)->Write(msg);
    if (!w) co_return util::fail(w.error());
    auto echo = readExactly(*conn, msg.size());
    auto r = co_await std::move(echo);
    // Our end of stream reaches the target through the server. (ss-server then closes the whole
    // connection, so what comes back after it is not checked here.)
    auto cw = (*conn)->CloseWrite();
    if (!cw) co_return util::fail(cw.error());
    co_return r;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, msg);
  for (int i = 0; i < 500 && *eofs_ == 0; ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  EXPECT_EQ(*eofs_, 1);
  // The server's log line may reach us after the echo did.
  EXPECT_TRUE(server_->waitForOutput("connect to " + target)) << server_->output();
}

TEST_P(ShadowsocksServerTest, TcpLargeTransferInManyChunks) {
  auto target = startEcho();
  auto ss = dialer();
  Bytes data(3 * 1024 * 1024 + 12345);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;  // xorshift: no pattern that chunking could hide
    b = static_cast<std::uint8_t>(x);
  }
  auto got = run(io_, [&]() -> Task<util::Result<Bytes>> {
    auto dial = ss->DialStream(Context::background(), testing_support::dest(target));
    auto conn = co_await std::move(dial);
    if (!conn) co_return util::fail(conn.error());
    auto c = *conn;
    // Writes of uneven sizes, while the echo streams back.
    auto writer = [](std::shared_ptr<net::StreamConn> out,
                     const Bytes& payload) -> Task<util::Result<void>> {
      std::size_t at = 0;
      for (std::size_t step = 1000; at < payload.size(); step = step * 3 % 100003 + 1) {
        std::size_t n = std::min(step, payload.size() - at);
        auto w = co_await out->Write(std::span(payload).subspan(at, n));
        if (!w) co_return w;
        at += n;
      }
      co_return util::Result<void>{};
    };
    auto w = writer(c, data);
    auto r = readExactly(c, data.size());
    auto joined = std::move(w) && std::move(r);
    auto both = co_await std::move(joined);
    c->Close();
    co_return std::get<1>(both);
  }());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_P(ShadowsocksServerTest, ServerSpeaksFirstAfterTheFirstDataWait) {
  // The application never writes: the target address leaves alone once ClientDataWait is over.
  auto target = startEcho("220 ready\r\n");
  auto ss = dialer();
  auto got = run(io_, [&]() -> Task<util::Result<Bytes>> {
    auto dial = ss->DialStream(Context::background(), testing_support::dest(target));
    auto conn = co_await std::move(dial);
    if (!conn) co_return util::fail(conn.error());
    Bytes buf(100);
    auto n = co_await (*conn)->Read(buf);
    (*conn)->Close();
    if (!n) co_return util::fail(n.error());
    buf.resize(*n);
    co_return buf;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, bytes("220 ready\r\n"));
}

TEST_P(ShadowsocksServerTest, WrongPasswordGetsNoData) {
  auto target = startEcho();
  auto ss = dialer("not the password");
  auto conn = run(io_, [&]() -> Task<util::Result<std::shared_ptr<net::StreamConn>>> {
    auto dial = ss->DialStream(Context::background(), testing_support::dest(target));
    auto c = co_await std::move(dial);
    if (!c) co_return c;
    const Bytes hello = bytes("hello");
    auto w = co_await (*c)->Write(hello);
    if (!w) co_return util::fail(w.error());
    co_return c;
  }());
  ASSERT_TRUE(conn) << conn.error().text();
  // The server refuses the stream but keeps the connection open, so the client sees nothing.
  ASSERT_TRUE(server_->waitForOutput("authentication error")) << server_->output();
  std::optional<util::Result<std::size_t>> read;
  auto reader = [](std::shared_ptr<net::StreamConn> c,
                   std::optional<util::Result<std::size_t>>& out) -> Task<void> {
    Bytes buf(100);
    out = co_await c->Read(buf);
  };
  auto task = reader(*conn, read);
  asio::co_spawn(io_, std::move(task), asio::detached);
  io_.restart();
  for (int i = 0; i < 1000 && io_.poll() > 0; ++i) {
  }
  EXPECT_FALSE(read.has_value());
  (*conn)->Close();
  for (int i = 0; i < 500 && !read; ++i) {
    io_.restart();
    io_.run_one_for(10ms);
  }
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(!*read || **read == 0);
  EXPECT_EQ(server_->output().find("connect to " + target), std::string::npos);
}

TEST_P(ShadowsocksServerTest, UdpEcho) {
  udpEcho_.open(udp::v4());
  udpEcho_.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto echoEp = udpEcho_.local_endpoint();
  auto echo = udpEchoServer(udpEcho_);
  asio::co_spawn(io_, std::move(echo), asio::detached);

  auto key = makeKey(GetParam(), kPassword, CipherNames::kEngine);
  ASSERT_TRUE(key);
  auto udpDialer = std::make_shared<net::UDPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  auto endpoint = std::make_shared<net::PacketDialerEndpoint>(
      udpDialer, testing_support::dest(serverAddr_, net::Network::kUdp));
  auto listener = PacketListener::make(endpoint, *key, clock_);
  ASSERT_TRUE(listener);

  auto got = run(io_, [&]() -> Task<util::Result<std::vector<std::string>>> {
    auto listen = (*listener)->ListenPacket(Context::background());
    auto conn = co_await std::move(listen);
    if (!conn) co_return util::fail(conn.error());
    (*conn)->SetReadDeadline(clock_.now() + 10s);
    std::vector<std::string> replies;
    const std::vector<Bytes> messages = {bytes("ping 1"), bytes("ping 2"), Bytes(1400, 0x5a)};
    for (const Bytes& msg : messages) {
      auto w = co_await (*conn)->WriteTo(msg, echoEp);
      if (!w) co_return util::fail(w.error());
      EXPECT_EQ(*w, msg.size());
      Bytes buf(2000);
      auto d = co_await (*conn)->ReadFrom(buf);
      if (!d) co_return util::fail(d.error());
      EXPECT_EQ(d->from, echoEp);
      replies.emplace_back(buf.begin(), buf.begin() + static_cast<long>(d->size));
    }
    (*conn)->Close();
    co_return replies;
  }());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], "ping 1");
  EXPECT_EQ((*got)[1], "ping 2");
  EXPECT_EQ((*got)[2], std::string(1400, 0x5a));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, ShadowsocksServerTest,
                         ::testing::Values("aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                           "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"),
                         [](const auto& param) {
                           std::string name = param.param;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace proto::shadowsocks
