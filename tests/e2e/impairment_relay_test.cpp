// The impairment relay itself, on loopback: it forwards, delays, freezes, black-holes and drops
// as told, so scenarios built on it test the core and not the relay.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/impairment_relay.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using Relay = ImpairmentRelay;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Reads up to `want` bytes within `limit`; returns what came.
std::string readFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(ImpairmentRelayTest, TcpForwardsDelaysFreezesAndBlackHoles) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto any = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  Relay relay(Relay::Proto::kTcp, nullptr, "127.0.0.1", 0, "127.0.0.1", boundPort(server));
  ASSERT_TRUE(relay.ok());

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto to = loopback(relay.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ASSERT_EQ(::write(client, "plain", 5), 5);
  EXPECT_EQ(readFor(accepted, 5, 2s), "plain");

  relay.set({.delay = 300ms});
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(accepted, "late", 4), 4);  // the other direction
  EXPECT_EQ(readFor(client, 4, 3s), "late");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  relay.set({.freeze = true});
  ASSERT_EQ(::write(client, "held", 4), 4);
  EXPECT_EQ(readFor(accepted, 4, 300ms), "");
  relay.set({});
  EXPECT_EQ(readFor(accepted, 4, 2s), "held");

  relay.set({.blackHole = true});
  const auto droppedBefore = relay.dropped();
  ASSERT_EQ(::write(client, "gone", 4), 4);
  for (int i = 0; i < 100 && relay.dropped() == droppedBefore; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(relay.dropped(), droppedBefore + 4);
  relay.set({});
  ASSERT_EQ(::write(client, "back", 4), 4);
  EXPECT_EQ(readFor(accepted, 4, 2s), "back");
  for (int fd : {client, accepted, server}) ::close(fd);
}

TEST(ImpairmentRelayTest, UdpLossIsRepeatableAndRepliesComeBack) {
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto any = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  Relay relay(Relay::Proto::kUdp, nullptr, "127.0.0.1", 0, "127.0.0.1", boundPort(server));
  ASSERT_TRUE(relay.ok());
  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto to = loopback(relay.port());
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  // A reply from the server reaches the client through the relay.
  ASSERT_EQ(::send(client, "q", 1, 0), 1);
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  pollfd p{server, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  ASSERT_EQ(::recvfrom(server, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 1);
  ASSERT_EQ(::sendto(server, "a", 1, 0, reinterpret_cast<sockaddr*>(&from), len), 1);
  EXPECT_EQ(readFor(client, 1, 2s), "a");

  relay.set({.loss = 0.5});
  const auto droppedBefore = relay.dropped();
  for (int i = 0; i < 200; ++i) ASSERT_EQ(::send(client, "x", 1, 0), 1);
  int arrived = 0;
  for (;;) {
    pollfd q{server, POLLIN, 0};
    if (::poll(&q, 1, 500) <= 0) break;
    if (::recv(server, buf, sizeof buf, 0) == 1) ++arrived;
  }
  const auto dropped = relay.dropped() - droppedBefore;
  EXPECT_EQ(arrived + static_cast<int>(dropped), 200);
  EXPECT_GT(dropped, 60u);
  EXPECT_LT(dropped, 140u);
  for (int fd : {client, server}) ::close(fd);
}

}  // namespace
}  // namespace testing_support
