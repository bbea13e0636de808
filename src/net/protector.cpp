/*
 * Applies one shared set of socket options to descriptors, whether opened here or handed in. The
 * settings are replaced and copied under a mutex, and the system calls then work on the copy, so a
 * new configuration reaches only sockets protected after it.
 */
#include "net/protector.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <system_error>

namespace net {

SocketProtector& SocketProtector::global() {
  // Never deleted, so code running during static destruction can still use it.
  static SocketProtector* p = new SocketProtector();
  return *p;
}

void SocketProtector::configure(ProtectorOptions options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

ProtectorOptions SocketProtector::options() const {
  std::lock_guard lock(mu_);
  return options_;
}

util::Result<void> SocketProtector::protect(int fd) const {
  // One snapshot keeps the mark and the interface from the same configuration.
  auto opts = options();
  if (opts.mark != 0) {
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &opts.mark, sizeof opts.mark) != 0) {
      return util::fail(util::Error::fromCode(std::error_code(errno, std::system_category()),
                                              "protect socket: set mark"));
    }
  }
  if (!opts.bindInterface.empty()) {
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opts.bindInterface.data(),
                   static_cast<socklen_t>(opts.bindInterface.size())) != 0) {
      return util::fail(util::Error::fromCode(std::error_code(errno, std::system_category()),
                                              "protect socket: bind to interface"));
    }
  }
  return {};
}

util::Result<int> SocketProtector::openSocket(int family, int type, int protocol) const {
  // Setting both flags at creation leaves no gap in which another thread's fork and exec could
  // inherit the descriptor.
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    return util::fail(
        util::Error::fromCode(std::error_code(errno, std::system_category()), "open socket"));
  }
  // A socket that could not be protected is closed here and never reaches the caller.
  if (auto r = protect(fd); !r) {
    ::close(fd);
    return util::fail(r.error());
  }
  return fd;
}

}  // namespace net
