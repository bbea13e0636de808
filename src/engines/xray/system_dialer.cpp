#include "engines/xray/system_dialer.h"

#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"

namespace engines::xray {

ProtectedSystemDialer::ProtectedSystemDialer(net::Env env) : env_(std::move(env)) {}

DialerController ProtectedSystemDialer::controller() const {
  std::lock_guard lock(mu_);
  return controller_;
}

std::shared_ptr<net::UDPDialer> ProtectedSystemDialer::udpDialer() const {
  // UDP sockets pass the same controller as TCP ones, before they connect or send.
  net::UDPDialerOptions options;
  options.beforeConnect = controller();
  return std::make_shared<net::UDPDialer>(env_, std::move(options));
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
  // The plain dialer with the controller in front of each connect; keep-alive stays off, as the
  // engine's own layers watch their connections.
  net::TCPDialerOptions options;
  if (controller) options.beforeConnect = std::move(controller);
  auto tcp = std::make_shared<net::TCPDialer>(env_, std::move(options));
  auto dial = tcp->DialStream(ctx, std::move(dest));
  auto conn = co_await std::move(dial);
  if (conn && post) post(ctx, *conn);
  co_return conn;
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ProtectedSystemDialer::ListenPacket(
    util::Context ctx) {
  requests_.fetch_add(1);
  auto udp = udpDialer();
  auto listen = udp->ListenPacket(std::move(ctx));
  co_return co_await std::move(listen);
}

util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> ProtectedSystemDialer::DialPacket(
    util::Context ctx, net::Destination dest) {
  requests_.fetch_add(1);
  auto udp = udpDialer();
  auto dial = udp->DialPacket(std::move(ctx), std::move(dest));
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
