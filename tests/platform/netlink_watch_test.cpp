// Wakes from sleep seen as the boot clock running ahead of the monotonic one, on a manual clock.
#include "platform/netlink_watch.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(WakeDetectorTest, ASuspendOfTheThresholdOrMoreIsAWake) {
  struct Step {
    util::Duration run;
    util::Duration suspended;
    bool woke;
  };
  const std::vector<Step> steps = {
      {2s, 0s, false},      // first look: nothing to compare with
      {2s, 0s, false},      // time passes on both clocks
      {2s, 2900ms, false},  // a short stall is not a sleep
      {2s, 100ms, false},   // nor is the rest of it, counted from the last look
      {0s, 3s, true},       // a suspend of 3 s
      {2s, 0s, false},      // once
      {0s, 1h, true},
  };
  util::ManualClock clock;
  WakeDetector d(3s);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    clock.advance(steps[i].run);
    clock.suspend(steps[i].suspended);
    EXPECT_EQ(d.woke(clock.bootNow(), clock.now()), steps[i].woke) << "step " << i;
  }
}

TEST(NetlinkWatchTest, OnlyThePhysicalSideChangesTheDefaultPath) {
  using K = NetlinkNotice::Kind;
  struct Case {
    NetlinkNotice notice;
    bool changes;
  };
  const int tun = 7;
  const std::vector<Case> cases = {
      {{K::kLink, tun, 0}, false},                                   // the TUN up or down
      {{K::kAddress, tun, 0}, false},                                // the tunnel's address
      {{K::kLink, 3, 0}, true},                                      // another link
      {{K::kAddress, 3, 0}, true},     {{K::kRoute, 3, 254}, true},  // the main table
      {{K::kRoute, tun, 5644}, false},                               // the tunnel's table
      {{K::kRoute, 3, 255}, false},                                  // the kernel's local table
      {{K::kUnknown, 0, 0}, true},                                   // lost notices: look again
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(changesDefaultPath(cases[i].notice, tun), cases[i].changes) << "case " << i;
  }
  EXPECT_TRUE(changesDefaultPath({K::kAddress, 7, 0}, 0));  // no TUN known
}

}  // namespace
}  // namespace platform
