// Notices to the service manager: a path socket and an abstract one get the datagram as written;
// no socket means nothing is sent; a value that is no socket address is an error.
#include "platform/sd_notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace platform {
namespace {

// A bound datagram socket; `name` starting with '@' is abstract.
int bindDatagram(const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  if (name[0] == '@') a.sun_path[0] = '\0';
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) <= 0) return "<nothing>";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "<error>" : std::string(buf, static_cast<std::size_t>(n));
}

TEST(SdNotifyTest, PathAndAbstractSocketsGetTheNotice) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-notify-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string names[] = {(dir / "notify").string(),
                               "@vl-notify-test-" + std::to_string(::getpid())};
  for (const auto& name : names) {
    int fd = bindDatagram(name);
    ASSERT_GE(fd, 0) << name;
    auto sent = sdNotifyTo(name, "READY=1\nSTATUS=up");
    ASSERT_TRUE(sent) << name << ": " << sent.error().text();
    EXPECT_TRUE(*sent);
    EXPECT_EQ(receive(fd), "READY=1\nSTATUS=up") << name;
    ::close(fd);
  }
  std::filesystem::remove_all(dir);

  // No manager: nothing to do, no error.
  auto none = sdNotifyTo("", "READY=1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Not an address, too long, or nobody listening there: an error.
  for (const std::string bad :
       {std::string("relative/notify"), "/" + std::string(200, 'x'), (dir / "gone").string()}) {
    EXPECT_FALSE(sdNotifyTo(bad, "READY=1")) << bad;
  }
}

}  // namespace
}  // namespace platform
