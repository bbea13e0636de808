// Plain UDP: a dialer for one-peer associations and a listener for unconnected packet
// connections, both with sockets made by the socket protector.
#pragma once

#include "net/packet.h"
#include "net/protector.h"

namespace net {

class UDPDialer final : public PacketDialer, public PacketListener {
 public:
  // The executor, clock and protector outlive the dialer and its connections.
  UDPDialer(util::Executor ex, util::Clock& clock, const SocketProtector& protector);
  Task<Result<std::shared_ptr<DatagramConn>>> DialPacket(Context ctx, std::string addr) override;
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket(Context ctx) override;

 private:
  util::Executor ex_;
  util::Clock& clock_;
  const SocketProtector& protector_;
};

}  // namespace net
