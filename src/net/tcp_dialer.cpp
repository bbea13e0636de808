#include "net/tcp_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/socket_op.h"
#include "net/tcp_socket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace net {

namespace {

using detail::startOp;

// Resets and broken pipes carry a flag that callers can test, while other errors keep just their
// code and the name of the step.
util::Error ioError(boost::system::error_code ec, std::string_view what) {
  if (ec == asio::error::eof) return util::Error("EOF");
  // A peer's reset is passed on to the application as a reset: a cut download must never look
  // like a complete one.
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
    return util::Error::fromCode(ec, what).withFlags(util::ErrorFlag::kResetsFlow);
  }
  return util::Error::fromCode(ec, what);
}

class TcpStreamConn final : public StreamConn, public TCPSocketConn {
 public:
  explicit TcpStreamConn(tcp::socket sock) : state_(std::make_shared<State>(std::move(sock))) {}
  ~TcpStreamConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = state_;
    // What the socket already holds is taken at once, without a trip through the reactor; only
    // an empty socket waits.
    if (auto now = s->tryRecv(buf)) {
      if (now->first == asio::error::eof) co_return std::size_t{0};
      if (now->first) co_return util::fail(ioError(now->first, "read"));
      co_return now->second;
    }
    auto op = [s, buf](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    };
    auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
    auto ec = std::get<0>(done);
    auto n = std::get<1>(done);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return util::fail(ioError(ec, "read"));
    co_return n;
  }

  Task<Result<void>> WaitReadable() override {
    auto s = state_;
    // A peek at one byte: completes at once when data (or the end) is already there, else when
    // it arrives, and leaves it for the Read that follows.
    auto op = [s](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_receive(asio::buffer(&s->peekByte, 1), tcp::socket::message_peek,
                            std::move(handler));
    };
    auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
    auto ec = std::get<0>(done);
    // The end of the stream is Read's to report.
    if (ec && ec != asio::error::eof) co_return util::fail(ioError(ec, "read"));
    co_return Result<void>{};
  }

  Task<Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = state_;
    // Written straight into the socket's buffer while it has room; only the rest waits for the
    // socket to drain.
    auto sent = s->trySend(data);
    if (sent.first) co_return util::fail(ioError(sent.first, "write"));
    data = data.subspan(sent.second);
    if (data.empty()) co_return Result<void>{};
    auto op = [s, data](auto handler) {
      std::lock_guard lock(s->fdMu);
      asio::async_write(s->sock, asio::buffer(data.data(), data.size()), std::move(handler));
    };
    auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
    auto ec = std::get<0>(done);
    if (ec) co_return util::fail(ioError(ec, "write"));
    co_return Result<void>{};
  }

  Result<void> CloseRead() override { return shutdown(tcp::socket::shutdown_receive); }
  Result<void> CloseWrite() override { return shutdown(tcp::socket::shutdown_send); }

  void Close() override {
    auto s = state_;
    if (s->closed.exchange(true)) return;
    // Pending operations end with operation_aborted, posted to their own executors.
    boost::system::error_code ignored;
    std::lock_guard lock(s->fdMu);
    s->sock.shutdown(tcp::socket::shutdown_both, ignored);
    s->sock.close(ignored);
  }

  bool withSocket(const std::function<void(int fd)>& f) const override {
    auto s = state_;
    std::lock_guard lock(s->fdMu);
    if (s->closed.load() || !s->sock.is_open()) return false;
    f(s->sock.native_handle());
    return true;
  }

 private:
  struct State {
    explicit State(tcp::socket so) : sock(std::move(so)) {}
    tcp::socket sock;
    std::atomic<bool> closed{false};
    std::uint8_t peekByte = 0;  // where WaitReadable's peek lands
    // Held around every call on the socket: while the descriptor is closed, by readers from
    // other threads, around the direct send and receive calls and the initiation of waits. The
    // descriptor they use is never one that Close has released.
    mutable std::mutex fdMu;

    // A receive that does not wait: nullopt when the socket holds nothing yet (or is closing, which
    // the waiting path reports), else the error (eof at the end) and the count.
    std::optional<std::pair<boost::system::error_code, std::size_t>> tryRecv(
        std::span<std::uint8_t> buf) {
      std::lock_guard lock(fdMu);
      if (closed.load() || !sock.is_open()) return std::nullopt;
      for (;;) {
        ssize_t n = ::recv(sock.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n > 0) return std::pair{boost::system::error_code{}, static_cast<std::size_t>(n)};
        if (n == 0) return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return std::pair{boost::system::error_code(errno, asio::error::get_system_category()),
                         std::size_t{0}};
      }
    }

    // A send that does not wait: how much went into the socket's buffer, or the error.
    std::pair<boost::system::error_code, std::size_t> trySend(std::span<const std::uint8_t> data) {
      std::lock_guard lock(fdMu);
      std::size_t done = 0;
      if (closed.load() || !sock.is_open()) return {{}, 0};
      while (done < data.size()) {
        ssize_t n = ::send(sock.native_handle(), data.data() + done, data.size() - done,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return {boost::system::error_code(errno, asio::error::get_system_category()), done};
      }
      return {{}, done};
    }
  };

  // Under the descriptor's mutex, which Close holds while it releases the descriptor: a shutdown
  // from another thread never lands on one that the system has handed to someone else.
  Result<void> shutdown(tcp::socket::shutdown_type how) {
    auto s = state_;
    if (s->closed.load()) return util::fail("use of closed network connection");
    std::lock_guard lock(s->fdMu);
    if (s->closed.load() || !s->sock.is_open()) return {};
    ::shutdown(s->sock.native_handle(), how == tcp::socket::shutdown_receive ? SHUT_RD : SHUT_WR);
    return {};
  }

  std::shared_ptr<State> state_;
};

// One dial, on the caller's executor. The time-out and the context's cancellation reach the
// connecting socket from other threads under the attempt's mutex.
Task<Result<std::shared_ptr<StreamConn>>> dial(Env env, TCPDialerOptions options, Context ctx,
                                               Destination dest) {
  util::Clock& clock = *env.clock;
  const SocketProtector& protector = *env.protector;
  const std::string addr = dest.hostPort();

  // Why the current step was interrupted: the context's error or the connect timeout.
  struct Interrupt {
    std::mutex mu;
    std::optional<util::Error> reason;
    std::function<void()> abort;
    bool interrupted() {
      std::lock_guard lock(mu);
      return reason.has_value();
    }
    util::Error why() {
      std::lock_guard lock(mu);
      return *reason;
    }
    void setAbort(std::function<void()> f) {
      std::lock_guard lock(mu);
      abort = std::move(f);
    }
  };
  auto interrupt = std::make_shared<Interrupt>();
  auto fire = [interrupt](util::Error e) {
    std::function<void()> abort;
    {
      std::lock_guard lock(interrupt->mu);
      if (interrupt->reason) return;
      interrupt->reason = e;
      abort = interrupt->abort;
    }
    if (abort) abort();
  };
  auto reg = ctx.onCancel(fire);

  std::vector<tcp::endpoint> endpoints;
  if (dest.isIp()) {
    endpoints.push_back(dest.tcpEndpoint());
  } else {
    if (!env.resolver) co_return util::fail("dial tcp " + addr + ": no resolver");
    auto lookup = env.resolver->Resolve(ctx, dest.address.domainName());
    auto resolved = co_await std::move(lookup);
    if (interrupt->interrupted()) co_return util::fail(interrupt->why());
    if (!resolved) co_return util::fail(util::Error::wrap("dial tcp " + addr, resolved.error()));
    for (const auto& a : *resolved) endpoints.emplace_back(a, dest.port);
  }
  if (endpoints.empty()) co_return util::fail("dial tcp " + addr + ": no addresses");

  boost::system::error_code ec;
  util::Error last("dial tcp " + addr + ": no addresses");
  for (const auto& ep : endpoints) {
    if (interrupt->interrupted()) co_return util::fail(interrupt->why());
    auto fd = protector.openSocket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    if (!fd) co_return util::fail(util::Error::wrap("dial tcp " + addr, fd.error()));
    if (options.beforeConnect) {
      if (auto r =
              options.beforeConnect("tcp", joinHostPort(ep.address().to_string(), ep.port()), *fd);
          !r) {
        ::close(*fd);
        co_return util::fail(util::Error::wrap("dial tcp " + addr, r.error()));
      }
    }
    // Late timer callbacks hold the attempt, never the coroutine's locals.
    struct Attempt {
      explicit Attempt(const util::Executor& ex) : sock(ex) {}
      std::mutex mu;  // every call on sock while the connect runs
      tcp::socket sock;
      bool timedOut = false;
      bool done = false;
      void cancel() {
        std::lock_guard lock(mu);
        if (done) return;
        boost::system::error_code ignored;
        sock.cancel(ignored);
      }
    };
    auto attempt = std::make_shared<Attempt>(env.executor);
    attempt->sock.assign(ep.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return util::fail(util::Error::fromCode(ec, "dial tcp " + addr));
    }
    std::shared_ptr<util::Timer> timer;
    if (options.connectTimeout > util::Duration::zero()) {
      timer = clock.schedule(options.connectTimeout, [attempt] {
        std::lock_guard lock(attempt->mu);
        if (attempt->done) return;
        attempt->timedOut = true;
        boost::system::error_code ignored;
        attempt->sock.cancel(ignored);
      });
    }
    interrupt->setAbort([attempt] { attempt->cancel(); });
    // A context cancelled before the abort was in place is caught here.
    if (interrupt->interrupted()) {
      if (timer) timer->cancel();
      co_return util::fail(interrupt->why());
    }
    auto op = [attempt, ep](auto handler) {
      std::lock_guard lock(attempt->mu);
      attempt->sock.async_connect(ep, std::move(handler));
    };
    auto connected = co_await startOp<void(boost::system::error_code)>(op);
    auto cec = std::get<0>(connected);
    interrupt->setAbort(nullptr);
    if (timer) timer->cancel();
    bool timedOut;
    {
      std::lock_guard lock(attempt->mu);
      attempt->done = true;
      timedOut = attempt->timedOut;
    }
    if (interrupt->interrupted()) co_return util::fail(interrupt->why());
    if (timedOut) {
      last = util::Error("dial tcp " + addr + ": i/o timeout", util::ErrorFlag::kTimeout);
      continue;
    }
    if (cec) {
      last = util::Error::fromCode(cec, "dial tcp " + addr);
      continue;
    }
    tcp::socket sock = std::move(attempt->sock);
    sock.set_option(tcp::no_delay(true), ec);
    int on = options.keepAlive ? 1 : 0;
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    if (options.keepAlive) {
      int secs = std::max<int>(
          1, static_cast<int>(
                 std::chrono::duration_cast<std::chrono::seconds>(*options.keepAlive).count()));
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    co_return std::shared_ptr<StreamConn>(std::make_shared<TcpStreamConn>(std::move(sock)));
  }
  co_return util::fail(last);
}

}  // namespace

TCPDialer::TCPDialer(Env env, TCPDialerOptions options) : env_(std::move(env)), options_(options) {}

Task<Result<std::shared_ptr<StreamConn>>> TCPDialer::DialStream(Context ctx, Destination dest) {
  auto d = dial(env_, options_, std::move(ctx), std::move(dest));
  co_return co_await std::move(d);
}

}  // namespace net
