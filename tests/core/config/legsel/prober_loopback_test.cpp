// The light probe against a real HTTP peer on loopback: what it sends, and how it reads replies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/config/legsel/prober.h"
#include "core/config/legsel/stage_words.h"
#include "net/tcp_dialer.h"
#include "test_support.h"

namespace config::legsel {
namespace {

// Accepts one connection, keeps what it reads up to the blank line, writes `reply` and closes.
class OneShotHttpPeer {
 public:
  // The listening socket is ready before the constructor returns and before the thread starts. A
  // client may therefore dial at once: the backlog holds its connection even if the thread has not
  // reached accept yet.
  explicit OneShotHttpPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port, and getsockname below reads back which
    // one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback listen failed");
    }
    port_ = ntohs(a.sin_port);
    // The thread captures this and fills request_ without a lock, so the object must stay in place
    // and others may read request_ only after a join.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // A client that connects but never finishes its request makes read fail after 5 s, so
      // joining the thread cannot hang on it.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[1024];
      // The blank line can be split between two reads, so the search runs over everything gathered
      // so far.
      while (request_.find("\r\n\r\n") == std::string::npos && request_.size() < 8192) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
      }
      // An empty reply skips the write, which gives the client a close with no bytes at all.
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      ::close(c);
    });
  }
  // The shutdown releases a thread still blocked in accept, which the join would otherwise wait on
  // for good. The descriptor is closed last, when the thread can no longer use it.
  ~OneShotHttpPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Only after the probe ended (the peer has closed by then).
  const std::string& request() {
    // The join makes it legal to read request_ here. Later calls find the thread already joined
    // and just return the text.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_, request_;
  std::thread thread_;
};

struct Light {
  legProbeResult result;
  std::string request;
  std::string endStage;
};

// Runs one light probe against a fresh peer on the real clock. The attempt number picks the host:
// 1 gives the first entry of lightHosts and 2 the second.
Light lightAgainst(std::string reply, int attempt = 1) {
  OneShotHttpPeer peer(std::move(reply));
  boost::asio::io_context io;
  util::RealClock clock(io.get_executor());
  net::SocketProtector protector;
  auto dialer =
      std::make_shared<net::TCPDialer>(testing_support::env(io.get_executor(), clock, protector));
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  // The "leg" is a plain dial to the peer, whatever the probe's target host.
  deps.dial = [dialer, port = peer.port()](
                  util::Context ctx, net::Destination dest,
                  std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
    // A coroutine cannot hold a plain return, so EXPECT is used here; ASSERT would not compile.
    EXPECT_EQ(dest.port, 80);
    auto to = testing_support::dest("127.0.0.1:" + std::to_string(port));
    co_return co_await dialer->DialStream(ctx, to);
  };
  deps.endpoints.lightHosts = {"first.probe.test", "second.probe.test"};
  legProberImpl prober(std::move(deps));
  auto trace = std::make_shared<legProbeTrace>();
  // The context carries the trace into the probe, while the local pointer keeps it readable for
  // legEndStage afterwards.
  auto ctx = util::Context::withValue(util::Context::background(), legProbeTraceKey, trace);
  auto ctxTimed = util::Context::withTimeout(ctx, clock, std::chrono::seconds(5));
  Light out;
  out.result = testing_support::run(io, prober.probe(ctxTimed, "direct", kProbeLight, attempt));
  // The probe must have connected by now, because request() joins a thread that first waits in
  // accept.
  out.request = peer.request();
  out.endStage = legEndStage("ss", trace.get(), out.result);
  return out;
}

TEST(LegLightProbe, RepliesFromARealPeer) {
  auto ok = lightAgainst("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(ok.result.ok) << ok.result.errText();
  EXPECT_GT(ok.result.ttfb, util::Duration::zero());
  EXPECT_EQ(ok.request,
            "GET /generate_204 HTTP/1.1\r\nHost: first.probe.test\r\nConnection: close\r\n"
            "User-Agent: curl/8\r\n\r\n");
  EXPECT_EQ(ok.endStage, "ok");

  // Any status counts: the leg carried the request and an answer.
  auto other = lightAgainst("HTTP/1.1 503 Service Unavailable\r\n\r\n", 2);
  EXPECT_TRUE(other.result.ok);
  EXPECT_NE(other.request.find("Host: second.probe.test\r\n"), std::string::npos);

  // Five bytes that begin like a status line but stop short still fail, and fail hard, because the
  // peer did answer.
  auto stub = lightAgainst("HTTP/");
  EXPECT_FALSE(stub.result.ok);
  EXPECT_TRUE(stub.result.hard);
  EXPECT_EQ(stub.result.errText(), "unexpected reply to the probe (5 bytes, no HTTP status line)");

  // 19 characters plus CR and LF make the 21 bytes named in the error.
  auto garbage = lightAgainst("SSH-2.0-OpenSSH_9.2\r\n");
  EXPECT_TRUE(garbage.result.hard);
  EXPECT_EQ(garbage.result.errText(),
            "unexpected reply to the probe (21 bytes, no HTTP status line)");

  // The peer reads the whole request before it closes, so the probe meets an end of stream rather
  // than a reset.
  auto closed = lightAgainst("");
  EXPECT_TRUE(closed.result.hard);
  EXPECT_EQ(closed.result.errText(), "the connection was closed before any reply");
}

TEST(LegLightProbe, RefusedDialIsHardAndTraced) {
  boost::asio::io_context io;
  util::RealClock clock(io.get_executor());
  net::SocketProtector protector;
  auto dialer =
      std::make_shared<net::TCPDialer>(testing_support::env(io.get_executor(), clock, protector));
  // A port nobody listens on: bind one, note it, close it.
  std::uint16_t port;
  {
    // The inner block matters: the peer's destructor has to close the listening socket before the
    // probe dials. The blank line sent below ends the peer's read loop without waiting out its 5 s
    // timeout.
    OneShotHttpPeer gone("");
    port = gone.port();
    // Wake the peer's accept so it ends, then its socket closes with it.
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)!::write(c, "\r\n\r\n", 4);
    ::close(c);
  }
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  deps.dial = [dialer, port](
                  util::Context ctx, net::Destination,
                  std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
    co_return co_await dialer->DialStream(
        ctx, testing_support::dest("127.0.0.1:" + std::to_string(port)));
  };
  legProberImpl prober(std::move(deps));
  auto trace = std::make_shared<legProbeTrace>();
  auto ctx = util::Context::withValue(util::Context::background(), legProbeTraceKey, trace);
  // Loopback refuses a closed port immediately, so this context carries no timeout.
  auto r = testing_support::run(io, prober.probe(ctx, "direct", kProbeLight, 1));
  EXPECT_TRUE(r.hard) << r.errText();
  EXPECT_TRUE(trace->raw());
  EXPECT_EQ(legEndStage("ss", trace.get(), r), "refused: TCP connect refused");
}

}  // namespace
}  // namespace config::legsel
