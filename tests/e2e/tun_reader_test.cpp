// The TUN reader in a namespace of the test: it hands every packet over on the executor it was
// given, also a backlog larger than one batch and a packet that comes after the device ran dry; a
// reader whose interface is deleted under it reports why, once; a reader that is stopped, or a
// device that is closed, reports nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "e2e/netns.h"
#include "platform/tun_device.h"

namespace e2e {
namespace {

TEST(TunReaderTest, ReportsAnInterfaceDeletedUnderItAndStaysQuietWhenStopped) {
  if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "with offload" : "without offload");
    NetNs ns("vl-tunr");
    EnterNs in(ns);
    ASSERT_TRUE(in.ok());

    auto stopped = platform::TunDevice::open("tun7", offload);
    ASSERT_TRUE(stopped) << stopped.error().text();
    int quietFailures = 0;
    (*stopped)->startReading([](std::span<const std::uint8_t>) {},
                             [&quietFailures](const util::Error&) { ++quietFailures; });
    (*stopped)->stopReading();
    (*stopped)->close();
    EXPECT_EQ(quietFailures, 0);

    auto tun = platform::TunDevice::open("tun8", offload);
    ASSERT_TRUE(tun) << tun.error().text();
    ASSERT_TRUE(ns.ip("link set tun8 up"));
    std::promise<std::string> failed;
    auto why = failed.get_future();
    int calls = 0;
    (*tun)->startReading([](std::span<const std::uint8_t>) {},
                         [&](const util::Error& e) {
                           if (++calls == 1) failed.set_value(e.text());
                         });
    ASSERT_TRUE(ns.ip("link del tun8"));
    ASSERT_EQ(why.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(why.get().find("tun8"), std::string::npos);
    (*tun)->close();  // joins the reader: it has ended, once
    EXPECT_EQ(calls, 1);
  }
}

TEST(TunReaderTest, HandsEveryPacketOverOnItsExecutorAcrossBatchesAndAfterTheDeviceRanDry) {
  if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  for (bool offload : {false, true}) {
    SCOPED_TRACE(offload ? "with offload" : "without offload");
    NetNs ns("vl-tunp");
    EnterNs in(ns);
    ASSERT_TRUE(in.ok());
    auto tun = platform::TunDevice::open("tun9", offload);
    ASSERT_TRUE(tun) << tun.error().text();
    ASSERT_TRUE(ns.ip("addr add 10.9.0.1/24 dev tun9"));
    ASSERT_TRUE(ns.ip("link set tun9 up"));

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    struct Seen {
      std::mutex mu;
      std::condition_variable cv;
      int datagrams = 0;
      int offExecutor = 0;
      bool released = false;
    } seen;
    auto ex = io.get_executor();
    (*tun)->startReading(
        [&seen, ex](std::span<const std::uint8_t> p) {
          const bool ours = p.size() >= 28 && (p[0] >> 4) == 4 && p[9] == 17 &&
                            ((p[22] << 8) | p[23]) == 9999;  // our datagrams have no IP options
          if (!ours) return;
          std::unique_lock lock(seen.mu);
          if (!ex.running_in_this_thread()) ++seen.offExecutor;
          ++seen.datagrams;
          seen.cv.notify_all();
          // The first datagram holds the reader until the rest wait in the device's queue.
          seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.released; });
        },
        {}, io.get_executor());

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9999);
    ::inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
    auto send = [&] {
      return ::sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
    };
    auto waitFor = [&](int n) {
      std::unique_lock lock(seen.mu);
      return seen.cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.datagrams >= n; });
    };
    ASSERT_TRUE(send());
    ASSERT_TRUE(waitFor(1));
    // More than one batch of the reader, fewer than the device's queue of 500 holds.
    constexpr int kBacklog = 400;
    for (int i = 0; i < kBacklog; ++i) ASSERT_TRUE(send());
    {
      std::lock_guard lock(seen.mu);
      seen.released = true;
      seen.cv.notify_all();
    }
    EXPECT_TRUE(waitFor(1 + kBacklog));
    // The device ran dry; the next datagram is still noticed.
    ASSERT_TRUE(send());
    EXPECT_TRUE(waitFor(2 + kBacklog));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.datagrams, 2 + kBacklog);
      EXPECT_EQ(seen.offExecutor, 0);
    }
    ::close(s);
    (*tun)->close();
    work.reset();
    io.stop();
    runner.join();
  }
}

}  // namespace
}  // namespace e2e
