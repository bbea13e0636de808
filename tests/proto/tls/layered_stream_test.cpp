// Stacked layers (TLS over TCP, a websocket over that, TLS again inside the websocket) against a
// server of the same stack built from Asio's TLS and Beast on loopback, with a CA made by the test
// (verification on). The client's io_context runs on several threads, so a read and a write of one
// stream really are in flight at once, and Close comes from a thread of its own.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <thread>

#include "net/tcp_dialer.h"
#include "proto/tls/tls_client.h"
#include "proto/websocket/test_certs.h"
#include "proto/websocket/websocket.h"
#include "test_support.h"

namespace proto::tls {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace wsb = boost::beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;
using util::Context;
using util::Result;
using util::Task;
using Bytes = std::vector<std::uint8_t>;
using Conn = std::shared_ptr<net::StreamConn>;

// How deep the stack goes: TLS over TCP; a websocket over that; TLS inside the websocket.
enum class Depth { kTls = 1, kWss = 2, kTlsInWss = 3 };

// What the server does once every layer is up.
enum class Behaviour { kEcho, kReset };

using TcpTls = ssl::stream<tcp::socket>;
using Ws = wsb::stream<TcpTls>;

// The payload of a websocket as a byte stream, for the TLS the client runs inside it.
class WsBytes {
 public:
  using executor_type = Ws::executor_type;
  using lowest_layer_type = WsBytes;
  explicit WsBytes(Ws& ws) : ws_(&ws) {}
  executor_type get_executor() { return ws_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return ws_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return ws_->async_write_some(true, b, std::forward<Token>(t));
  }

 private:
  Ws* ws_;
};

// Serves each connection until the client goes; sessions keep what they need, so they may outlive
// the server object.
class LayeredServer {
 public:
  LayeredServer(asio::io_context& io, const testing_support::CertPair& cert, Depth depth,
                Behaviour behaviour)
      : s_(std::make_shared<Shared>(io, depth, behaviour)) {
    s_->tls.use_certificate_chain(asio::buffer(cert.certPem));
    s_->tls.use_private_key(asio::buffer(cert.keyPem), ssl::context::pem);
    // Small buffers: an echo of more than a few hundred KiB needs the client to read while it
    // writes.
    s_->acceptor.set_option(tcp::socket::receive_buffer_size(64 * 1024));
    s_->acceptor.set_option(tcp::socket::send_buffer_size(64 * 1024));
    auto loop = acceptLoop(s_);
    asio::co_spawn(s_->strand, std::move(loop), asio::detached);
  }
  ~LayeredServer() {
    auto s = s_;
    asio::post(s->strand, [s] { s->acceptor.close(); });
  }

  std::uint16_t port() const { return s_->port; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  struct Shared {
    Shared(asio::io_context& io, Depth d, Behaviour b)
        : strand(asio::make_strand(io)),
          acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          port(acceptor.local_endpoint().port()),
          depth(d),
          behaviour(b) {}
    asio::strand<asio::io_context::executor_type> strand;
    tcp::acceptor acceptor;
    std::uint16_t port;
    ssl::context tls{ssl::context::tls_server};
    Depth depth;
    Behaviour behaviour;
  };

  static Task<void> acceptLoop(std::shared_ptr<Shared> s) {
    for (;;) {
      auto a = co_await s->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(a)) co_return;
      // A session of its own strand: the server side is not what is under test.
      auto sock = std::move(std::get<1>(a));
      auto session = serve(s, std::move(sock));
      asio::co_spawn(asio::make_strand(s->acceptor.get_executor()), std::move(session),
                     asio::detached);
    }
  }

  static Task<void> serve(std::shared_ptr<Shared> s, tcp::socket sock) {
    TcpTls outer(std::move(sock), s->tls);
    auto hs = co_await outer.async_handshake(ssl::stream_base::server,
                                             asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(hs)) co_return;
    if (s->depth == Depth::kTls) {
      co_await run(s, outer, outer.next_layer());
      co_return;
    }
    Ws ws(std::move(outer));
    ws.binary(true);
    auto acc = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(acc)) co_return;
    WsBytes bytes(ws);
    if (s->depth == Depth::kWss) {
      co_await run(s, bytes, ws.next_layer().next_layer());
      co_return;
    }
    ssl::stream<WsBytes> inner(bytes, s->tls);
    auto ihs = co_await inner.async_handshake(ssl::stream_base::server,
                                              asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(ihs)) co_return;
    co_await run(s, inner, ws.next_layer().next_layer());
  }

  template <class Stream>
  static Task<void> run(std::shared_ptr<Shared> s, Stream& stream, tcp::socket& lowest) {
    std::vector<std::uint8_t> buf(64 * 1024);
    if (s->behaviour == Behaviour::kReset) {
      // After the client's first bytes (its handshakes are over by then), an abortive close: the
      // client's next read of the socket fails with a reset.
      co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      lowest.set_option(tcp::socket::linger(true, 0));
      boost::system::error_code ignored;
      lowest.close(ignored);
      co_return;
    }
    for (;;) {
      auto r =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(r)) co_return;
      auto w = co_await asio::async_write(stream, asio::buffer(buf.data(), std::get<1>(r)),
                                          asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(w)) co_return;
    }
  }

  std::shared_ptr<Shared> s_;
};

// Bytes with a pattern that shows a lost, repeated or reordered piece.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  std::uint32_t x = 2463534242u;
  for (auto& c : b) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<std::uint8_t>(x);
  }
  return b;
}

class LayeredStreamTest : public ::testing::Test {
 protected:
  LayeredStreamTest() : cert_(ca_.issue("DNS:localhost")) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~LayeredStreamTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `task` on the client's threads and waits for it, at most `limit`.
  template <typename T>
  T await(Task<T> task, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  Task<Result<Conn>> connect(Depth depth, std::string addr) {
    auto ctx = Context::background();
    auto tcp = tcp_;
    if (depth == Depth::kTls) {
      auto dial = tcp->DialStream(ctx, testing_support::dest(addr));
      auto raw = co_await std::move(dial);
      if (!raw) co_return util::fail(raw.error());
      auto handshake = tlsClient(ctx, *raw, {"localhost", ca_.pem()});
      co_return co_await std::move(handshake);
    }
    auto ep = websocket::newWebsocketStreamEndpoint(
        "wss://localhost/layers", std::make_shared<net::StreamDialerEndpoint>(tcp, testing_support::dest(addr)), clock_,
        {.caPem = ca_.pem()});
    if (!ep) co_return util::fail(ep.error());
    auto connectWs = (*ep)->Connect(ctx);
    auto ws = co_await std::move(connectWs);
    if (!ws || depth == Depth::kWss) co_return ws;
    auto handshake = tlsClient(ctx, *ws, {"localhost", ca_.pem()});
    co_return co_await std::move(handshake);
  }

  Conn connected(Depth depth, const LayeredServer& server) {
    auto conn = await(connect(depth, server.addr()));
    if (!conn) throw std::runtime_error("connect: " + conn.error().text());
    return *conn;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ =
      std::make_shared<net::TCPDialer>(testing_support::env(io_.get_executor(), clock_, protector_));
  testing_support::TestCa ca_;
  testing_support::CertPair cert_;
  std::vector<std::thread> threads_;
};

const Depth kDepths[] = {Depth::kTls, Depth::kWss, Depth::kTlsInWss};

std::string name(Depth d) {
  switch (d) {
    case Depth::kTls:
      return "tls";
    case Depth::kWss:
      return "websocket over tls";
    case Depth::kTlsInWss:
      return "tls over websocket over tls";
  }
  return "";
}

TEST_F(LayeredStreamTest, AReadAndAWriteInFlightAtOnceBothFinishIntact) {
  for (Depth depth : kDepths) {
    LayeredServer server(io_, cert_, depth, Behaviour::kEcho);
    Conn conn = connected(depth, server);
    // Far more than every buffer on the way holds: the echo stalls unless the read runs while
    // the write is still going.
    const Bytes sent = pattern(16 << 20);
    auto reader = [](Conn c, std::size_t want) -> Task<Result<Bytes>> {
      Bytes got, buf(48 * 1024);
      while (got.size() < want) {
        auto n = co_await c->Read(buf);
        if (!n) co_return util::fail(n.error());
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      co_return got;
    };
    auto writer = [](Conn c, const Bytes& data) -> Task<Result<void>> {
      // Uneven pieces, so records, frames and reads never line up.
      for (std::size_t off = 0, piece = 1000; off < data.size(); off += piece, piece += 7919) {
        auto w =
            co_await c->Write(std::span(data).subspan(off, std::min(piece, data.size() - off)));
        if (!w) co_return w;
      }
      co_return Result<void>{};
    };
    auto readTask = reader(conn, sent.size());
    auto read = asio::co_spawn(io_, std::move(readTask), asio::use_future);
    auto wrote = await(writer(conn, sent), 60s);
    ASSERT_TRUE(wrote) << name(depth) << ": " << wrote.error().text();
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << name(depth);
    auto got = read.get();
    ASSERT_TRUE(got) << name(depth) << ": " << got.error().text();
    ASSERT_EQ(got->size(), sent.size()) << name(depth);
    EXPECT_TRUE(*got == sent) << name(depth);
    conn->Close();
  }
}

TEST_F(LayeredStreamTest, CloseFromAnotherThreadEndsAWaitingRead) {
  for (Depth depth : kDepths) {
    LayeredServer server(io_, cert_, depth, Behaviour::kEcho);
    for (int round = 0; round < 5; ++round) {
      Conn conn = connected(depth, server);
      auto reader = [](Conn c) -> Task<Result<std::size_t>> {
        Bytes buf(4096);
        auto read = c->Read(buf);
        co_return co_await std::move(read);
      };
      auto strand = asio::make_strand(io_);
      auto readTask = reader(conn);
      auto read = asio::co_spawn(strand, std::move(readTask), asio::use_future);
      // Once this runs on the reader's strand, the reader has suspended inside Read.
      std::promise<void> suspended;
      asio::post(strand, [&suspended] { suspended.set_value(); });
      suspended.get_future().wait();
      std::thread closer([conn] { conn->Close(); });
      closer.join();
      ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << name(depth) << " round " << round;
      auto r = read.get();
      EXPECT_FALSE(r) << name(depth) << ": read " << (r ? *r : 0) << " bytes after Close";
      auto late = await(conn->Write(testing_support::bytes("late")));
      ASSERT_FALSE(late) << name(depth);
      EXPECT_EQ(late.error().text(), "use of closed network connection") << name(depth);
    }
  }
}

TEST_F(LayeredStreamTest, AResetKeepsItsFlagThroughEveryLayer) {
  for (Depth depth : kDepths) {
    LayeredServer server(io_, cert_, depth, Behaviour::kReset);
    Conn conn = connected(depth, server);
    auto wrote = await(conn->Write(testing_support::bytes("go")));
    ASSERT_TRUE(wrote) << name(depth) << ": " << wrote.error().text();
    Bytes buf(4096);
    auto r = await(conn->Read(buf));
    ASSERT_FALSE(r) << name(depth);
    EXPECT_TRUE(r.error().hasFlag(util::ErrorFlag::kResetsFlow))
        << name(depth) << ": " << r.error().text();
    // The top layer says what failed, with every layer below in the text.
    std::string top = depth == Depth::kWss ? "websocket: read: " : "tls: read: ";
    EXPECT_EQ(r.error().text().rfind(top, 0), 0u) << r.error().text();
    conn->Close();
  }
}

TEST_F(LayeredStreamTest, ACancelledReadEnds) {
  for (Depth depth : kDepths) {
    LayeredServer server(io_, cert_, depth, Behaviour::kEcho);
    Conn conn = connected(depth, server);
    // The reader and the cancellation share a strand: a cancellation signal is not thread-safe.
    auto strand = asio::make_strand(io_);
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto reader = [](Conn c) -> Task<Result<std::size_t>> {
      // A cancellation before the read starts must reach the read, not fail the coroutine.
      co_await asio::this_coro::throw_if_cancelled(false);
      Bytes buf(4096);
      auto read = c->Read(buf);
      co_return co_await std::move(read);
    };
    auto readTask = reader(conn);
    auto read = asio::co_spawn(strand, std::move(readTask),
                               asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    // Until the read waits at the bottom, a cancellation finds nothing to cancel; it is sent
    // until the read ends (bounded).
    std::future_status status = std::future_status::timeout;
    for (int i = 0; i < 200 && status != std::future_status::ready; ++i) {
      asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
      status = read.wait_for(50ms);
    }
    ASSERT_EQ(status, std::future_status::ready) << name(depth);
    auto r = read.get();
    EXPECT_FALSE(r) << name(depth);
    conn->Close();
  }
}

}  // namespace
}  // namespace proto::tls
