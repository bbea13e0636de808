// The request/reply handshakes of socks5 and HTTP CONNECT against a scripted server of the test's
// own that answers what a real one never would: a reply in another protocol fails that dial with
// the step and the reason, and silence fails it once the handshake's time runs out on the test's
// manual clock, without real time passing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <thread>

#include "net/tcp_dialer.h"
#include "proto/http_connect/client.h"
#include "proto/socks5/client.h"
#include "test_support.h"

namespace proto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Accepts one connection, reads the client's first bytes, tells the test, answers `reply` (empty:
// nothing) and holds the connection until it goes.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::string reply)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        sock_(io_),
        reply_(std::move(reply)) {
    acceptor_.async_accept(sock_, [this](boost::system::error_code ec) {
      if (ec) return;
      sock_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code rec, std::size_t) {
        if (!rec && !reply_.empty()) asio::write(sock_, asio::buffer(reply_), rec);
        heard_.set_value();
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }
  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  bool heard(std::chrono::seconds limit) {
    return heard_.get_future().wait_for(limit) == std::future_status::ready;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::socket sock_;
  std::string reply_;
  char buf_[4096];
  std::promise<void> heard_;
  std::thread thread_;
};

class ProxyHandshakeTest : public ::testing::Test {
 protected:
  ProxyHandshakeTest() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ProxyHandshakeTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock realClock_{io_.get_executor()};
  util::ManualClock clock_;
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), realClock_, protector_));
  std::vector<std::thread> threads_;
};

TEST_F(ProxyHandshakeTest, AWrongOrSilentServerFailsThatDialClearly) {
  enum class Kind { kSocks5, kHttp };
  struct Case {
    Kind kind;
    std::string reply;
    std::string error;
    bool timeout;
  };
  const Case cases[] = {
      {Kind::kSocks5, "HTTP/1.1 400 Bad Request\r\n\r\n",
       "socks5: greeting: server speaks version 72, not 5", false},
      {Kind::kSocks5, "\x05\xff", "socks5: auth: server requires authentication", false},
      {Kind::kSocks5, "", "socks5: greeting: handshake timed out", true},
      {Kind::kHttp, "SSH-2.0-OpenSSH_9.2\r\n", "http connect: reply is not HTTP", false},
      {Kind::kHttp, "HTTP/1.1 20", "http connect: handshake timed out", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScriptedServer server(c.reply);
    auto endpoint =
        std::make_shared<net::StreamDialerEndpoint>(tcp_, testing_support::dest(server.addr()));
    std::shared_ptr<net::StreamDialer> dialer;
    if (c.kind == Kind::kSocks5) {
      dialer = socks5::StreamDialer::make(endpoint, clock_, {.server = server.addr()}).value();
    } else {
      dialer =
          http_connect::StreamDialer::make(endpoint, clock_, {.server = server.addr()}).value();
    }
    auto dial = [](std::shared_ptr<net::StreamDialer> d)
        -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
      auto op = d->DialStream(util::Context::background(), testing_support::dest("192.0.2.1:443"));
      co_return co_await std::move(op);
    };
    auto attempt = asio::co_spawn(io_, dial(dialer), asio::use_future);
    ASSERT_TRUE(server.heard(20s));
    if (c.timeout) {
      // The handshake's guard is armed before its first write, which the server has read.
      EXPECT_EQ(attempt.wait_for(0s), std::future_status::timeout);
      clock_.advance(socks5::kHandshakeTimeout);
    }
    ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready);
    auto r = attempt.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().hasFlag(util::ErrorFlag::kTimeout), c.timeout);
  }
}

}  // namespace
}  // namespace proto
