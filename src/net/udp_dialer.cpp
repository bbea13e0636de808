#include "net/udp_dialer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "net/read_deadline.h"
#include "net/socket_op.h"
#include "net/stream.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace net {

namespace {

using detail::startOp;

struct UdpState {
  explicit UdpState(udp::socket so) : sock(std::move(so)) {}
  udp::socket sock;
  std::atomic<bool> closed{false};
  bool v6 = false;
  // Held around every call on the socket (close, cancel, the direct sends, the initiation of
  // waits): a send from another thread never lands on a descriptor that close has released.
  std::mutex fdMu;

  void close() {
    if (closed.exchange(true)) return;
    // Pending operations end with operation_aborted, posted to their own executors.
    boost::system::error_code ignored;
    std::lock_guard lock(fdMu);
    sock.close(ignored);
  }

  // A datagram goes out at once when the socket's buffer has room, as it almost always has:
  // nullopt asks for the waiting path (no room, or the socket is closing), else the result.
  std::optional<std::pair<boost::system::error_code, std::size_t>> trySend(
      std::span<const std::uint8_t> data, const udp::endpoint* to) {
    std::lock_guard lock(fdMu);
    if (closed.load() || !sock.is_open()) return std::nullopt;
    for (;;) {
      ssize_t n = to != nullptr ? ::sendto(sock.native_handle(), data.data(), data.size(),
                                           MSG_DONTWAIT | MSG_NOSIGNAL, to->data(),
                                           static_cast<socklen_t>(to->size()))
                                : ::send(sock.native_handle(), data.data(), data.size(),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return std::pair{boost::system::error_code{}, static_cast<std::size_t>(n)};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return std::pair{boost::system::error_code(errno, asio::error::get_system_category()),
                       std::size_t{0}};
    }
  }
};

util::Error timeoutError() {
  return util::Error("i/o timeout", util::ErrorFlag::kTimeout);
}

// Runs one receive under the read deadline, following it as it moves: when it passes, the pending
// receive is cancelled and the read fails with a timeout.
template <typename Op>
Task<Result<std::size_t>> readWithDeadline(std::shared_ptr<UdpState> s,
                                           std::shared_ptr<ReadDeadline> deadline, Op op) {
  if (deadline->passed()) co_return util::fail(timeoutError());
  auto watch = deadline->watch([s] {
    boost::system::error_code ignored;
    std::lock_guard lock(s->fdMu);
    s->sock.cancel(ignored);
  });
  auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
  auto ec = std::get<0>(done);
  auto n = std::get<1>(done);
  watch->disarm();
  if (ec && watch->expired()) co_return util::fail(timeoutError());
  if (ec) co_return util::fail(util::Error::fromCode(ec, "read udp"));
  co_return n;
}

udp::endpoint toSocketFamily(const UdpState& s, const udp::endpoint& ep) {
  if (s.v6 && ep.address().is_v4()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()), ep.port()};
  }
  return ep;
}

udp::endpoint fromSocketFamily(const udp::endpoint& ep) {
  if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
  }
  return ep;
}

class UdpPacketConn final : public PacketConn {
 public:
  UdpPacketConn(std::shared_ptr<UdpState> s, util::Clock& clock, std::shared_ptr<Resolver> resolver)
      : s_(std::move(s)),
        deadline_(std::make_shared<ReadDeadline>(clock)),
        resolver_(std::move(resolver)) {}
  ~UdpPacketConn() override { Close(); }

  Task<Result<Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto from = std::make_shared<udp::endpoint>();
    auto op = [s, buf, from](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_receive_from(asio::buffer(buf.data(), buf.size()), *from, std::move(handler));
    };
    auto n = co_await readWithDeadline(s, deadline_, op);
    if (!n) co_return util::fail(n.error());
    co_return Datagram{*n, Destination::udp(fromSocketFamily(*from))};
  }

  Task<Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data, Destination to) override {
    auto s = s_;
    udp::endpoint ep;
    if (to.isIp()) {
      ep = to.udpEndpoint();
    } else {
      // A name costs a lookup per datagram only until the resolver's cache has it.
      if (!resolver_) co_return util::fail("write udp " + to.hostPort() + ": no resolver");
      auto lookup = resolver_->Resolve(Context::background(), to.address.domainName());
      auto resolved = co_await std::move(lookup);
      if (!resolved)
        co_return util::fail(util::Error::wrap("write udp " + to.hostPort(), resolved.error()));
      ep = udp::endpoint(resolved->front(), to.port);
      if (!s->v6 && !ep.address().is_v4()) {
        for (const auto& a : *resolved) {
          if (a.is_v4()) {
            ep = udp::endpoint(a, to.port);
            break;
          }
        }
      }
    }
    auto dest = toSocketFamily(*s, ep);
    if (auto now = s->trySend(data, &dest)) {
      if (now->first) co_return util::fail(util::Error::fromCode(now->first, "write udp"));
      co_return now->second;
    }
    auto op = [s, data, dest](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_send_to(asio::buffer(data.data(), data.size()), dest, std::move(handler));
    };
    auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
    auto ec = std::get<0>(done);
    auto n = std::get<1>(done);
    if (ec) co_return util::fail(util::Error::fromCode(ec, "write udp"));
    co_return n;
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override { deadline_->set(when); }
  void Close() override { s_->close(); }

 private:
  std::shared_ptr<UdpState> s_;
  std::shared_ptr<ReadDeadline> deadline_;
  std::shared_ptr<Resolver> resolver_;
};

class UdpDatagramConn final : public DatagramConn {
 public:
  UdpDatagramConn(std::shared_ptr<UdpState> s, util::Clock& clock)
      : s_(std::move(s)), deadline_(std::make_shared<ReadDeadline>(clock)) {}
  ~UdpDatagramConn() override { Close(); }

  Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto op = [s, buf](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_receive(asio::buffer(buf.data(), buf.size()), std::move(handler));
    };
    co_return co_await readWithDeadline(s, deadline_, op);
  }
  Task<Result<std::size_t>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    if (auto now = s->trySend(data, nullptr)) {
      if (now->first) co_return util::fail(util::Error::fromCode(now->first, "write udp"));
      co_return now->second;
    }
    auto op = [s, data](auto handler) {
      std::lock_guard lock(s->fdMu);
      s->sock.async_send(asio::buffer(data.data(), data.size()), std::move(handler));
    };
    auto done = co_await startOp<void(boost::system::error_code, std::size_t)>(op);
    auto ec = std::get<0>(done);
    auto n = std::get<1>(done);
    if (ec) co_return util::fail(util::Error::fromCode(ec, "write udp"));
    co_return n;
  }
  void Close() override { s_->close(); }

 private:
  std::shared_ptr<UdpState> s_;
  std::shared_ptr<ReadDeadline> deadline_;
};

using BeforeConnect = std::function<util::Result<void>(std::string_view, std::string_view, int)>;

// The hook's refusal closes the socket; the dial fails with the hook's reason.
Result<void> runBeforeConnect(const BeforeConnect& hook, std::string_view address, int fd,
                              std::string_view what) {
  if (!hook) return {};
  if (auto r = hook("udp", address, fd); !r) {
    ::close(fd);
    return util::fail(util::Error::wrap(std::string(what), r.error()));
  }
  return {};
}

// `peer`: the address the socket will connect to; empty for a listener, which tells the hook the
// wildcard address it sends from.
Result<std::shared_ptr<UdpState>> openUdp(const util::Executor& ex,
                                          const SocketProtector& protector, bool preferV6,
                                          const BeforeConnect& hook = {},
                                          const std::string& peer = {},
                                          std::string_view what = "listen udp") {
  // A dual-stack socket reaches IPv4 and IPv6 peers alike; where IPv6 is off, IPv4 alone.
  if (preferV6) {
    if (auto fd = protector.openSocket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP)) {
      int off = 0;
      ::setsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      if (auto r = runBeforeConnect(hook, peer.empty() ? "[::]:0" : peer, *fd, what); !r)
        return util::fail(r.error());
      udp::socket sock(ex);
      boost::system::error_code ec;
      sock.assign(udp::v6(), *fd, ec);
      if (!ec) {
        auto s = std::make_shared<UdpState>(std::move(sock));
        s->v6 = true;
        return s;
      }
      ::close(*fd);
    }
  }
  auto fd = protector.openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (!fd) return util::fail(util::Error::wrap(std::string(what), fd.error()));
  if (auto r = runBeforeConnect(hook, peer.empty() ? "0.0.0.0:0" : peer, *fd, what); !r)
    return util::fail(r.error());
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(udp::v4(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return util::fail(util::Error::fromCode(ec, "listen udp"));
  }
  return std::make_shared<UdpState>(std::move(sock));
}

}  // namespace

UDPDialer::UDPDialer(Env env, UDPDialerOptions options)
    : env_(std::move(env)), options_(std::move(options)) {}

Task<Result<std::shared_ptr<PacketConn>>> UDPDialer::ListenPacket(Context ctx) {
  if (auto err = ctx.err()) co_return util::fail(*err);
  auto s = openUdp(env_.executor, *env_.protector, true, options_.beforeConnect);
  if (!s) co_return util::fail(s.error());
  co_return std::shared_ptr<PacketConn>(
      std::make_shared<UdpPacketConn>(*s, *env_.clock, env_.resolver));
}

Task<Result<std::shared_ptr<DatagramConn>>> UDPDialer::DialPacket(Context ctx, Destination dest) {
  if (auto err = ctx.err()) co_return util::fail(*err);
  const std::string addr = dest.hostPort();
  udp::endpoint ep;
  if (dest.isIp()) {
    ep = dest.udpEndpoint();
  } else {
    if (!env_.resolver) co_return util::fail("dial udp " + addr + ": no resolver");
    auto lookup = env_.resolver->Resolve(ctx, dest.address.domainName());
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return util::fail(util::Error::wrap("dial udp " + addr, resolved.error()));
    ep = udp::endpoint(resolved->front(), dest.port);
  }
  if (auto err = ctx.err()) co_return util::fail(*err);
  auto s = openUdp(env_.executor, *env_.protector, ep.address().is_v6(), options_.beforeConnect,
                   joinHostPort(ep.address().to_string(), ep.port()), "dial udp " + addr);
  if (!s) co_return util::fail(s.error());
  auto state = *s;
  auto target = toSocketFamily(*state, ep);
  // Connecting a UDP socket only records its peer: it never waits, so it needs no trip through
  // the reactor (a new flow per DNS query pays for each hand-off).
  boost::system::error_code cec;
  {
    std::lock_guard lock(state->fdMu);
    state->sock.connect(target, cec);
  }
  if (cec) {
    state->close();
    co_return util::fail(util::Error::fromCode(cec, "dial udp " + addr));
  }
  co_return std::shared_ptr<DatagramConn>(std::make_shared<UdpDatagramConn>(state, *env_.clock));
}

}  // namespace net
