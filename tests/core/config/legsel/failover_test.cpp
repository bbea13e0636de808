// Suspicion, confirmation and failover on the simulator: false alarms and their hold-off, a
// confirmation that fails, candidates two at a time, the stranded selector and the required leg.
#include <gtest/gtest.h>

#include "sel_sim.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using sim::Mode;
using sim::World;
using Access = selTestAccess;

std::vector<std::string> askedAfter(const World& w, Duration from) {
  std::vector<std::string> out;
  for (const auto& [t, tag] : w.prober->calls) {
    if (t < from) continue;
    out.push_back(
        tag + "@+" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - from).count()));
  }
  return out;
}

TEST(LegSelSuspect, AConfirmThatAnswersIsAFalseAlarmWithAGrowingHoldOff) {
  World w;
  w.script("legs A(120ms) B(150ms); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  // Evidence about another leg changes nothing; a local refusal only holds judgement for 10 s.
  w.sel->onSuspect("B", "hello", "3 connections in a row died", w.clock.now());
  w.sel->onSuspect("A", "local", "operation not permitted", w.clock.now());
  w.run(1s);
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "good");
  EXPECT_TRUE(w.sel->snapshot().Offline);
  w.run(10s);

  w.sel->onSuspect("A", "", "a connection got no answer", TimePoint{});
  w.run(1s);
  EXPECT_TRUE(w.said("[sel] A SUSPECT (a connection got no answer) — confirm"));
  EXPECT_TRUE(w.said("[sel] A answered its confirm probe (120ms) — not dead, hold-off 10s"))
      << ::testing::PrintToString(w.lines());
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "good");
  // Inside the hold-off a new signal is not even a suspect; after it, the hold-off grows.
  const auto calls = w.prober->calls.size();
  w.sel->onSuspect("A", "hello", "again", TimePoint{});
  w.run(1s);
  EXPECT_EQ(w.prober->calls.size(), calls);
  w.run(10s);
  w.sel->onSuspect("A", "hello", "once more", TimePoint{});
  w.run(1s);
  EXPECT_TRUE(w.said("[sel] A answered its confirm probe (120ms) — not dead, hold-off 30s"));
}

TEST(LegSelFailover, AFailedConfirmDeclaresTheLegDeadAndAsksTwoCandidatesEvery1_2s) {
  World w;
  w.script("legs A(80ms) B(80ms) C(80ms) D(80ms) E(90ms); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  for (const auto& t : {"A", "B", "C", "D"}) w.set(t, Mode::kSilent);
  const Duration at = w.t();
  w.sel->onProbeMiss("");
  auto d = w.dial();
  w.run(10s);
  // The confirm waits three times A's 80 ms, at least 1.5 s; then B and C at once, D and E 1.2 s
  // on.
  EXPECT_EQ(askedAfter(w, at),
            (std::vector<std::string>{"A@+0", "B@+1500", "C@+1500", "D@+2700", "E@+2700"}));
  EXPECT_EQ(w.sel->activeTCP(), "E");
  EXPECT_EQ(w.router->overrides["pool"], "E");
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_TRUE(w.said("[sel] A SUSPECT (the liveness probe through it got no reply) — confirm"));
  EXPECT_TRUE(
      w.said("[sel] A DEAD (probe: confirm silent 1.5s) → pinned pool → E (90ms, 4 "
             "candidate(s) probed); 1 waiting connection(s) closed"))
      << ::testing::PrintToString(w.lines());
  const auto a = Access::leg(*w.sel, "A");
  EXPECT_EQ(a.st, "dead");
  EXPECT_EQ(a.cause, "probe");
  // B and C were still being asked when E answered: they are not judged.
  EXPECT_EQ(Access::leg(*w.sel, "B").st, "unknown");
  // A dial during the failover waited at most 2.5 s and then went on, on A; its connection heard
  // nothing and is the one closed with the switch.
  EXPECT_EQ(d->result, "ok");
  EXPECT_LE(d->end - d->start, 2500ms);
  auto snap = w.sel->snapshot();
  ASSERT_EQ(snap.Switches.size(), 1u);
  EXPECT_EQ(snap.Switches[0].From, "A");
  EXPECT_EQ(snap.Switches[0].To, "E");
  EXPECT_EQ(snap.Switches[0].Why, "probe");
}

TEST(LegSelFailover, WithNoCandidateTheSelectorStaysOnTheDeadLegUntilOneAnswers) {
  World w;
  w.script("legs A(80ms) B(80ms); t=0s start");
  w.run(1s);
  w.set("A", Mode::kSilent);
  w.set("B", Mode::kRefused);
  w.sel->onSuspect("A", "hello", "nothing came back", TimePoint{});
  w.run(10s);
  EXPECT_EQ(Access::phase(*w.sel), "stranded");
  EXPECT_EQ(w.sel->activeTCP(), "A");
  EXPECT_TRUE(
      w.said("[sel] A DEAD but no other leg answers — staying on it (the supervisor decides)"))
      << ::testing::PrintToString(w.lines());
  EXPECT_TRUE(w.said("[sel] failover: no candidate answered (1 asked, "));
  // A new connection still goes out (on the dead leg) rather than failing.
  auto d = w.dial();
  w.run(10ms);
  EXPECT_EQ(d->result, "ok");

  // A comes back: the re-check finds it.
  w.set("A", Mode::kUp);
  w.run(20s);
  EXPECT_EQ(Access::phase(*w.sel), "steady");
  EXPECT_TRUE(w.said("[sel] A answers again (80ms) — back to steady"));

  // Stranded again, the supervisor's own verdict blocks the tunnel.
  w.set("A", Mode::kSilent);
  w.sel->onSuspect("A", "hello", "nothing came back", TimePoint{});
  w.run(10s);
  ASSERT_EQ(Access::phase(*w.sel), "stranded");
  w.sel->onSupervisorDead();
  w.run(10ms);
  EXPECT_EQ(Access::phase(*w.sel), "noLeg");
}

TEST(LegSelFailover, ARequiredLegIsConfirmedTwiceBeforeItDies) {
  World w;
  w.script("legs R(80ms!) S(80ms!); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "R");
  w.set("R", Mode::kRefused);
  const Duration at = w.t();
  w.sel->onSuspect("R", "hello", "refused", TimePoint{});
  w.run(10s);
  // Refused at 40 ms, asked again 2 s later, then S answers.
  const auto calls = askedAfter(w, at);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "R@+0");
  EXPECT_EQ(calls[1], "R@+2040");
  EXPECT_EQ(calls[2], "S@+2080");
  EXPECT_EQ(w.sel->activeTCP(), "S");
  EXPECT_EQ(Access::leg(*w.sel, "R").why, "confirm: connection refused");
}

// An upload that fills the leg's uplink: a failed early confirm is no suspect (a queue, not a dead
// leg), and a confirm gets 15 s.
TEST(LegSelSuspect, AnUploadFillingTheUplinkIsAQueueNotADeadLeg) {
  World w;
  w.script("legs A(80ms) B(90ms); t=0s start");
  w.run(1s);
  ASSERT_EQ(w.sel->activeTCP(), "A");
  auto f = w.flows->add("A", "upload.example:443", false, nullptr, nullptr);
  // A steady upload: a chunk every 100 ms.
  for (int i = 0; i < 40; ++i) {
    w.at(w.t() + std::chrono::milliseconds(100 * i), [f] { f->noteTx(64 << 10); });
  }
  w.set("A", Mode::kSilent);
  w.run(100ms);
  w.sel->onEarlySilence("A");
  w.run(6s);
  EXPECT_TRUE(
      w.said("[sel] A: the early confirm failed while an upload fills the leg's uplink "
             "(no reply from the probe target in 3s) — not a suspect (a queue, not a "
             "dead leg)"))
      << ::testing::PrintToString(w.lines());
  EXPECT_EQ(Access::leg(*w.sel, "A").st, "good");

  w.sel->onSuspect("A", "hello", "a connection got no answer", TimePoint{});
  w.run(20s);
  EXPECT_TRUE(w.said("[sel] A DEAD (hello: confirm silent 15s) → pinned pool → B"))
      << ::testing::PrintToString(w.lines());
  f->done();
}

}  // namespace
}  // namespace config::legsel
