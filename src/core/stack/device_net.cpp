// A device interface seen through the net interfaces: a stream dialer and a packet listener, for
// code that speaks those. Both hold the interface weakly; once it is gone they fail with
// "stack: network interface removed".
#include <boost/asio/ip/address.hpp>

#include "core/stack/device_interface.h"
#include "core/stack/errors.h"
#include "core/stack/tcp_conn.h"

namespace stack {

namespace {

class DeviceStreamDialer final : public net::StreamDialer {
 public:
  explicit DeviceStreamDialer(std::weak_ptr<DeviceInterface> dev) : dev_(std::move(dev)) {}

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override {
    if (!dest.isIp() || !dest.address.ipAddress().is_v4()) {
      co_return util::fail("stack: dial: the interface dials IPv4 addresses only");
    }
    auto dev = dev_.lock();
    if (!dev) co_return util::fail(errInterfaceRemoved());
    TcpEndpoint to = dest.tcpEndpoint();
    auto dial = dev->DialTcp(ctx, to);
    auto conn = co_await std::move(dial);
    if (!conn) co_return util::fail(conn.error());
    co_return std::shared_ptr<net::StreamConn>(std::move(*conn));
  }

 private:
  const std::weak_ptr<DeviceInterface> dev_;
};

class DevicePacketListener final : public net::PacketListener {
 public:
  explicit DevicePacketListener(std::weak_ptr<DeviceInterface> dev) : dev_(std::move(dev)) {}

  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override {
    if (auto err = ctx.err()) co_return util::fail(*err);
    auto dev = dev_.lock();
    if (!dev) co_return util::fail(errInterfaceRemoved());
    auto sock = dev->ListenUdp();
    if (!sock) co_return util::fail(sock.error());
    co_return std::shared_ptr<net::PacketConn>(std::move(*sock));
  }

 private:
  const std::weak_ptr<DeviceInterface> dev_;
};

}  // namespace

std::shared_ptr<net::StreamDialer> DeviceInterface::StreamDialer() {
  return std::make_shared<DeviceStreamDialer>(weak_from_this());
}

std::shared_ptr<net::PacketListener> DeviceInterface::PacketListener() {
  return std::make_shared<DevicePacketListener>(weak_from_this());
}

}  // namespace stack
