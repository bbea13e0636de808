// The plain TCP dialer: resolves, connects through the socket protector and hands out stream
// connections with half-close.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "net/env.h"
#include "net/stream.h"
#include "util/clock.h"

namespace net {

struct TCPDialerOptions {
  // Keep-alive probes: nullopt switches them off, otherwise idle time before the first probe.
  std::optional<util::Duration> keepAlive;
  // Longest wait for one connect; zero waits as long as the context allows.
  util::Duration connectTimeout{util::Duration::zero()};
  // Runs on each new socket before it connects ("tcp", the address it connects to, the
  // descriptor); an error abandons the socket and fails the dial. Engines apply their dialer
  // controller here.
  std::function<util::Result<void>(std::string_view network, std::string_view address, int fd)>
      beforeConnect;
};

class TCPDialer final : public StreamDialer {
 public:
  // Names are resolved through `env.resolver`; the clock and protector of `env` outlive the
  // dialer and its connections.
  explicit TCPDialer(Env env, TCPDialerOptions options = {});
  Task<Result<std::shared_ptr<StreamConn>>> DialStream(Context ctx, Destination dest) override;

 private:
  Env env_;
  TCPDialerOptions options_;
};

}  // namespace net
