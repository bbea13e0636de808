#include "engines/xray/system_dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "net/strand_op.h"
#include "net/udp_dialer.h"

namespace engines::xray {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::detail::onStrand;
using net::detail::Strand;

namespace {

util::Error ioError(boost::system::error_code ec, std::string_view what) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
    return util::Error::fromCode(ec, what).withFlags(util::ErrorFlag::kResetsFlow);
  return util::Error::fromCode(ec, what);
}

struct SockState {
  SockState(Strand st, tcp::socket so) : strand(std::move(st)), sock(std::move(so)) {}
  Strand strand;
  tcp::socket sock;
  std::atomic<bool> closed{false};
};

class SystemTcpConn final : public net::StreamConn {
 public:
  explicit SystemTcpConn(std::shared_ptr<SockState> s) : s_(std::move(s)) {}
  ~SystemTcpConn() override { Close(); }

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    auto s = s_;
    auto op = [s, buf](auto handler) {
      s->sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(handler));
    };
    auto done = co_await onStrand<void(boost::system::error_code, std::size_t)>(s->strand, op);
    auto ec = std::get<0>(done);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return util::fail(ioError(ec, "read"));
    co_return std::get<1>(done);
  }

  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override {
    auto s = s_;
    auto op = [s, data](auto handler) {
      asio::async_write(s->sock, asio::buffer(data.data(), data.size()), std::move(handler));
    };
    auto done = co_await onStrand<void(boost::system::error_code, std::size_t)>(s->strand, op);
    if (auto ec = std::get<0>(done)) co_return util::fail(ioError(ec, "write"));
    co_return util::Result<void>{};
  }

  util::Result<void> CloseRead() override { return shutdown(tcp::socket::shutdown_receive); }
  util::Result<void> CloseWrite() override { return shutdown(tcp::socket::shutdown_send); }

  void Close() override {
    auto s = s_;
    if (s->closed.exchange(true)) return;
    asio::post(s->strand, [s] {
      boost::system::error_code ignored;
      s->sock.shutdown(tcp::socket::shutdown_both, ignored);
      s->sock.close(ignored);
    });
  }

 private:
  util::Result<void> shutdown(tcp::socket::shutdown_type how) {
    auto s = s_;
    if (s->closed.load()) return util::fail("use of closed network connection");
    asio::post(s->strand, [s, how] {
      if (!s->sock.is_open()) return;
      boost::system::error_code ignored;
      s->sock.shutdown(how, ignored);
    });
    return {};
  }
  std::shared_ptr<SockState> s_;
};

struct Attempt {
  explicit Attempt(const Strand& st) : sock(st) {}
  tcp::socket sock;
  bool cancelled = false;
};

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> connectOnStrand(
    Strand strand, net::Env env, DialerController controller, util::Context ctx,
    net::Destination dest) {
  const std::string addr = dest.hostPort();
  std::vector<tcp::endpoint> endpoints;
  if (dest.isIp()) {
    endpoints.push_back(dest.tcpEndpoint());
  } else {
    if (!env.resolver) co_return util::fail("dial tcp " + addr + ": no resolver");
    auto lookup = env.resolver->Resolve(ctx, dest.address.domainName());
    auto resolved = co_await std::move(lookup);
    if (!resolved) co_return util::fail(util::Error::wrap("dial tcp " + addr, resolved.error()));
    for (const auto& a : *resolved) endpoints.emplace_back(a, dest.port);
  }
  util::Error last("dial tcp " + addr + ": no addresses");
  for (const auto& ep : endpoints) {
    if (auto err = ctx.err()) co_return util::fail(*err);
    auto fd = env.protector->openSocket(ep.protocol().family(), SOCK_STREAM, IPPROTO_TCP);
    if (!fd) co_return util::fail(util::Error::wrap("dial tcp " + addr, fd.error()));
    if (controller) {
      auto epText = net::joinHostPort(ep.address().to_string(), ep.port());
      if (auto r = controller("tcp", epText, *fd); !r) {
        ::close(*fd);
        co_return util::fail(util::Error::wrap("dial tcp " + addr, r.error()));
      }
    }
    auto attempt = std::make_shared<Attempt>(strand);
    boost::system::error_code ec;
    attempt->sock.assign(ep.protocol(), *fd, ec);
    if (ec) {
      ::close(*fd);
      co_return util::fail(util::Error::fromCode(ec, "dial tcp " + addr));
    }
    auto reg = ctx.onCancel([attempt, strand](const util::Error&) {
      asio::post(strand, [attempt] {
        attempt->cancelled = true;
        boost::system::error_code ignored;
        attempt->sock.cancel(ignored);
      });
    });
    auto connected = co_await attempt->sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
    reg.reset();
    if (auto err = ctx.err()) co_return util::fail(*err);
    if (auto cec = std::get<0>(connected)) {
      last = util::Error::fromCode(cec, "dial tcp " + addr);
      continue;
    }
    tcp::socket sock = std::move(attempt->sock);
    sock.set_option(tcp::no_delay(true), ec);
    co_return std::shared_ptr<net::StreamConn>(
        std::make_shared<SystemTcpConn>(std::make_shared<SockState>(strand, std::move(sock))));
  }
  co_return util::fail(last);
}

}  // namespace

ProtectedSystemDialer::ProtectedSystemDialer(net::Env env) : env_(std::move(env)) {
  auto udp = std::make_shared<net::UDPDialer>(env_);
  udpDialer_ = udp;
  udpListener_ = udp;
}

void ProtectedSystemDialer::setController(DialerController c) {
  std::lock_guard lock(mu_);
  controller_ = std::move(c);
}

void ProtectedSystemDialer::setPostDial(PostDialHook h) {
  std::lock_guard lock(mu_);
  postDial_ = std::move(h);
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> ProtectedSystemDialer::DialStream(
    util::Context ctx, net::Destination dest) {
  requests_.fetch_add(1);
  DialerController controller;
  PostDialHook post;
  {
    std::lock_guard lock(mu_);
    controller = controller_;
    post = postDial_;
  }
  auto strand = asio::make_strand(env_.executor);
  auto dial = connectOnStrand(strand, env_, std::move(controller), ctx, std::move(dest));
  auto conn = co_await asio::co_spawn(strand, std::move(dial), asio::use_awaitable);
  if (conn && post) post(ctx, *conn);
  co_return conn;
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ProtectedSystemDialer::ListenPacket(
    util::Context ctx) {
  requests_.fetch_add(1);
  auto listen = udpListener_->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> ProtectedSystemDialer::DialPacket(
    util::Context ctx, net::Destination dest) {
  requests_.fetch_add(1);
  auto dial = udpDialer_->DialPacket(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

void SystemDialerSlot::replace(std::shared_ptr<SystemDialer> d) {
  std::lock_guard lock(mu_);
  dialer_ = std::move(d);
}

std::shared_ptr<SystemDialer> SystemDialerSlot::current() const {
  std::lock_guard lock(mu_);
  return dialer_;
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> SystemDialerSlot::DialStream(
    util::Context ctx, net::Destination dest) {
  auto d = current();
  auto dial = d->DialStream(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> SystemDialerSlot::ListenPacket(
    util::Context ctx) {
  auto d = current();
  auto listen = d->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> SystemDialerSlot::DialPacket(
    util::Context ctx, net::Destination dest) {
  auto d = current();
  auto dial = d->DialPacket(std::move(ctx), std::move(dest));
  co_return co_await std::move(dial);
}

}  // namespace engines::xray
