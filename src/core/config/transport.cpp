/*
 * Turns a packet listener, which can exchange datagrams with many peers, into a dialer whose
 * connections talk to one. Each dial opens a fresh packet connection from the shared listener and
 * wraps it with the destination; the wrapper sends to that peer only and drops datagrams from
 * other sources on read. The wrapper closes its packet connection when destroyed, so dropping the
 * last reference ends the association.
 */
#include "core/config/transport.h"

#include <boost/asio/ip/address.hpp>

namespace config {

namespace {

class BoundPacketConn final : public net::DatagramConn {
 public:
  BoundPacketConn(std::shared_ptr<net::PacketConn> pc, net::Destination to)
      : pc_(std::move(pc)), to_(to) {}
  ~BoundPacketConn() override { pc_->Close(); }

  net::Task<net::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    // Datagrams from anyone but the bound peer are not for this association.
    for (;;) {
      // A dropped datagram has already been written into buf; the next one overwrites it, so buf
      // is meaningful only after a successful return.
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
  net::Destination to_;
};

class ListenerPacketDialer final : public net::PacketDialer {
 public:
  explicit ListenerPacketDialer(std::shared_ptr<net::PacketListener> pl) : pl_(std::move(pl)) {}
  net::Task<net::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      net::Context ctx, net::Destination dest) override {
    // Replies name their source by IP; a bound name could never match one.
    if (!dest.isIp()) {
      co_return util::fail("dial udp " + dest.hostPort() + ": the address must be an IP address");
    }
    auto listen = pl_->ListenPacket(ctx);
    auto pc = co_await std::move(listen);
    if (!pc) co_return util::fail(pc.error());
    // The caller's destination may carry another network; the stored peer is always marked UDP.
    dest.network = net::Network::kUdp;
    co_return std::shared_ptr<net::DatagramConn>(std::make_shared<BoundPacketConn>(*pc, dest));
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
