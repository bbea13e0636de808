// The default path's observation on Linux, in a namespace of the test: a change of the main
// table's default route or of the way-out interface's addresses is noticed with the path before
// it, and the loss of the default route as an unsatisfied path. (Which notices are left out is
// tested beside the watch.)
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "e2e/netns.h"
#include "e2e/world.h"
#include "platform/linux_platform.h"
#include "platform/tun_device.h"

namespace e2e {
namespace {

using platform::NetworkPath;

struct Notice {
  std::optional<NetworkPath> old;
  NetworkPath now;
};

class PathWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
    ns_ = std::make_unique<NetNs>("vl-pw");
    in_ = std::make_unique<EnterNs>(*ns_);
    ASSERT_TRUE(in_->ok());
    // The way out: one end of a veth pair (the machines have no dummy links).
    ASSERT_TRUE(ns_->ip("link add dum0 type veth peer name dum1"));
    ASSERT_TRUE(ns_->ip("addr add 10.50.0.1/24 dev dum0"));
    ASSERT_TRUE(ns_->ip("link set dum1 up"));
    ASSERT_TRUE(ns_->ip("link set dum0 up"));
    ASSERT_TRUE(ns_->ip("route add default via 10.50.0.254"));
    auto tun = platform::TunDevice::open("tun7");
    ASSERT_TRUE(tun) << tun.error().text();
    platform::HostRoutingOptions o;
    o.ifname = "tun7";
    o.dns = platform::DnsMode::kNone;
    o.stateDir = "/nonexistent-vl-pw";
    platform_ = std::make_unique<platform::LinuxPlatform>(std::nullopt, *tun, o);
    ASSERT_TRUE(ns_->ip("link set tun7 up"));
    platform_->addDefaultPathObserver([this](std::optional<NetworkPath> old) {
      Notice n{std::move(old), platform_->defaultPath()};
      std::lock_guard lock(mu_);
      notices_.push_back(std::move(n));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (platform_) platform_->removeDefaultPathObserver();
    platform_.reset();
    in_.reset();
    ns_.reset();
  }
  // The next notice, waited for up to 5 s.
  std::optional<Notice> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !notices_.empty(); })) {
      return std::nullopt;
    }
    auto n = std::move(notices_.front());
    notices_.pop_front();
    return n;
  }

  std::unique_ptr<NetNs> ns_;
  std::unique_ptr<EnterNs> in_;
  std::unique_ptr<platform::LinuxPlatform> platform_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notice> notices_;
};

TEST_F(PathWatchTest, SeesTheDefaultRouteAndTheAddressesOfItsInterface) {
  ASSERT_TRUE(ns_->ip("addr add 10.111.0.1/24 dev tun7"));
  ASSERT_TRUE(ns_->ip("route add 100.200.0.0/24 dev tun7 table 5644"));
  ASSERT_TRUE(ns_->ip("route replace default via 10.50.0.253"));
  // Notices of the links coming up may come first; they show the same path.
  std::optional<Notice> n;
  for (int i = 0; i < 8; ++i) {
    n = next();
    ASSERT_TRUE(n);
    if (n->now.gateway == "10.50.0.253") break;
    EXPECT_EQ(n->now.gateway, "10.50.0.254");
  }
  ASSERT_TRUE(n->old);
  EXPECT_EQ(n->old->gateway, "10.50.0.254");
  EXPECT_EQ(n->now.gateway, "10.50.0.253");
  EXPECT_EQ(n->now.interfaceName, "dum0");
  EXPECT_NE(n->old->description(), n->now.description());
  {
    std::lock_guard lock(mu_);
    notices_.clear();
  }

  // A new address on the way-out interface is a new path; the TUN's is not.
  ASSERT_TRUE(ns_->ip("addr add 10.111.0.2/24 dev tun7"));
  ASSERT_TRUE(ns_->ip("addr add 10.50.0.9/24 dev dum0"));
  for (int i = 0; i < 8; ++i) {
    n = next();
    ASSERT_TRUE(n);
    if (n->now.addresses.size() == 2) break;
    // Notices of the TUN never come; any before the address are of the route change above.
    EXPECT_EQ(n->now.addresses.size(), 1u);
  }
  EXPECT_EQ(n->now.addresses, (std::vector<std::string>{"10.50.0.1", "10.50.0.9"}));

  // No way out: the path is unsatisfied.
  ASSERT_TRUE(ns_->ip("route del default"));
  bool unsatisfied = false;
  for (int i = 0; i < 8 && !unsatisfied; ++i) {
    n = next();
    ASSERT_TRUE(n);
    unsatisfied = n->now.status == NetworkPath::Status::kUnsatisfied;
  }
  EXPECT_TRUE(unsatisfied);
}

}  // namespace
}  // namespace e2e
