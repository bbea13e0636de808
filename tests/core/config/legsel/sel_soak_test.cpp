// Random days on the simulator: legs come and go, users dial, the network changes and the device
// sleeps, and the invariants are checked after every event. The same seed gives the same trace.
#include <gtest/gtest.h>

#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;

// Plays one random day and returns its event trace: two to four legs are set up, one random action
// is scheduled per step, the world runs past the span, and the selector is closed before the dials
// are checked. Each choice comes from the world's generator, so adding or reordering a draw
// changes the day a seed gives.
std::vector<sim::Event> randomDay(std::uint64_t seed, Duration span, bool* ok) {
  World w(seed);
  auto& rng = w.rng;
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  std::vector<sim::PlanLeg> pl;
  const int n = 2 + pick(3);
  for (int i = 0; i < n; i++) {
    sim::PlanLeg l;
    l.tag = std::string(1, static_cast<char>('A' + i));
    l.rtt = std::chrono::milliseconds(20 + pick(300));
    l.required = i == 1 && pick(10) == 0;
    l.broken = i == n - 1 && pick(10) == 0;
    l.udp = pick(4) != 0;
    pl.push_back(l);
  }
  w.make(pl);
  if (pick(2) == 0) {
    w.sel->start();
  } else {
    w.verdict();
  }
  static const Mode kModes[] = {Mode::kUp, Mode::kUp, Mode::kRefused, Mode::kSilent, Mode::kLocal};
  static const char* kNets[] = {"k-home", "k-work", ""};
  Duration t = 0s;
  while (t < span) {
    // The last step may land beyond the span; an action more than two minutes past it is never
    // reached by the runs below.
    t += std::chrono::seconds(1 + pick(40 * 60));
    const int what = pick(10);
    // One number, drawn while scheduling, decides the whole action, so its choices are linked: p =
    // 7 gives 1 + 7 % 4 = 4 identical TCP dials, none in the background, each holding 7 s.
    w.at(t, [&w, what, p = rng(), n] {
      auto r = [&](int m) { return static_cast<int>(p % static_cast<std::uint64_t>(m)); };
      switch (what) {
        case 0:
        case 1:
        case 2:
          w.set(std::string(1, static_cast<char>('A' + r(n))), kModes[r(5)]);
          break;
        case 3:
        case 4:
        case 5:
          for (int i = 0; i < 1 + r(4); i++)
            w.dial(r(3) == 0, r(5) == 0, std::chrono::seconds(r(600)));
          break;
        case 6:
          w.verdict(std::chrono::seconds(1 + r(25)));
          break;
        case 7:
          w.netKey = kNets[r(3)];
          break;
        case 8:
          w.clock.suspend(std::chrono::seconds(r(30)));
          break;
        case 9:
          w.reRace("rerace");
          break;
      }
    });
  }
  w.run(span + 1min);
  // Closing releases dials that still wait, and the extra minute lets them finish before the check
  // below.
  w.sel->close("day over");
  w.run(1min);
  for (const auto& d : w.dials) {
    if (!d->done) ADD_FAILURE() << "seed " << seed << ": a dial never ended";
  }
  *ok = !::testing::Test::HasFailure();
  return w.events;
}

TEST(LegSelSoak, RandomDaysKeepTheInvariants) {
  for (std::uint64_t seed = 1; seed <= 300; seed++) {
    bool ok = true;
    randomDay(seed, 24h, &ok);
    ASSERT_TRUE(ok) << "seed " << seed;
  }
}

TEST(LegSelSoak, TheSameSeedGivesTheSameTrace) {
  bool ok = true;
  auto a = randomDay(42, 6h, &ok);
  auto b = randomDay(42, 6h, &ok);
  auto c = randomDay(43, 6h, &ok);
  // Two empty traces would also compare equal, so the day must have produced events.
  EXPECT_GT(a.size(), 10u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace config::legsel
