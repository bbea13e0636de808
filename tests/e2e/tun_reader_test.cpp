// The TUN reader's ends in a namespace of the test: a reader whose interface is deleted under it
// reports why, once; a reader that is stopped, or a device that is closed, reports nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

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

}  // namespace
}  // namespace e2e
