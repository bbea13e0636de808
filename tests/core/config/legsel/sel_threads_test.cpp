// The selector under real threads and the real clock: dials, verdicts and a close race each other
// on a two-thread executor. Every dial must end, and the ThreadSanitizer build must stay quiet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <condition_variable>

#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;

// Races 64 dials on two pool threads against the selector's start and, in odd rounds, its close.
// The prober sleeps a real millisecond or two and gives each leg a fixed answer, so only the
// timing varies. Each dial records its end in a shared tally, and the test thread waits there
// until all are counted.
class QuickProber final : public legProber {
 public:
  explicit QuickProber(util::Clock& c) : clock_(c) {}
  util::Task<legProbeResult> probe(util::Context ctx, std::string tag, int, int) override {
    legProbeResult r;
    auto slept = co_await clock_.sleep(ctx, tag == "A" ? 2ms : 1ms);
    if (!slept) {
      // An interrupted sleep is reported as cancelled, so it does not pass for a refusal by the
      // leg.
      r.cancelled = true;
      r.err = slept.error();
      co_return r;
    }
    r.ok = tag != "A";  // A refuses, B answers
    r.hard = !r.ok;
    if (!r.ok) r.err = util::Error("connection reset by peer");
    r.ttfb = 1ms;
    co_return r;
  }

 private:
  util::Clock& clock_;
};

// The mutex guards every field; each ended dial counts once, as ok, closed or other.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0, ok = 0, closed = 0;
  std::vector<std::string> other;
};

util::Task<void> dialOnce(std::shared_ptr<legSelector> s, std::shared_ptr<Tally> t, bool udp) {
  auto r = co_await s->gate(util::Context::background(), udp, false);
  // Locked only after the gate has answered, so no lock is held while the coroutine is suspended.
  std::lock_guard lk(t->mu);
  t->ended++;
  if (r) {
    t->ok++;
  } else if (r.error().text() == kSelClosed) {
    t->closed++;
  } else {
    t->other.push_back(r.error().text());
  }
  t->cv.notify_all();
}

TEST(LegSelThreads, DialsVerdictsAndACloseRaceWithoutLosingADial) {
  for (int round = 0; round < 20; round++) {
    boost::asio::thread_pool pool(2);
    util::RealClock clock(pool.get_executor());
    auto plan = sim::planOf({{"A", 1ms}, {"B", 1ms}});
    legSelDeps d;
    d.clock = &clock;
    d.executor = pool.get_executor();
    d.prober = std::make_shared<QuickProber>(clock);
    d.netKey = [] { return std::string("k"); };
    std::atomic<int> logs{0};
    d.log = [&logs](const std::string&) { logs++; };
    auto sel = newXrayLegSel(plan, std::move(d));
    auto tally = std::make_shared<Tally>();
    constexpr int kDials = 64;
    for (int i = 0; i < kDials; i++) {
      boost::asio::co_spawn(pool, dialOnce(sel, tally, i % 4 == 0), boost::asio::detached);
      // Dials 0 to 32 are spawned before the start; in odd rounds the close follows dial 56,
      // leaving seven to arrive after it.
      if (i == kDials / 2) sel->start();
      if (i == kDials - 8 && round % 2 == 1) sel->close("stopped");
    }
    {
      std::unique_lock lk(tally->mu);
      ASSERT_TRUE(tally->cv.wait_for(lk, 30s, [&] { return tally->ended == kDials; }))
          << "round " << round << ": " << tally->ended << " of " << kDials << " dials ended";
      EXPECT_TRUE(tally->other.empty()) << tally->other.front();
      // With a close in the round, timing decides how many dials pass, so only even rounds can
      // demand all 64.
      if (round % 2 == 0) EXPECT_EQ(tally->ok, kDials);
    }
    sel->close("test over");
    // Joining waits for the pool's remaining work, which still uses this round's clock and log
    // counter.
    pool.join();
  }
}

}  // namespace
}  // namespace config::legsel
