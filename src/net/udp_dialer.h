// Plain UDP: a dialer for one-peer associations and a listener for unconnected packet
// connections, both with sockets made by the socket protector.
#pragma once

#include "net/env.h"
#include "net/packet.h"

namespace net {

class UDPDialer final : public PacketDialer, public PacketListener {
 public:
  // Names are resolved through `env.resolver`; the clock and protector of `env` outlive the
  // dialer and its connections.
  explicit UDPDialer(Env env);
  Task<Result<std::shared_ptr<DatagramConn>>> DialPacket(Context ctx, Destination dest) override;
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket(Context ctx) override;

 private:
  Env env_;
};

}  // namespace net
