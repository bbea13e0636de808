// The plain TCP dialer: resolves, connects through the socket protector and hands out stream
// connections with half-close.
#pragma once

#include <optional>

#include "net/protector.h"
#include "net/stream.h"
#include "util/clock.h"

namespace net {

struct TCPDialerOptions {
  // Keep-alive probes: nullopt switches them off, otherwise idle time before the first probe.
  std::optional<util::Duration> keepAlive;
  // Longest wait for one connect; zero waits as long as the context allows.
  util::Duration connectTimeout{util::Duration::zero()};
};

class TCPDialer final : public StreamDialer {
 public:
  // The executor, clock and protector outlive the dialer and its connections.
  TCPDialer(util::Executor ex, util::Clock& clock, const SocketProtector& protector,
            TCPDialerOptions options = {});
  Task<Result<std::shared_ptr<StreamConn>>> DialStream(Context ctx, std::string addr) override;

 private:
  util::Executor ex_;
  util::Clock& clock_;
  const SocketProtector& protector_;
  TCPDialerOptions options_;
};

}  // namespace net
