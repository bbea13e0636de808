// v2ray as a vless and vmess server on loopback, with the small peers its tests talk to through
// it: TCP servers (echo, greet-then-listen, blast), a UDP echo and a TCP forwarder that counts the
// connections it carries. Each runs on a thread of its own and ends with its object.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"

namespace testing_support {

// An io_context on a thread of its own, stopped and joined at the end.
class PeerThread {
 public:
  PeerThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~PeerThread() { stop(); }
  // Runs `closeFn` on the thread, then stops it: the owner's sockets are closed and no handler
  // touches them once this returns.
  template <class F>
  void stop(F closeFn) {
    if (!thread_.joinable()) return;
    boost::asio::post(io_, std::move(closeFn));
    guard_.reset();
    boost::asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }
  void stop() {
    stop([] {});
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A TCP server on a free loopback port. kEcho returns every byte and half-closes at the client's
// end of stream; kGreet sends `greeting`, half-closes, then counts what still arrives; kBlast sends
// `blastBytes` and closes.
class TcpPeer {
 public:
  enum class Mode { kEcho, kGreet, kBlast };
  explicit TcpPeer(Mode mode, std::string greeting = {}, std::size_t blastBytes = 0)
      : mode_(mode),
        greeting_(std::move(greeting)),
        blastBytes_(blastBytes),
        acceptor_(thread_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(thread_.io(), accept(), boost::asio::detached);
  }
  ~TcpPeer() {
    thread_.stop([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }
  // Bytes that kGreet received after its half-close, summed over connections.
  std::size_t receivedAfterGreeting() const { return afterGreeting_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      boost::asio::co_spawn(thread_.io(), serve(std::move(sock)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(tcp::socket sock) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    std::vector<char> buf(64 * 1024);
    if (mode_ == Mode::kBlast) {
      std::string chunk = pseudoRandomText(buf.size());
      std::size_t sent = 0;
      while (sent < blastBytes_) {
        std::size_t n = std::min(chunk.size(), blastBytes_ - sent);
        auto [ec, w] = co_await boost::asio::async_write(sock, boost::asio::buffer(chunk.data(), n),
                                                         as_tuple(use_awaitable));
        if (ec) co_return;
        sent += w;
      }
      co_return;
    }
    if (mode_ == Mode::kGreet) {
      auto [ec, w] = co_await boost::asio::async_write(sock, boost::asio::buffer(greeting_),
                                                       as_tuple(use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    for (;;) {
      auto [ec, n] =
          co_await sock.async_read_some(boost::asio::buffer(buf), as_tuple(use_awaitable));
      if (ec) break;
      if (mode_ == Mode::kGreet) {
        afterGreeting_ += n;
        continue;
      }
      auto [wec, w] = co_await boost::asio::async_write(sock, boost::asio::buffer(buf.data(), n),
                                                        as_tuple(use_awaitable));
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Mode mode_;
  std::string greeting_;
  std::size_t blastBytes_;
  std::atomic<std::size_t> afterGreeting_{0};
  std::atomic<int> accepted_{0};
  PeerThread thread_;
  tcp::acceptor acceptor_;
};

// Returns every datagram to its sender.
class UdpEchoPeer {
 public:
  UdpEchoPeer() : sock_(thread_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(thread_.io(), serve(), boost::asio::detached);
  }
  ~UdpEchoPeer() {
    thread_.stop([this] {
      boost::system::error_code ignored;
      sock_.close(ignored);
    });
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }

 private:
  boost::asio::awaitable<void> serve() {
    std::vector<char> buf(65536);
    boost::asio::ip::udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive_from(
          boost::asio::buffer(buf), from, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec == boost::asio::error::operation_aborted) co_return;
      if (ec) continue;
      co_await sock_.async_send_to(boost::asio::buffer(buf.data(), n), from,
                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }
  PeerThread thread_;
  boost::asio::ip::udp::socket sock_;
};

// Forwards each TCP connection to `target` and counts them: the server's view of how many
// connections a client made.
class CountingForwarder {
 public:
  explicit CountingForwarder(std::uint16_t target)
      : target_(target), acceptor_(thread_.io(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(thread_.io(), accept(), boost::asio::detached);
  }
  ~CountingForwarder() {
    thread_.stop([this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  int connections() const { return count_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, sock] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++count_;
      auto in = std::make_shared<tcp::socket>(std::move(sock));
      auto out = std::make_shared<tcp::socket>(thread_.io());
      auto [cec] =
          co_await out->async_connect({boost::asio::ip::make_address("127.0.0.1"), target_},
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      if (cec) continue;
      boost::asio::co_spawn(thread_.io(), pipe(in, out), boost::asio::detached);
      boost::asio::co_spawn(thread_.io(), pipe(out, in), boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> pipe(std::shared_ptr<tcp::socket> from,
                                           std::shared_ptr<tcp::socket> to) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(
          boost::asio::buffer(buf), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) break;
      auto [wec, w] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    to->shutdown(tcp::socket::shutdown_send, ignored);
  }
  std::uint16_t target_;
  std::atomic<int> count_{0};
  PeerThread thread_;
  tcp::acceptor acceptor_;
};

// v2ray 4.34 with one inbound per entry of `inbounds`, each on its own free loopback port, and a
// direct outbound. Its direct outbound does not pass a client's end of stream on to the target: it
// closes the flow once the downlink has been idle for `downlinkOnly` after that end, which is kept
// at 1 s. A target's end reaches the client, and the uplink stays open 30 s after it.
class V2rayProxyServer {
 public:
  struct Inbound {
    std::string protocol;            // "vless" or "vmess"
    std::string network;             // "tcp", "ws" or "http" (h2)
    bool tls = false;                // "http" always runs TLS
    std::string path;                // ws and http
    std::vector<std::string> hosts;  // http
  };

  V2rayProxyServer(std::string id, std::vector<Inbound> inbounds, CertPair cert)
      : dir_("vl-v2ray-proxy") {
    // A port found free may be taken by a parallel test before v2ray binds it: then again with
    // new ports.
    for (int attempt = 0;; ++attempt) {
      if (start(id, inbounds, cert) && listening()) return;
      const bool taken =
          process_->output().find("address already in use") != std::string::npos || !listening();
      if (!taken || attempt == 2) {
        throw std::runtime_error("v2ray did not start: " + process_->output());
      }
    }
  }

  std::uint16_t port(std::size_t i) const { return ports_.at(i); }
  PeerProcess& process() { return *process_; }

 private:
  // Every inbound accepts connections (v2ray says "started" as its inbounds begin to listen; a
  // port another process took would refuse).
  bool listening() const {
    namespace ip = boost::asio::ip;
    for (auto port : ports_) {
      bool ok = false;
      for (int i = 0; i < 100 && !ok; ++i) {
        boost::asio::io_context io;
        ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), ec);
        ok = !ec;
        // Polls another process's listener: nothing here signals it.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!ok) return false;
    }
    return true;
  }
  bool start(const std::string& id, const std::vector<Inbound>& inbounds, const CertPair& cert) {
    using nlohmann::json;
    ports_.clear();
    json list = json::array();
    for (const auto& in : inbounds) {
      auto port = freeLoopbackPort();
      ports_.push_back(port);
      json stream = {{"network", in.network}};
      if (in.network == "ws") stream["wsSettings"] = {{"path", in.path}};
      if (in.network == "http") stream["httpSettings"] = {{"path", in.path}, {"host", in.hosts}};
      if (in.tls || in.network == "http") {
        json c = {{"certificateFile", dir_.file("cert.pem", cert.certPem)},
                  {"keyFile", dir_.file("key.pem", cert.keyPem)}};
        stream["security"] = "tls";
        stream["tlsSettings"] = {{"certificates", json::array({c})}};
      }
      json settings;
      if (in.protocol == "vless") {
        settings = {{"clients", json::array({json{{"id", id}}})}, {"decryption", "none"}};
      } else {
        settings = {{"clients", json::array({json{{"id", id}, {"alterId", 0}}})}};
      }
      list.push_back({{"listen", "127.0.0.1"},
                      {"port", port},
                      {"protocol", in.protocol},
                      {"settings", settings},
                      {"streamSettings", stream}});
    }
    json config = {
        {"log", {{"loglevel", "info"}}},
        {"policy",
         {{"levels", {{"0", {{"uplinkOnly", 30}, {"downlinkOnly", 1}, {"handshake", 4}}}}}}},
        {"inbounds", list},
        {"outbounds", json::array({json{{"protocol", "freedom"}}})}};
    auto file = dir_.file("config.json", config.dump());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", file});
    return process_->waitForOutput("core: V2Ray ") && process_->waitForOutput(" started");
  }

  TempDir dir_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace testing_support
