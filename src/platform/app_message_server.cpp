#include "platform/app_message_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace platform {

namespace {

constexpr int kIoTimeoutMs = 5000;

util::Result<sockaddr_un> address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    return util::fail("control socket path is empty or too long: " + path);
  }
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// Reads until the peer's end of stream, at most `limit` bytes; false on time-out or error.
bool readAll(int fd, std::string& out, std::size_t limit) {
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool writeAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, kIoTimeoutMs) <= 0) return false;
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

util::Result<std::unique_ptr<AppMessageServer>> AppMessageServer::listen(const std::string& path,
                                                                         Handler handler) {
  auto addr = address(path);
  if (!addr) return util::fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return util::fail(std::string("control socket: ") + std::strerror(errno));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      ::close(fd);
      return util::fail("control socket: " + path + " exists and is not a socket");
    }
    ::unlink(path.c_str());
  }
  // Created private: nobody else may even connect while the mode is being set.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail("control socket " + path + ": " + std::strerror(err));
  }
  return std::unique_ptr<AppMessageServer>(new AppMessageServer(path, fd, std::move(handler)));
}

AppMessageServer::AppMessageServer(std::string path, int fd, Handler handler)
    : path_(std::move(path)),
      fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      handler_(std::move(handler)) {
  thread_ = std::thread([this] { loop(); });
}

AppMessageServer::~AppMessageServer() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wakeFd_);
  ::unlink(path_.c_str());
}

void AppMessageServer::loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn);
    ::close(conn);
  }
}

void AppMessageServer::serve(int conn) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != 0 && cred.uid != ::geteuid())) {
    util::log::warn("app message refused: the sender is another user", {{"uid", cred.uid}});
    return;
  }
  std::string message;
  if (!readAll(conn, message, kMaxAppMessage)) {
    util::log::warn("app message dropped: unreadable, too large or too slow");
    return;
  }
  std::optional<std::string> reply;
  try {
    reply = handler_(std::move(message));
  } catch (...) {
    util::log::error("app message handler failed");
    return;
  }
  if (reply) (void)writeAll(conn, *reply);
}

util::Result<std::string> sendAppMessage(const std::string& path, const std::string& message) {
  if (message.size() > kMaxAppMessage) return util::fail("an app message is at most 1 MiB");
  auto addr = address(path);
  if (!addr) return util::fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail("no provider answers on " + path + ": " + std::strerror(err));
  }
  std::string reply;
  bool ok =
      writeAll(fd, message) && ::shutdown(fd, SHUT_WR) == 0 && readAll(fd, reply, kMaxAppMessage);
  ::close(fd);
  if (!ok) return util::fail("the provider did not answer on " + path);
  return reply;
}

}  // namespace platform
