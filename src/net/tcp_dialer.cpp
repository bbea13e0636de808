#include "net/tcp_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/strand_op.h"
#include "net/tcp_socket.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace net {

namespace {

using detail::onStrand;
using detail::Strand;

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
  TcpStreamConn(Strand strand, tcp::socket sock)
      : state_(std::make_shared<State>(std::move(strand), std::move(sock))) {}
  ~TcpStreamConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = state_;
    // What the socket already holds is taken at once, without a trip through the strand and the
    // reactor; only an empty socket waits.
    if (auto now = s->tryRecv(buf)) {
      if (now->first == asio::error::eof) co_return std::size_t{0};
      if (now->first) co_return util::fail(ioError(now->first, "read"));
      co_return now->second;
    }
    auto op = [s, buf](auto handler) {
      s->sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    };
    auto done = co_await onStrand<void(boost::system::error_code, std::size_t)>(s->strand, op);
    auto ec = std::get<0>(done);
    auto n = std::get<1>(done);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return util::fail(ioError(ec, "read"));
    co_return n;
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
      asio::async_write(s->sock, asio::buffer(data.data(), data.size()), std::move(handler));
    };
    auto done = co_await onStrand<void(boost::system::error_code, std::size_t)>(s->strand, op);
    auto ec = std::get<0>(done);
    if (ec) co_return util::fail(ioError(ec, "write"));
    co_return Result<void>{};
  }

  Result<void> CloseRead() override { return shutdown(tcp::socket::shutdown_receive); }
  Result<void> CloseWrite() override { return shutdown(tcp::socket::shutdown_send); }

  void Close() override {
    auto s = state_;
    if (s->closed.exchange(true)) return;
    asio::post(s->strand, [s] {
      boost::system::error_code ignored;
      s->sock.shutdown(tcp::socket::shutdown_both, ignored);
      std::lock_guard lock(s->fdMu);
      s->sock.close(ignored);
    });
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
    State(Strand st, tcp::socket so) : strand(std::move(st)), sock(std::move(so)) {}
    Strand strand;
    tcp::socket sock;
    std::atomic<bool> closed{false};
    // Held while the descriptor is closed, by readers from other threads, and around the direct
    // send and receive calls: the descriptor they use is never one that Close has released.
    mutable std::mutex fdMu;

    // A receive that does not wait: nullopt when the socket holds nothing yet (or is closing, which
    // the strand's path reports), else the error (eof at the end) and the count.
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

// Everything about one dial runs on the strand of its socket.
Task<Result<std::shared_ptr<StreamConn>>> dialOnStrand(Strand strand, Env env,
                                                       TCPDialerOptions options, Context ctx,
                                                       Destination dest) {
  util::Clock& clock = *env.clock;
  const SocketProtector& protector = *env.protector;
  const std::string addr = dest.hostPort();

  // Why the current step was interrupted: the context's error or the connect timeout.
  struct Interrupt {
    std::optional<util::Error> reason;
    std::function<void()> abort;
  };
  auto interrupt = std::make_shared<Interrupt>();
  auto fire = [interrupt, strand](util::Error e) {
    asio::post(strand, [interrupt, e] {
      if (interrupt->reason) return;
      interrupt->reason = e;
      if (interrupt->abort) interrupt->abort();
    });
  };
  auto reg = ctx.onCancel(fire);

  std::vector<tcp::endpoint> endpoints;
  if (dest.isIp()) {
    endpoints.push_back(dest.tcpEndpoint());
  } else {
    if (!env.resolver) co_return util::fail("dial tcp " + addr + ": no resolver");
    auto lookup = env.resolver->Resolve(ctx, dest.address.domainName());
    auto resolved = co_await std::move(lookup);
    if (interrupt->reason) co_return util::fail(*interrupt->reason);
    if (!resolved) co_return util::fail(util::Error::wrap("dial tcp " + addr, resolved.error()));
    for (const auto& a : *resolved) endpoints.emplace_back(a, dest.port);
  }
  if (endpoints.empty()) co_return util::fail("dial tcp " + addr + ": no addresses");

  boost::system::error_code ec;
  util::Error last("dial tcp " + addr + ": no addresses");
  for (const auto& ep : endpoints) {
    if (interrupt->reason) co_return util::fail(*interrupt->reason);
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
      explicit Attempt(const Strand& st) : sock(st) {}
      tcp::socket sock;
      bool timedOut = false;
      bool done = false;
    };
    auto attempt = std::make_shared<Attempt>(strand);
    attempt->sock.assign(ep.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return util::fail(util::Error::fromCode(ec, "dial tcp " + addr));
    }
    std::shared_ptr<util::Timer> timer;
    if (options.connectTimeout > util::Duration::zero()) {
      timer = clock.schedule(options.connectTimeout, [strand, attempt] {
        asio::post(strand, [attempt] {
          if (attempt->done) return;
          attempt->timedOut = true;
          boost::system::error_code ignored;
          attempt->sock.cancel(ignored);
        });
      });
    }
    interrupt->abort = [attempt] {
      boost::system::error_code ignored;
      attempt->sock.cancel(ignored);
    };
    auto connected = co_await attempt->sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    auto cec = std::get<0>(connected);
    attempt->done = true;
    interrupt->abort = nullptr;
    if (timer) timer->cancel();
    if (interrupt->reason) co_return util::fail(*interrupt->reason);
    if (attempt->timedOut) {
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
    co_return std::shared_ptr<StreamConn>(std::make_shared<TcpStreamConn>(strand, std::move(sock)));
  }
  co_return util::fail(last);
}

}  // namespace

TCPDialer::TCPDialer(Env env, TCPDialerOptions options) : env_(std::move(env)), options_(options) {}

Task<Result<std::shared_ptr<StreamConn>>> TCPDialer::DialStream(Context ctx, Destination dest) {
  auto strand = asio::make_strand(env_.executor);
  auto dial = dialOnStrand(strand, env_, options_, std::move(ctx), std::move(dest));
  co_return co_await asio::co_spawn(strand, std::move(dial), asio::use_awaitable);
}

}  // namespace net
