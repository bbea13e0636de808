// The one door for the core's sockets toward the network. Every such socket is made here and
// carries the configured firewall mark (and, when set, is bound to an interface), so the host's
// policy routing keeps it off the tunnel instead of looping it back into the TUN.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "util/result.h"

namespace net {

struct ProtectorOptions {
  std::uint32_t mark = 0;     // SO_MARK value; 0 leaves sockets unmarked
  std::string bindInterface;  // SO_BINDTODEVICE; empty binds nothing
};

class SocketProtector {
 public:
  static SocketProtector& global();

  void configure(ProtectorOptions options);
  ProtectorOptions options() const;

  // Applies the mark and the interface binding to a socket made elsewhere (for example by a
  // library's open-socket callback).
  util::Result<void> protect(int fd) const;
  // socket(2), non-blocking and close-on-exec, protected before it is returned. The caller owns
  // the descriptor.
  util::Result<int> openSocket(int family, int type, int protocol = 0) const;

 private:
  mutable std::mutex mu_;
  ProtectorOptions options_;
};

}  // namespace net
