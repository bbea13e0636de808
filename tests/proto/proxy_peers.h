// Proxy servers from Debian's packages for the protocol tests, each started by the test on
// loopback with its own files in a temporary folder and ended with its object: dante (socks5, TCP
// and UDP), microsocks (socks5, with or without a password), tinyproxy (HTTP CONNECT, with or
// without basic authentication), trojan (over TLS with a test CA's certificate) and openssl's
// s_server (TLS with ALPN). Also what those tests dial through them: a TCP destination that echoes
// or speaks first and records what reached it, and a UDP echo.
#pragma once

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/peer_process.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"

namespace testing_support {

// Waits until something accepts TCP connections on the loopback port: for peers that print nothing
// once they listen. Bounded in tries and time.
inline bool waitForListener(std::uint16_t port, PeerProcess& process) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 200; ++attempt) {
    ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return true;
    // Nothing to wait on but the peer's exit, which ends the wait too.
    if (process.waitForExit(std::chrono::milliseconds(25))) return false;
  }
  return false;
}

// dante's sockd: socks5 without authentication, CONNECT and UDP ASSOCIATE, to loopback (IPv4 and
// IPv6) and to names under localhost. As root it runs its children as nobody; otherwise as the
// user running the test.
class DanteServer {
 public:
  DanteServer() : dir_("vl-dante"), port_(freeLoopbackPort()) {
    std::string users =
        ::getuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody\n" : std::string();
    auto conf = dir_.file(
        "sockd.conf",
        "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port_) +
            "\nexternal: 127.0.0.1\nexternal: ::1\nsocksmethod: none\nclientmethod: none\n" +
            users +
            "client pass { from: 127.0.0.0/8 to: 0/0 }\n"
            "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect udpassociate }\n"
            "socks pass { from: 127.0.0.0/8 to: ::1/128 command: connect udpassociate }\n"
            "socks pass { from: 127.0.0.0/8 to: .localhost command: connect udpassociate }\n"
            "socks pass { from: 0/0 to: 127.0.0.0/8 command: udpreply }\n"
            "socks pass { from: ::/0 to: 127.0.0.0/8 command: udpreply }\n");
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"danted", "-f", conf, "-p", (dir_.path() / "sockd.pid").string()});
    // Logged once the children that serve clients are up.
    if (!process_->waitForOutput(" running"))
      throw std::runtime_error("danted did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// microsocks: socks5 CONNECT only, optionally with a username and password.
class MicrosocksServer {
 public:
  explicit MicrosocksServer(std::optional<std::pair<std::string, std::string>> credentials = {})
      : port_(freeLoopbackPort()) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (credentials) argv.insert(argv.end(), {"-u", credentials->first, "-P", credentials->second});
    process_ = std::make_unique<PeerProcess>(argv);
    if (!waitForListener(port_, *process_))
      throw std::runtime_error("microsocks did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// tinyproxy in the foreground: CONNECT to any port, optionally behind basic authentication.
class TinyproxyServer {
 public:
  explicit TinyproxyServer(std::optional<std::pair<std::string, std::string>> credentials = {})
      : dir_("vl-tinyproxy"), port_(freeLoopbackPort()) {
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 600\nMaxClients 64\nLogLevel Info\n";
    if (credentials) conf += "BasicAuth " + credentials->first + " " + credentials->second + "\n";
    auto file = dir_.file("tinyproxy.conf", conf);
    process_ =
        std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", file});
    if (!process_->waitForOutput("Accepting connections"))
      throw std::runtime_error("tinyproxy did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// The trojan server with one password and `cert`. A wrong password hands the connection to the
// fallback, here a closed port, so such a connection simply ends.
class TrojanServer {
 public:
  TrojanServer(const std::string& password, const CertPair& cert)
      : dir_("vl-trojan"), port_(freeLoopbackPort()) {
    using nlohmann::json;
    json config = {{"run_type", "server"},
                   {"local_addr", "127.0.0.1"},
                   {"local_port", port_},
                   {"remote_addr", "127.0.0.1"},
                   {"remote_port", closedPort()},
                   {"password", json::array({password})},
                   {"log_level", 1},
                   {"ssl",
                    {{"cert", dir_.file("cert.pem", cert.certPem)},
                     {"key", dir_.file("key.pem", cert.keyPem)},
                     {"key_password", ""},
                     {"alpn", json::array({"http/1.1"})},
                     {"reuse_session", true},
                     {"session_ticket", false},
                     {"session_timeout", 600},
                     {"plain_http_response", ""},
                     {"curves", ""},
                     {"dhparam", ""}}},
                   {"tcp",
                    {{"prefer_ipv4", false},
                     {"no_delay", true},
                     {"keep_alive", true},
                     {"reuse_port", false},
                     {"fast_open", false},
                     {"fast_open_qlen", 20}}}};
    auto file = dir_.file("config.json", config.dump());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"trojan", "-c", file});
    if (!process_->waitForOutput("service (server) started"))
      throw std::runtime_error("trojan did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerProcess& process() { return *process_; }

 private:
  // A port nothing listens on: the one a socket just bound and released.
  static std::uint16_t closedPort() { return freeLoopbackPort(); }

  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// openssl s_server: TLS with `cert` (and `chainPem` sent behind it), offering `alpn`
// (comma-separated, empty: no ALPN), answering an HTTP GET after the handshake.
class OpensslServer {
 public:
  OpensslServer(const CertPair& cert, const std::string& alpn, const std::string& chainPem = {})
      : dir_("vl-s-server"), port_(freeLoopbackPort()) {
    std::vector<std::string> argv = {"openssl", "s_server",
                                     "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert",   dir_.file("cert.pem", cert.certPem),
                                     "-key",    dir_.file("key.pem", cert.keyPem),
                                     "-www"};
    if (!alpn.empty()) argv.insert(argv.end(), {"-alpn", alpn});
    if (!chainPem.empty())
      argv.insert(argv.end(), {"-cert_chain", dir_.file("chain.pem", chainPem)});
    process_ = std::make_unique<PeerProcess>(argv);
    if (!process_->waitForOutput("ACCEPT"))
      throw std::runtime_error("s_server did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  PeerProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// SSL_CERT_FILE pointing at `pem` while the object lives: how a test makes OpenSSL's default
// verify paths trust its own CA, as curl would.
class TrustedCaFile {
 public:
  explicit TrustedCaFile(const std::string& pem) : dir_("vl-ca") {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", dir_.file("ca.pem", pem).c_str(), 1);
  }
  ~TrustedCaFile() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

// The destination the proxied connections reach, on its own thread, IPv4 and IPv6 loopback. The
// first byte of a connection picks its behaviour:
//  'B' sends bulk() on its own and ends its side, while it reads whatever comes to the end: the
//    two directions never wait on each other, so a relay that blocks on one cannot stall both;
//  'b' the same, but ends its side only once as many bytes as bulk() holds came in too: a server
//    without half-close tears the relay down at the destination's end, and an uplink still on its
//    way then meets a reset that takes unread downlink with it;
//  'R' reads to the client's end of stream, then sends everything back and ends its side;
//  'S' speaks first ("hello from the destination"), ends its side at once, then reads to the end.
// Each connection's record (the bytes after the first and whether its end was seen) is kept for the
// test to wait on.
class EchoDestination {
 public:
  static constexpr std::string_view kGreeting = "hello from the destination";
  // What 'B' sends: 10 MB without a pattern.
  static const std::string& bulk() {
    static const std::string data = pseudoRandomText(10 << 20, 99);
    return data;
  }

  struct Record {
    char mode = 0;
    std::string received;
    bool sawEnd = false;
  };

  EchoDestination()
      : greeter_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        v4_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
        // The same port on ::1, so "localhost" reaches it whichever address a resolver prefers.
        v6_(io_, {boost::asio::ip::make_address("::1"), v4_.local_endpoint().port()}),
        udp_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept(this, v4_), boost::asio::detached);
    boost::asio::co_spawn(io_, accept(this, v6_), boost::asio::detached);
    boost::asio::co_spawn(io_, echoUdp(this), boost::asio::detached);
    boost::asio::co_spawn(io_, greet(this), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoDestination() {
    io_.stop();
    thread_.join();
  }

  // The same on 127.0.0.1 and ::1.
  std::uint16_t port() const { return v4_.local_endpoint().port(); }
  // A server that speaks first: kGreeting as soon as a connection is up, then the end.
  std::uint16_t greeterPort() const { return greeter_.local_endpoint().port(); }
  std::uint16_t udpPort() const { return udp_.local_endpoint().port(); }

  // The record of the n-th connection to end (from 0), waiting up to `limit` for it.
  std::optional<Record> ended(std::size_t n,
                              std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return done_.size() > n; })) return std::nullopt;
    return done_[n];
  }

 private:
  using Tcp = boost::asio::ip::tcp;
  using Udp = boost::asio::ip::udp;

  static util::Task<void> accept(EchoDestination* self, Tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      boost::asio::co_spawn(self->io_, serve(self, std::move(sock)), boost::asio::detached);
    }
  }

  // Both coroutines of a 'b' connection run on the destination's one thread.
  struct BulkEnd {
    bool sent = false, ended = false;
    std::size_t received = 0;
    bool waitForUplink = false;
    void maybeEnd(Tcp::socket& sock) {
      if (ended || !sent || (waitForUplink && received < bulk().size())) return;
      ended = true;
      boost::system::error_code ignored;
      sock.shutdown(Tcp::socket::shutdown_send, ignored);
    }
  };

  static util::Task<void> sendBulk(std::shared_ptr<Tcp::socket> sock,
                                   std::shared_ptr<BulkEnd> end) {
    co_await boost::asio::async_write(*sock, boost::asio::buffer(bulk()),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    end->sent = true;
    end->maybeEnd(*sock);
  }

  static util::Task<void> serve(EchoDestination* self, Tcp::socket accepted) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    auto sock = std::make_shared<Tcp::socket>(std::move(accepted));
    Record rec;
    std::vector<char> buf(64 * 1024);
    auto [ec, n] =
        co_await sock->async_read_some(boost::asio::buffer(buf.data(), 1), as_tuple(use_awaitable));
    if (!ec && n == 1) {
      rec.mode = buf[0];
      if (rec.mode == 'S') {
        co_await boost::asio::async_write(*sock, boost::asio::buffer(kGreeting),
                                          as_tuple(use_awaitable));
        boost::system::error_code ignored;
        sock->shutdown(Tcp::socket::shutdown_send, ignored);
      }
      auto bulkEnd = std::make_shared<BulkEnd>();
      bulkEnd->waitForUplink = rec.mode == 'b';
      if (rec.mode == 'B' || rec.mode == 'b') {
        boost::asio::co_spawn(self->io_, sendBulk(sock, bulkEnd), boost::asio::detached);
      }
      for (;;) {
        auto [rec_ec, got] =
            co_await sock->async_read_some(boost::asio::buffer(buf), as_tuple(use_awaitable));
        if (rec_ec) {
          rec.sawEnd = rec_ec == boost::asio::error::eof;
          break;
        }
        rec.received.append(buf.data(), got);
        bulkEnd->received = rec.received.size();
        bulkEnd->maybeEnd(*sock);
      }
      if (rec.mode == 'R') {
        co_await boost::asio::async_write(*sock, boost::asio::buffer(rec.received),
                                          as_tuple(use_awaitable));
        boost::system::error_code ignored;
        sock->shutdown(Tcp::socket::shutdown_send, ignored);
      }
    }
    std::lock_guard lock(self->mu_);
    self->done_.push_back(std::move(rec));
    self->cv_.notify_all();
  }

  static util::Task<void> greet(EchoDestination* self) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    for (;;) {
      auto [ec, sock] = co_await self->greeter_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      co_await boost::asio::async_write(sock, boost::asio::buffer(kGreeting),
                                        as_tuple(use_awaitable));
      boost::system::error_code ignored;
      sock.shutdown(Tcp::socket::shutdown_send, ignored);
    }
  }

  static util::Task<void> echoUdp(EchoDestination* self) {
    std::vector<char> buf(65536);
    for (;;) {
      Udp::endpoint from;
      auto [ec, n] = co_await self->udp_.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      co_await self->udp_.async_send_to(boost::asio::buffer(buf.data(), n), from,
                                        boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

  boost::asio::io_context io_;
  Tcp::acceptor greeter_, v4_, v6_;
  Udp::socket udp_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Record> done_;
};

}  // namespace testing_support
