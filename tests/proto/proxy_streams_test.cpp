// The proxy clients (socks5, HTTP CONNECT, trojan over TLS) against real servers started on
// loopback: dante, microsocks with and without a password, tinyproxy with and without basic
// authentication, and trojan with a certificate from the test's CA, trusted through SSL_CERT_FILE.
// One table of servers runs through every behaviour: echo with half-close in both directions, to
// IPv4, IPv6 and domain destinations; 10 MB each way at once; wrong credentials; UDP echo where the
// server carries UDP.
//
// Not every server carries a half-close: dante does; microsocks and tinyproxy end the whole
// connection at either side's end of stream, and trojan ends it at the client's close_notify. For
// those the test checks what the client controls: its end of stream reaches the destination after
// all its bytes, and the destination's end reaches the client after all of the destination's.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>
#include <variant>

#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "proto/http_connect/client.h"
#include "proto/proxy_peers.h"
#include "proto/server_address.h"
#include "proto/socks5/client.h"
#include "proto/tls/tls_endpoint.h"
#include "proto/trojan/client.h"
#include "proto/trojan/frame.h"
#include "test_support.h"

namespace proto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::dest;
using util::Result;
using util::Task;
using Conn = std::shared_ptr<net::StreamConn>;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "right-secret-7d1";
constexpr const char* kWrongPassword = "wrong-secret-3c9";

enum class Server { kDante, kMicrosocks, kMicrosocksAuth, kTinyproxy, kTinyproxyAuth, kTrojan };

struct Case {
  const char* name;
  Server server;
  bool carriesHalfClose;
  bool carriesUdp;
  bool hasCredentials;
  // How a wrong password shows: the start of the error's text.
  const char* wrongCredentialsText;
};

const Case kCases[] = {
    {"dante", Server::kDante, true, true, false, nullptr},
    {"microsocks", Server::kMicrosocks, false, false, false, nullptr},
    {"microsocks with password", Server::kMicrosocksAuth, false, false, true,
     "socks5: auth: username or password rejected"},
    {"tinyproxy", Server::kTinyproxy, false, false, false, nullptr},
    {"tinyproxy with basic auth", Server::kTinyproxyAuth, false, false, true,
     "http connect: status 401 Unauthorized"},
    {"trojan", Server::kTrojan, false, true, true,
     "trojan: server closed the connection before any data"},
};

// One running server and the clients for it.
struct Rig {
  std::variant<std::monostate, testing_support::DanteServer, testing_support::MicrosocksServer,
               testing_support::TinyproxyServer, testing_support::TrojanServer>
      server;
  std::string addr;
  std::shared_ptr<net::StreamDialer> dialer;
  std::shared_ptr<net::PacketListener> listener;
};

struct ReadAll {
  std::string data;
  std::optional<util::Error> err;  // how the reading ended, when not by a clean end of stream
};

class ProxyStreamsTest : public ::testing::Test {
 protected:
  ProxyStreamsTest() : trust_(ca_.pem()), cert_(ca_.issue("DNS:localhost,IP:127.0.0.1")) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProxyStreamsTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T await(Task<T> task, std::chrono::seconds limit = 60s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  // Starts the case's server; `password` is what the clients present.
  void start(Rig& rig, const Case& c, const std::string& password) {
    auto tcpTo = [&](const std::string& addr) {
      return std::make_shared<net::StreamDialerEndpoint>(tcp_, dest(addr));
    };
    std::pair<std::string, std::string> creds{kUser, kPassword};
    switch (c.server) {
      case Server::kDante:
      case Server::kMicrosocks:
      case Server::kMicrosocksAuth: {
        if (c.server == Server::kDante) {
          rig.addr = rig.server.emplace<testing_support::DanteServer>().addr();
        } else {
          rig.addr = rig.server
                         .emplace<testing_support::MicrosocksServer>(
                             c.hasCredentials ? std::optional(creds) : std::nullopt)
                         .addr();
        }
        socks5::ClientOptions o;
        if (c.hasCredentials) o.credentials = socks5::Credentials{kUser, password};
        o.server = rig.addr;
        rig.dialer = socks5::StreamDialer::make(tcpTo(rig.addr), clock_, o).value();
        rig.listener = socks5::PacketListener::make(tcpTo(rig.addr), udp_, clock_, o).value();
        return;
      }
      case Server::kTinyproxy:
      case Server::kTinyproxyAuth: {
        rig.addr = rig.server
                       .emplace<testing_support::TinyproxyServer>(
                           c.hasCredentials ? std::optional(creds) : std::nullopt)
                       .addr();
        http_connect::ClientOptions o;
        if (c.hasCredentials) o.auth = http_connect::BasicAuth{kUser, password};
        o.server = rig.addr;
        rig.dialer = http_connect::StreamDialer::make(tcpTo(rig.addr), clock_, o).value();
        return;
      }
      case Server::kTrojan: {
        rig.addr = rig.server.emplace<testing_support::TrojanServer>(kPassword, cert_).addr();
        // Trusted through SSL_CERT_FILE, as the system's store would be.
        auto tls = std::make_shared<tls::TlsEndpoint>(tcpTo(rig.addr),
                                                      tls::TlsOptions{.serverName = "localhost"});
        trojan::ClientOptions o{.password = password, .server = rig.addr};
        rig.dialer = trojan::StreamDialer::make(tls, clock_, o).value();
        rig.listener = trojan::PacketListener::make(tls, clock_, o).value();
        return;
      }
    }
  }

  Task<Result<Conn>> dial(net::StreamDialer& dialer, net::Destination to) {
    auto d = dialer.DialStream(util::Context::background(), std::move(to));
    co_return co_await std::move(d);
  }

  static Task<Result<void>> write(Conn c, std::string data) {
    auto w = c->Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    co_return co_await std::move(w);
  }

  // Reads until the end of the stream or an error, at most `limit` bytes.
  static Task<ReadAll> readAll(Conn c, std::size_t limit) {
    ReadAll out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.data.size() < limit) {
      auto n = co_await c->Read(buf);
      if (!n) {
        out.err = n.error();
        break;
      }
      if (*n == 0) break;
      out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  std::shared_ptr<net::UDPDialer> udp_ = std::make_shared<net::UDPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  testing_support::TestCa ca_;
  testing_support::TrustedCaFile trust_;
  testing_support::CertPair cert_;
  testing_support::EchoDestination destination_;
  std::vector<std::thread> threads_;
};

TEST_F(ProxyStreamsTest, EchoWithHalfCloseBothWaysToEveryKindOfAddress) {
  const std::string port = std::to_string(destination_.port());
  const std::string targets[] = {"127.0.0.1:" + port, "[::1]:" + port, "localhost:" + port};
  std::size_t ended = 0;
  for (const Case& c : kCases) {
    Rig rig;
    start(rig, c, kPassword);
    for (const auto& target : targets) {
      SCOPED_TRACE(std::string(c.name) + " to " + target);
      // The client ends its side first: the destination gets every byte, then the end.
      const std::string payload = "R" + testing_support::pseudoRandomText(100'000);
      auto conn = await(dial(*rig.dialer, dest(target)));
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE(await(write(*conn, payload)));
      ASSERT_TRUE((*conn)->CloseWrite());
      auto back = await(readAll(*conn, payload.size()));
      auto atDestination = destination_.ended(ended++);
      ASSERT_TRUE(atDestination);
      EXPECT_EQ(atDestination->received, payload.substr(1));
      EXPECT_TRUE(atDestination->sawEnd);
      if (c.carriesHalfClose) {
        // The other direction stayed open: the destination's answer comes back, then its end.
        ASSERT_FALSE(back.err) << back.err->text();
        EXPECT_EQ(back.data, payload.substr(1));
      }
      (*conn)->Close();

      // The destination ends its side first: the client reads all of it, then the end.
      conn = await(dial(*rig.dialer, dest(target)));
      ASSERT_TRUE(conn) << conn.error().text();
      ASSERT_TRUE(await(write(*conn, "S")));
      auto greeting = await(readAll(*conn, 1 << 20));
      ASSERT_FALSE(greeting.err) << greeting.err->text();
      EXPECT_EQ(greeting.data, testing_support::EchoDestination::kGreeting);
      if (c.carriesHalfClose) {
        // The client's direction stayed open.
        ASSERT_TRUE(await(write(*conn, "after the destination's end")));
        ASSERT_TRUE((*conn)->CloseWrite());
      }
      auto afterEnd = destination_.ended(ended++);
      ASSERT_TRUE(afterEnd);
      if (c.carriesHalfClose) {
        EXPECT_EQ(afterEnd->received, "after the destination's end");
        EXPECT_TRUE(afterEnd->sawEnd);
      }
      (*conn)->Close();
    }
  }
}

TEST_F(ProxyStreamsTest, AServerThatSpeaksFirstIsHeardWithoutTheClientWriting) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    start(rig, c, kPassword);
    // Trojan's request waits for the first bytes, briefly; then it must go alone.
    auto conn =
        await(dial(*rig.dialer, dest("127.0.0.1:" + std::to_string(destination_.greeterPort()))));
    ASSERT_TRUE(conn) << conn.error().text();
    auto heard = await(readAll(*conn, 1 << 20));
    ASSERT_FALSE(heard.err) << heard.err->text();
    EXPECT_EQ(heard.data, testing_support::EchoDestination::kGreeting);
    (*conn)->Close();
  }
}

TEST_F(ProxyStreamsTest, TenMegabytesEachWayAtOnceArriveWhole) {
  const std::string& down = testing_support::EchoDestination::bulk();
  const std::string text = testing_support::pseudoRandomText(down.size());
  std::size_t ended = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Through a server without half-close the destination ends only after the whole uplink came.
    const std::string up = (c.carriesHalfClose ? "B" : "b") + text;
    Rig rig;
    start(rig, c, kPassword);
    auto conn = await(dial(*rig.dialer, dest("127.0.0.1:" + std::to_string(destination_.port()))));
    ASSERT_TRUE(conn) << conn.error().text();
    // Uneven pieces, so requests, records and reads never line up; far more than the buffers on
    // the way hold, so it finishes only if reading and writing overlap.
    auto writer = [](Conn to, const std::string& data) -> Task<Result<void>> {
      for (std::size_t off = 0, piece = 1000; off < data.size(); off += piece, piece += 7919) {
        auto part = std::string_view(data).substr(off, piece);
        auto w =
            to->Write(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
        if (auto ok = co_await std::move(w); !ok) co_return ok;
      }
      co_return Result<void>{};
    };
    auto readTask = readAll(*conn, down.size());
    auto read = asio::co_spawn(io_, std::move(readTask), asio::use_future);
    auto wrote = await(writer(*conn, up), 120s);
    ASSERT_TRUE(wrote) << wrote.error().text();
    ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
    auto got = read.get();
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(got.data.size(), down.size());
    EXPECT_EQ(testing_support::sha256Hex(got.data), testing_support::sha256Hex(down));
    // Everything sent has reached the destination by the time it has all come back the other
    // way only if the relay carried both directions at once; the end tells the destination.
    (*conn)->Close();
    auto atDestination = destination_.ended(ended++);
    ASSERT_TRUE(atDestination);
    std::string_view sent = std::string_view(up).substr(1);
    EXPECT_EQ(atDestination->received.size(), sent.size());
    EXPECT_EQ(testing_support::sha256Hex(atDestination->received),
              testing_support::sha256Hex(sent));
  }
}

TEST_F(ProxyStreamsTest, WrongCredentialsFailClearlyAndSoonWithoutSecrets) {
  for (const Case& c : kCases) {
    if (!c.hasCredentials) continue;
    SCOPED_TRACE(c.name);
    Rig rig;
    start(rig, c, kWrongPassword);
    const auto began = std::chrono::steady_clock::now();
    // Trojan's server answers nothing, so its failure shows at the first read.
    auto attempt = [](std::shared_ptr<net::StreamDialer> d,
                      net::Destination to) -> Task<Result<void>> {
      auto dialing = d->DialStream(util::Context::background(), std::move(to));
      auto conn = co_await std::move(dialing);
      if (!conn) co_return util::fail(conn.error());
      const auto mode = testing_support::bytes("R");
      auto w = (*conn)->Write(mode);
      if (auto ok = co_await std::move(w); !ok) co_return ok;
      std::vector<std::uint8_t> buf(16);
      auto r = (*conn)->Read(buf);
      auto n = co_await std::move(r);
      (*conn)->Close();
      if (!n) co_return util::fail(n.error());
      co_return Result<void>{};
    };
    auto r = await(attempt(rig.dialer, dest("127.0.0.1:" + std::to_string(destination_.port()))));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_EQ(text.rfind(c.wrongCredentialsText, 0), 0u) << text;
    EXPECT_LT(took, 10s);
    const std::vector<std::string> secrets = {kPassword, kWrongPassword,
                                              trojan::passwordKey(kWrongPassword).substr(0, 16)};
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    // The server goes beside the text, never in it.
    EXPECT_EQ(serverOf(r.error()), rig.addr);
    EXPECT_EQ(text.find(rig.addr), std::string::npos) << text;
  }
}

TEST_F(ProxyStreamsTest, AServerThatIsDownIsNamedBesideTheErrorNotInIt) {
  // Nothing listens there: the dial below the protocol is refused, and its text names the address.
  const std::string down = "127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort());
  auto endpoint = std::make_shared<net::StreamDialerEndpoint>(tcp_, dest(down));
  auto tls =
      std::make_shared<tls::TlsEndpoint>(endpoint, tls::TlsOptions{.serverName = "localhost"});
  struct Case {
    std::shared_ptr<net::StreamDialer> dialer;
    std::string text;
  };
  const Case cases[] = {
      {socks5::StreamDialer::make(endpoint, clock_, {.server = down}).value(),
       "socks5: dial server: dial tcp [server]: "},
      {http_connect::StreamDialer::make(endpoint, clock_, {.server = down}).value(),
       "http connect: dial proxy: dial tcp [server]: "},
      {trojan::StreamDialer::make(tls, clock_, {.password = kPassword, .server = down}).value(),
       "trojan: dial server: dial tcp [server]: "},
  };
  for (const Case& c : cases) {
    auto r = await(dial(*c.dialer, dest("127.0.0.1:" + std::to_string(destination_.port()))));
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    EXPECT_EQ(text.find(down), std::string::npos) << text;
    EXPECT_EQ(serverOf(r.error()), down);
    // The refusal itself is still there for whoever asks.
    EXPECT_EQ(r.error().code(), std::errc::connection_refused) << text;
  }
}

TEST_F(ProxyStreamsTest, UdpEchoThroughEveryServerThatCarriesIt) {
  const net::Destination echo =
      dest("127.0.0.1:" + std::to_string(destination_.udpPort()), net::Network::kUdp);
  for (const Case& c : kCases) {
    if (!c.carriesUdp) continue;
    SCOPED_TRACE(c.name);
    Rig rig;
    start(rig, c, kPassword);
    auto listen = [](std::shared_ptr<net::PacketListener> l)
        -> Task<Result<std::shared_ptr<net::PacketConn>>> {
      auto p = l->ListenPacket(util::Context::background());
      co_return co_await std::move(p);
    };
    auto pc = await(listen(rig.listener));
    ASSERT_TRUE(pc) << pc.error().text();
    // Loopback rarely drops a datagram, but it may: each size gets a few tries, each bounded by
    // the read deadline.
    // Up to 8000 bytes: the trojan server reads datagrams into 8 KiB and cuts larger ones.
    for (std::size_t size : {1u, 1200u, 8000u}) {
      const std::string payload =
          testing_support::pseudoRandomText(size, static_cast<std::uint32_t>(size));
      auto exchange =
          [](std::shared_ptr<net::PacketConn> p, util::Clock& clock, std::string data,
             net::Destination to) -> Task<Result<std::pair<std::string, net::Destination>>> {
        std::optional<util::Error> last;
        for (int attempt = 0; attempt < 3; ++attempt) {
          auto w = p->WriteTo(
              std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), to);
          if (auto ok = co_await std::move(w); !ok) co_return util::fail(ok.error());
          p->SetReadDeadline(clock.now() + std::chrono::seconds(3));
          std::vector<std::uint8_t> buf(65536);
          auto r = p->ReadFrom(buf);
          auto got = co_await std::move(r);
          if (got) {
            co_return std::pair{std::string(reinterpret_cast<const char*>(buf.data()), got->size),
                                got->from};
          }
          last = got.error();
          if (!got.error().hasFlag(util::ErrorFlag::kTimeout)) break;
        }
        co_return util::fail(*last);
      };
      auto got = await(exchange(*pc, clock_, payload, echo));
      ASSERT_TRUE(got) << size << ": " << got.error().text();
      ASSERT_EQ(got->first.size(), payload.size());
      EXPECT_TRUE(got->first == payload) << size;
      EXPECT_EQ(got->second, echo) << size;
    }
    (*pc)->Close();
  }
}

TEST_F(ProxyStreamsTest, Socks5UdpAssociationEndsWithItsControlConnection) {
  auto rig = std::make_unique<Rig>();
  start(*rig, kCases[0], kPassword);
  auto listen =
      [](std::shared_ptr<net::PacketListener> l) -> Task<Result<std::shared_ptr<net::PacketConn>>> {
    auto p = l->ListenPacket(util::Context::background());
    co_return co_await std::move(p);
  };
  auto pc = await(listen(rig->listener));
  ASSERT_TRUE(pc) << pc.error().text();
  auto read = [](std::shared_ptr<net::PacketConn> p) -> Task<Result<net::Datagram>> {
    std::vector<std::uint8_t> buf(2048);
    auto r = p->ReadFrom(buf);
    co_return co_await std::move(r);
  };
  auto readTask = read(*pc);
  auto pending = asio::co_spawn(io_, std::move(readTask), asio::use_future);
  // The server goes away (its process group is killed): the kernel ends the control connection.
  rig->server = std::monostate{};
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "socks5: udp associate: control connection ended");
  (*pc)->Close();
}

}  // namespace
}  // namespace proto
