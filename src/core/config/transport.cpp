#include "core/config/transport.h"

#include <boost/asio/ip/address.hpp>

namespace config {

namespace {

class BoundPacketConn final : public net::DatagramConn {
 public:
  BoundPacketConn(std::shared_ptr<net::PacketConn> pc, net::UdpEndpoint to)
      : pc_(std::move(pc)), to_(to) {}
  ~BoundPacketConn() override { pc_->Close(); }

  net::Task<net::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // Datagrams from anyone but the bound peer are not for this association.
    for (;;) {
      auto d = co_await pc_->ReadFrom(buf);
      if (!d) co_return util::fail(d.error());
      if (d->from == to_) co_return d->size;
    }
  }
  net::Task<net::Result<std::size_t>> Write(std::span<const std::uint8_t> data) override {
    return pc_->WriteTo(data, to_);
  }
  void Close() override { pc_->Close(); }

 private:
  std::shared_ptr<net::PacketConn> pc_;
  net::UdpEndpoint to_;
};

class ListenerPacketDialer final : public net::PacketDialer {
 public:
  explicit ListenerPacketDialer(std::shared_ptr<net::PacketListener> pl) : pl_(std::move(pl)) {}
  net::Task<net::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(net::Context ctx,
                                                                        std::string addr) override {
    auto hp = net::splitHostPort(addr);
    if (!hp) co_return util::fail(hp.error());
    boost::system::error_code ec;
    auto ip = boost::asio::ip::make_address(hp->first, ec);
    if (ec) co_return util::fail("dial udp " + addr + ": the address must be an IP address");
    auto pc = co_await pl_->ListenPacket(ctx);
    if (!pc) co_return util::fail(pc.error());
    co_return std::shared_ptr<net::DatagramConn>(
        std::make_shared<BoundPacketConn>(*pc, net::UdpEndpoint(ip, hp->second)));
  }

 private:
  std::shared_ptr<net::PacketListener> pl_;
};

}  // namespace

std::shared_ptr<net::PacketDialer> packetDialerFromListener(
    std::shared_ptr<net::PacketListener> pl) {
  return std::make_shared<ListenerPacketDialer>(std::move(pl));
}

}  // namespace config
