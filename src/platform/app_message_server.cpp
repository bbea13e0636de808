#include "platform/app_message_server.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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

bool appMessageSenderAllowed(uid_t uid, gid_t gid, std::span<const gid_t> groups, uid_t self,
                             std::optional<gid_t> controlGroup) {
  if (uid == 0 || uid == self) return true;
  if (!controlGroup) return false;
  if (gid == *controlGroup) return true;
  for (gid_t g : groups) {
    if (g == *controlGroup) return true;
  }
  return false;
}

util::Result<gid_t> lookupGroup(const std::string& nameOrId) {
  if (nameOrId.empty()) return util::fail("the control group is empty");
  std::vector<char> buf(16384);
  group gr{};
  group* found = nullptr;
  bool numeric = nameOrId.find_first_not_of("0123456789") == std::string::npos;
  int rc = 0;
  if (numeric) {
    if (nameOrId.size() > 9) return util::fail("no group " + nameOrId);
    rc =
        ::getgrgid_r(static_cast<gid_t>(std::stoul(nameOrId)), &gr, buf.data(), buf.size(), &found);
  } else {
    rc = ::getgrnam_r(nameOrId.c_str(), &gr, buf.data(), buf.size(), &found);
  }
  if (rc != 0 || !found) return util::fail("no group " + nameOrId);
  if (found->gr_gid == 0) return util::fail("the control group must not be root's group");
  return found->gr_gid;
}

util::Result<std::unique_ptr<AppMessageServer>> AppMessageServer::listen(
    const std::string& path, Handler handler, std::optional<gid_t> controlGroup) {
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
  // Created with its final mode, never wider: private, or open to the group that owns it. The
  // sender check below is what admits a message; the mode only keeps others from connecting.
  mode_t old = ::umask(controlGroup ? 0117 : 0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc == 0 && controlGroup && ::lchown(path.c_str(), static_cast<uid_t>(-1), *controlGroup)) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return util::fail("control socket " + path +
                      ": cannot give it to the control group: " + std::strerror(err));
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int err = errno;
    ::close(fd);
    return util::fail("control socket " + path + ": " + std::strerror(err));
  }
  return std::unique_ptr<AppMessageServer>(
      new AppMessageServer(path, fd, std::move(handler), controlGroup));
}

AppMessageServer::AppMessageServer(std::string path, int fd, Handler handler,
                                   std::optional<gid_t> controlGroup)
    : path_(std::move(path)),
      fd_(fd),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      handler_(std::move(handler)),
      controlGroup_(controlGroup) {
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
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    util::log::warn("app message refused: the sender's credentials are unknown");
    return;
  }
  std::vector<gid_t> groups;
  if (controlGroup_ && cred.uid != 0 && cred.uid != ::geteuid() && cred.gid != *controlGroup_) {
    // The supplementary groups the sender had when it connected; a sender whose groups cannot
    // be read counts as having none.
    groups.resize(64);
    socklen_t glen = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    int rc = ::getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen);
    if (rc != 0 && errno == ERANGE && glen <= 65536 * sizeof(gid_t)) {
      groups.resize(glen / sizeof(gid_t));
      rc = ::getsockopt(conn, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen);
    }
    groups.resize(rc == 0 ? glen / sizeof(gid_t) : 0);
  }
  if (!appMessageSenderAllowed(cred.uid, cred.gid, groups, ::geteuid(), controlGroup_)) {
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
