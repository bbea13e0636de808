// Plain UDP: a dialer for one-peer associations and a listener for unconnected packet
// connections, both with sockets made by the socket protector.
#pragma once

#include <functional>
#include <string_view>

#include "net/env.h"
#include "net/packet.h"

namespace net {

struct UDPDialerOptions {
  // Runs on each new socket before it is used ("udp", the address it connects to, or for a
  // listener the wildcard address it sends from, and the descriptor); an error abandons the
  // socket and fails the dial. Engines apply their dialer controller here.
  std::function<util::Result<void>(std::string_view network, std::string_view address, int fd)>
      beforeConnect;
};

class UDPDialer final : public PacketDialer, public PacketListener {
 public:
  // Names are resolved through `env.resolver`; the clock and protector of `env` outlive the
  // dialer and its connections.
  explicit UDPDialer(Env env, UDPDialerOptions options = {});
  Task<Result<std::shared_ptr<DatagramConn>>> DialPacket(Context ctx, Destination dest) override;
  Task<Result<std::shared_ptr<PacketConn>>> ListenPacket(Context ctx) override;

 private:
  Env env_;
  UDPDialerOptions options_;
};

}  // namespace net
