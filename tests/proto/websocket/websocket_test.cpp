// Websocket endpoints against a Beast websocket echo server of the test's own on loopback, plain
// and over TLS with a CA made by the test (verification on).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/tcp_dialer.h"
#include "proto/websocket/test_certs.h"
#include "proto/websocket/websocket.h"
#include "test_support.h"

namespace proto::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace wsb = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::run;
using util::Context;
using util::Task;
using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes;

// What the server saw of one session.
struct Session {
  std::string target;
  std::string userAgent;
  std::string sni;
  std::vector<std::string> messages;
  std::string end;     // how the server's reading ended
  int closeCode = -1;  // of the client's close frame; 0 when none came
  bool done = false;
};

class EchoServer {
 public:
  explicit EchoServer(asio::io_context& io, const testing_support::CertPair* cert = nullptr)
      : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (cert) {
      tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(cert->certPem));
      tls_->use_private_key(asio::buffer(cert->keyPem), ssl::context::pem);
    }
    auto loop = acceptLoop();
    asio::co_spawn(io, std::move(loop), asio::detached);
  }
  // Lets every session of this server finish while the io_context still runs.
  ~EchoServer() {
    acceptor_.close();
    io_.restart();
    for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
    }
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  std::vector<std::shared_ptr<Session>> sessions;
  // While set, sessions stop reading after the handshake until it is reset.
  std::shared_ptr<util::Signal> hold;

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto a = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(a)) co_return;
      auto s = std::make_shared<Session>();
      sessions.push_back(s);
      if (tls_) {
        auto stream = std::make_shared<wsb::stream<ssl::stream<tcp::socket>>>(
            std::move(std::get<1>(a)), *tls_);
        auto task = serveTls(stream, s);
        asio::co_spawn(io_, std::move(task), asio::detached);
      } else {
        auto stream = std::make_shared<wsb::stream<tcp::socket>>(std::move(std::get<1>(a)));
        auto task = serve(stream, s);
        asio::co_spawn(io_, std::move(task), asio::detached);
      }
    }
  }

  Task<void> serveTls(std::shared_ptr<wsb::stream<ssl::stream<tcp::socket>>> w,
                      std::shared_ptr<Session> s) {
    auto hs = co_await w->next_layer().async_handshake(ssl::stream_base::server,
                                                       asio::as_tuple(asio::use_awaitable));
    if (const char* name =
            SSL_get_servername(w->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name))
      s->sni = name;
    if (std::get<0>(hs)) {
      s->end = "tls: " + std::get<0>(hs).message();
      s->done = true;
      co_return;
    }
    co_await serve(w, s);
  }

  template <class Stream>
  Task<void> serve(std::shared_ptr<wsb::stream<Stream>> w, std::shared_ptr<Session> s) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto r =
        co_await http::async_read(w->next_layer(), buf, req, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) {
      s->end = std::get<0>(r).message();
      s->done = true;
      co_return;
    }
    s->target = std::string(req.target());
    s->userAgent = std::string(req[http::field::user_agent]);
    if (req.target() == "/forbidden") {
      http::response<http::string_body> res(http::status::forbidden, req.version());
      res.prepare_payload();
      co_await http::async_write(w->next_layer(), res, asio::as_tuple(asio::use_awaitable));
      s->end = "refused";
      s->done = true;
      co_return;
    }
    auto acc = co_await w->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(acc)) {
      s->end = std::get<0>(acc).message();
      s->done = true;
      co_return;
    }
    if (hold) co_await hold->wait();
    for (;;) {
      beast::flat_buffer msg;
      auto rd = co_await w->async_read(msg, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(rd)) {
        s->end = std::get<0>(rd) == wsb::error::closed ? "closed" : std::get<0>(rd).message();
        break;
      }
      s->messages.push_back(beast::buffers_to_string(msg.data()));
      w->binary(w->got_binary());
      auto wr = co_await w->async_write(msg.data(), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(wr)) {
        s->end = "echo failed: " + std::get<0>(wr).message();
        break;
      }
    }
    s->closeCode = w->reason().code;
    s->done = true;
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::unique_ptr<ssl::context> tls_;
};

class WebsocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io_.restart();
    for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
    }
  }

  std::shared_ptr<net::StreamEndpoint> tcpTo(const std::string& addr) {
    return std::make_shared<net::StreamDialerEndpoint>(tcp_, testing_support::dest(addr));
  }

  util::Result<Bytes> exchange(net::StreamConn& conn, const Bytes& msg) {
    return run(io_, [&]() -> Task<util::Result<Bytes>> {
      auto w = co_await conn.Write(msg);
      if (!w) co_return util::fail(w.error());
      Bytes got;
      Bytes buf(4096);
      while (got.size() < msg.size()) {
        auto n = co_await conn.Read(buf);
        if (!n) co_return util::fail(n.error());
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
      }
      co_return got;
    }());
  }

  // Runs the io_context until `done` holds, for at most ten seconds.
  template <typename P>
  void runUntil(const P& done) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io_.restart();
      io_.run_one_for(10ms);
    }
  }

  asio::io_context io_;
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  WebsocketOptions options_{.headers = {{"User-Agent", "vorlane-test/1.0"}}};
};

TEST_F(WebsocketTest, StreamOverWsCarriesBytesHeadersAndClosesWithAHandshake) {
  EchoServer server(io_);
  auto ep = newWebsocketStreamEndpointCloseSafe(
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/tunnel/path?k=v", tcpTo(server.addr()),
      clock_, options_);
  ASSERT_TRUE(ep);
  auto conn = run(io_, (*ep)->Connect(Context::background()));
  ASSERT_TRUE(conn) << conn.error().text();
  for (const auto& msg : {bytes("hello"), Bytes(100000, 0xab)}) {
    auto got = exchange(**conn, msg);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(*got == msg);
  }
  (*conn)->Close();
  runUntil([&] { return !server.sessions.empty() && server.sessions[0]->done; });
  ASSERT_EQ(server.sessions.size(), 1u);
  const auto& s = *server.sessions[0];
  EXPECT_EQ(s.target, "/tunnel/path?k=v");
  EXPECT_EQ(s.userAgent, "vorlane-test/1.0");
  EXPECT_EQ(s.end, "closed");
  EXPECT_EQ(s.closeCode, wsb::close_code::normal);
  auto late = run(io_, (*conn)->Write(bytes("x")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "use of closed network connection");
}

TEST_F(WebsocketTest, PacketsKeepTheirBoundaries) {
  EchoServer server(io_);
  auto ep =
      newWebsocketPacketEndpoint("ws://localhost/udp", tcpTo(server.addr()), clock_, options_);
  ASSERT_TRUE(ep);
  auto got = run(io_, [&]() -> Task<util::Result<std::vector<Bytes>>> {
    auto connect = (*ep)->Connect(Context::background());
    auto conn = co_await std::move(connect);
    if (!conn) co_return util::fail(conn.error());
    const std::vector<Bytes> sent = {bytes("one"), bytes("two two"), Bytes(1500, 7)};
    for (const auto& d : sent) {
      auto w = co_await (*conn)->Write(d);
      if (!w) co_return util::fail(w.error());
    }
    std::vector<Bytes> replies;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Bytes buf(2000);
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return util::fail(n.error());
      buf.resize(*n);
      replies.push_back(buf);
    }
    // A datagram larger than the reader's buffer is an error, not a silent cut.
    const Bytes hundred(100, 1);
    auto w = co_await (*conn)->Write(hundred);
    if (!w) co_return util::fail(w.error());
    Bytes small(10);
    auto tooBig = co_await (*conn)->Read(small);
    EXPECT_FALSE(tooBig);
    (*conn)->Close();
    co_return replies;
  }());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], bytes("one"));
  EXPECT_EQ((*got)[1], bytes("two two"));
  EXPECT_EQ((*got)[2], Bytes(1500, 7));
  ASSERT_EQ(server.sessions.size(), 1u);
  EXPECT_EQ(server.sessions[0]->target, "/udp");
}

TEST_F(WebsocketTest, WssVerifiesTheCertificateAndTheName) {
  testing_support::TestCa ca;
  testing_support::TestCa otherCa("Someone Else");
  auto cert = ca.issue("DNS:localhost,IP:127.0.0.1");
  EchoServer server(io_, &cert);
  auto port = std::to_string(server.port());

  struct Case {
    std::string url;
    std::string caPem;
    std::string_view error;  // empty: works
    std::string_view sni;
  };
  const Case cases[] = {
      {"wss://localhost:" + port + "/s", ca.pem(), "", "localhost"},
      {"wss://127.0.0.1:" + port + "/s", ca.pem(), "", ""},  // IP names send no SNI
      {"wss://localhost:" + port + "/s", otherCa.pem(), "certificate verification failed", ""},
      {"wss://elsewhere.test:" + port + "/s", ca.pem(), "certificate verification failed", ""},
      {"wss://127.0.0.2:" + port + "/s", ca.pem(), "certificate verification failed", ""},
  };
  for (const auto& c : cases) {
    WebsocketOptions options = options_;
    options.caPem = c.caPem;
    auto ep = newWebsocketStreamEndpointCloseSafe(c.url, tcpTo(server.addr()), clock_, options);
    ASSERT_TRUE(ep) << c.url;
    auto conn = run(io_, (*ep)->Connect(Context::background()));
    if (!c.error.empty()) {
      ASSERT_FALSE(conn) << c.url;
      EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
      continue;
    }
    ASSERT_TRUE(conn) << c.url << ": " << conn.error().text();
    auto got = exchange(**conn, bytes("secured"));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, bytes("secured"));
    (*conn)->Close();
    auto session = server.sessions.back();
    runUntil([&] { return session->done; });
    EXPECT_EQ(session->sni, c.sni) << c.url;
    // Over TLS the server may also see the connection end without close_notify after the
    // closing handshake; the close frame is what counts.
    EXPECT_EQ(session->closeCode, wsb::close_code::normal) << c.url << ": " << session->end;
  }
}

TEST_F(WebsocketTest, BadUrlsAndRefusedHandshakes) {
  for (std::string url :
       {"http://host/", "wss:/nohost", "ws://host:0/", "ftp://host/", "ws://[::1/", "not a url"}) {
    auto ep =
        newWebsocketStreamEndpoint(url + "secretpath", tcpTo("127.0.0.1:1"), clock_, options_);
    ASSERT_FALSE(ep) << url;
    EXPECT_EQ(ep.error().text().find("secretpath"), std::string::npos);
  }
  EchoServer server(io_);
  auto ep = newWebsocketStreamEndpoint("ws://127.0.0.1/forbidden", tcpTo(server.addr()), clock_,
                                       options_);
  ASSERT_TRUE(ep);
  auto conn = run(io_, (*ep)->Connect(Context::background()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("403"), std::string::npos) << conn.error().text();
}

TEST_F(WebsocketTest, CloseDuringABlockedWriteSendsNoClosingFrame) {
  EchoServer server(io_);
  server.hold = util::Signal::make(io_.get_executor());
  auto ep = newWebsocketStreamEndpointCloseSafe("ws://127.0.0.1/", tcpTo(server.addr()), clock_,
                                                options_);
  auto conn = run(io_, (*ep)->Connect(Context::background()));
  ASSERT_TRUE(conn) << conn.error().text();
  // The server reads nothing: a message far larger than the socket buffers cannot go out.
  Bytes big(64 << 20, 1);
  std::optional<util::Result<void>> wrote;
  auto write = [](std::shared_ptr<net::StreamConn> c, const Bytes& b,
                  std::optional<util::Result<void>>& out) -> Task<void> {
    out = co_await c->Write(b);
  };
  auto task = write(*conn, big, wrote);
  asio::co_spawn(io_, std::move(task), asio::detached);
  io_.restart();
  for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
  }
  ASSERT_FALSE(wrote.has_value());
  (*conn)->Close();
  runUntil([&] { return wrote.has_value(); });
  ASSERT_TRUE(wrote.has_value());
  EXPECT_FALSE(*wrote);
  server.hold->fire();
  runUntil([&] { return server.sessions[0]->done; });
  EXPECT_NE(server.sessions[0]->end, "closed");
  EXPECT_EQ(server.sessions[0]->closeCode, wsb::close_code::none) << server.sessions[0]->end;
}

// A server written byte by byte, for what Beast's server never sends: frames in the same write as
// its 101 answer, a ping between the fragments of a message, its own close with a code.
class RawServer {
 public:
  struct Seen {
    Bytes pong;  // unmasked payload of the client's pong
    bool pongMasked = false;
    Bytes data;          // the client's data frame
    int closeCode = -1;  // of the client's close frame
    bool done = false;
    std::string error;
  };

  RawServer(asio::io_context& io, bool wrongAccept)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    auto task = serve(wrongAccept);
    asio::co_spawn(io, std::move(task), asio::detached);
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  Seen seen;

  static Bytes frame(std::uint8_t b0, std::string_view payload) {
    Bytes f(2 + payload.size());
    f[0] = b0;
    f[1] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 2);
    return f;
  }

 private:
  static std::string acceptFor(const std::string& key) {
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string out(64, '\0');
    out.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d)));
    return out;
  }

  // One frame of the client's: masked as a client's must be.
  Task<util::Result<std::pair<std::uint8_t, Bytes>>> readFrame(tcp::socket& sock, bool& masked) {
    std::uint8_t h[2];
    auto [e1, n1] =
        co_await asio::async_read(sock, asio::buffer(h), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return util::fail("read: " + e1.message());
    masked = (h[1] & 0x80) != 0;
    std::size_t len = h[1] & 0x7f;  // the client's control frames and our test data are short
    std::uint8_t key[4] = {0, 0, 0, 0};
    if (masked) {
      auto [e2, n2] =
          co_await asio::async_read(sock, asio::buffer(key), asio::as_tuple(asio::use_awaitable));
      if (e2) co_return util::fail("read: " + e2.message());
    }
    Bytes p(len);
    auto [e3, n3] =
        co_await asio::async_read(sock, asio::buffer(p), asio::as_tuple(asio::use_awaitable));
    if (e3) co_return util::fail("read: " + e3.message());
    for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= key[i % 4];
    co_return std::pair{static_cast<std::uint8_t>(h[0] & 0x0f), p};
  }

  // Ends with `done` set on every path: the test waits for it before the server goes.
  Task<void> serve(bool wrongAccept) {
    co_await serveOnce(wrongAccept);
    seen.done = true;
  }

  Task<void> serveOnce(bool wrongAccept) {
    auto [ae, sock] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ae) co_return;
    std::string req;
    auto [re, rn] = co_await asio::async_read_until(sock, asio::dynamic_buffer(req), "\r\n\r\n",
                                                    asio::as_tuple(asio::use_awaitable));
    if (re) co_return;
    auto at = req.find("Sec-WebSocket-Key: ");
    std::string key = req.substr(at + 19, req.find("\r\n", at) - at - 19);
    std::string res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        (wrongAccept ? acceptFor(key + "x") : acceptFor(key)) + "\r\n\r\n";
    Bytes out(res.begin(), res.end());
    // Right behind the answer: a message, then one in two fragments with a ping between them.
    for (const auto& f :
         {frame(0x82, "early"), frame(0x02, "fr"), frame(0x89, "p1"), frame(0x80, "ag")})
      out.insert(out.end(), f.begin(), f.end());
    co_await asio::async_write(sock, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    for (int i = 0; i < 2; ++i) {
      bool masked = false;
      auto f = co_await readFrame(sock, masked);
      if (!f) {
        seen.error = f.error().text();
        break;
      }
      if (f->first == 0xa) {
        seen.pong = f->second;
        seen.pongMasked = masked;
      } else {
        seen.data = f->second;
      }
    }
    // The server ends the session, with "going away".
    auto close = frame(0x88, std::string("\x03\xe9", 2));
    co_await asio::async_write(sock, asio::buffer(close), asio::as_tuple(asio::use_awaitable));
    bool masked = false;
    auto reply = co_await readFrame(sock, masked);
    if (reply && reply->first == 0x8 && reply->second.size() == 2)
      seen.closeCode = (reply->second[0] << 8) | reply->second[1];
  }

  tcp::acceptor acceptor_;
};

TEST_F(WebsocketTest, FramesAfterTheAnswerPingsInsideAMessageAndTheServersClose) {
  RawServer server(io_, false);
  auto ep = newWebsocketStreamEndpointCloseSafe("ws://127.0.0.1/raw", tcpTo(server.addr()), clock_,
                                                options_);
  ASSERT_TRUE(ep);
  auto conn = run(io_, (*ep)->Connect(Context::background()));
  ASSERT_TRUE(conn) << conn.error().text();
  auto got = run(io_, [&]() -> Task<util::Result<std::string>> {
    std::string text;
    Bytes buf(64);
    while (text.size() < 9) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return util::fail("ended early");
      text.append(buf.begin(), buf.begin() + static_cast<long>(*n));
    }
    auto w = co_await (*conn)->Write(bytes("hi"));
    if (!w) co_return util::fail(w.error());
    // The server's close is the end of the stream.
    auto end = co_await (*conn)->Read(buf);
    if (!end) co_return util::fail(end.error());
    if (*end != 0) co_return util::fail("data after the close");
    co_return text;
  }());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "earlyfrag");
  runUntil([&] { return server.seen.done; });
  EXPECT_EQ(server.seen.error, "");
  EXPECT_EQ(server.seen.pong, bytes("p1"));
  EXPECT_TRUE(server.seen.pongMasked);
  EXPECT_EQ(server.seen.data, bytes("hi"));
  EXPECT_EQ(server.seen.closeCode, 1001);  // the server's code, answered
  (*conn)->Close();
  ASSERT_TRUE(server.seen.done);
}

TEST_F(WebsocketTest, AWrongAcceptKeyFailsTheHandshake) {
  RawServer server(io_, true);
  auto ep =
      newWebsocketStreamEndpoint("ws://127.0.0.1/raw", tcpTo(server.addr()), clock_, options_);
  ASSERT_TRUE(ep);
  auto conn = run(io_, (*ep)->Connect(Context::background()));
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().text().find("Sec-WebSocket-Accept"), std::string::npos)
      << conn.error().text();
  runUntil([&] { return server.seen.done; });
  ASSERT_TRUE(server.seen.done);
}

}  // namespace
}  // namespace proto::websocket
