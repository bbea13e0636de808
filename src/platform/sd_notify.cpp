/*
 * Turns the socket name from the environment into a unix address and sends the state there as one
 * datagram, over a descriptor opened and closed within the call, so nothing is kept between
 * notices.
 */
#include "platform/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

util::Result<bool> sdNotifyTo(const std::string& socket, const std::string& state) {
  if (socket.empty()) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path must be absolute; "@" marks an abstract name, whose first byte is NUL on the wire.
  if ((socket[0] != '/' && socket[0] != '@') || socket.size() >= sizeof a.sun_path) {
    return util::fail("NOTIFY_SOCKET is neither an absolute path nor an abstract name");
  }
  std::memcpy(a.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') a.sun_path[0] = '\0';
  // Counts only the name's own bytes, since trailing zeros would become part of an abstract name:
  // "@abc" gives the offset of sun_path plus 4.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::string("notify socket: ") + std::strerror(errno));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved first because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return util::fail(std::string("notify socket: ") + std::strerror(err));
  return true;
}

util::Result<bool> sdNotify(const std::string& state) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // An unset variable becomes an empty name, which yields false rather than an error.
  return sdNotifyTo(socket ? socket : "", state);
}

}  // namespace platform
