/*
 * Tests a hand-driven clock, cancellable contexts and the awaitable sleep that joins the two.
 * Timers and deadlines on the manual clock fire from inside advance(), so those tests take no real
 * waiting. The sleep tests add an io_context: a coroutine is spawned, time is advanced or a
 * context cancelled, and the io_context is then polled so the coroutine can resume and store its
 * result. The last test uses a real clock and races a sleep against a context wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "test_support.h"
#include "util/clock.h"
#include "util/context.h"

namespace util {
namespace {

using namespace std::chrono_literals;
using testing_support::run;

TEST(ManualClockTest, FiresDueTimersInOrderWithoutRealWaiting) {
  ManualClock clock;
  std::vector<std::string> fired;
  std::vector<Duration> at;
  auto start = clock.now();
  // The name is captured by copy because the parameter is gone once record returns. Each callback
  // also notes the clock's reading while it runs, which must be the timer's own due time and not
  // the end of the advance.
  auto record = [&](std::string name) {
    return [&, name] {
      fired.push_back(name);
      at.push_back(clock.now() - start);
    };
  };
  // Scheduled out of due order, so the firing order cannot simply follow the order of these calls.
  auto c = clock.schedule(30s, record("c"));
  auto a = clock.schedule(10s, record("a"));
  auto b1 = clock.schedule(20s, record("b1"));
  auto b2 = clock.schedule(20s, record("b2"));  // same due time: order of scheduling
  auto gone = clock.schedule(15s, record("cancelled"));
  gone->cancel();
  // A timer scheduled by a callback inside the advance still fires when it falls due.
  auto chain = clock.schedule(5s, [&] { clock.schedule(20s, record("chained")); });

  // This passes 5s, 10s and both 20s timers. The chain callback runs at 5s, so its timer falls due
  // at 25s, beyond 22s; the next advance, to 32s, fires it ahead of "c" at 30s.
  clock.advance(22s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2"}));
  EXPECT_EQ(at, (std::vector<Duration>{10s, 20s, 20s}));
  EXPECT_EQ(clock.now() - start, 22s);
  clock.advance(10s);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b1", "b2", "chained", "c"}));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ManualClockTest, SuspendMovesBootAndWallTimeOnly) {
  ManualClock clock;
  auto mono = clock.now();
  auto boot = clock.bootNow();
  auto wall = clock.wallNowNs();
  clock.suspend(1h);
  EXPECT_EQ(clock.now(), mono);
  EXPECT_EQ(clock.bootNow() - boot, 1h);
  EXPECT_EQ(clock.wallNowNs() - wall, std::chrono::nanoseconds(1h).count());
}

TEST(ContextTest, CancelReachesDescendantsButNotParents) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withValue(child, "k", 5);
  auto sibling = Context::withCancel(root);
  int seen = 0;
  // The registration is held in a local because dropping it unregisters the callback. It sits on a
  // value context, which has no cancel of its own, so the call must come down from child.
  auto reg = grandchild.onCancel([&](const Error& e) {
    EXPECT_TRUE(e.is(errCanceled()));
    ++seen;
  });
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_EQ(seen, 1);
  child.cancel();  // once only
  EXPECT_EQ(seen, 1);
  // Deriving from an ended context gives an ended context.
  EXPECT_TRUE(Context::withCancel(child).done());
  EXPECT_FALSE(Context::background().done());
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  auto a = Context::withValue(Context::background(), "who", std::string("a"));
  // A cancel context lies between the two values, and the new "who" hides the old one only from b
  // downwards.
  auto b = Context::withValue(Context::withCancel(a), "who", std::string("b"));
  EXPECT_EQ(std::any_cast<std::string>(*a.value("who")), "a");
  EXPECT_EQ(std::any_cast<std::string>(*b.value("who")), "b");
  EXPECT_EQ(b.value("none"), nullptr);
}

TEST(ContextTest, DeadlineOnManualClock) {
  ManualClock clock;
  auto parent = Context::withTimeout(Context::background(), clock, 10s);
  auto child = Context::withTimeout(parent, clock, 60s);
  EXPECT_EQ(child.deadline(), parent.deadline());  // the earlier deadline wins
  // The child asked for 60s but is bound by its parent: still live at 9s, ended at 10s.
  clock.advance(9s);
  EXPECT_FALSE(child.done());
  clock.advance(1s);
  ASSERT_TRUE(parent.err().has_value());
  EXPECT_TRUE(parent.err()->is(errDeadlineExceeded()));
  EXPECT_TRUE(child.err()->hasFlag(ErrorFlag::kTimeout));
}

TEST(ContextTest, UnregisteredCallbackDoesNotRun) {
  auto ctx = Context::withCancel(Context::background());
  bool ran = false;
  {
    // The registration lives only for this inner scope, and its destruction withdraws the callback
    // before the cancel below.
    auto reg = ctx.onCancel([&](const Error&) { ran = true; });
  }
  ctx.cancel();
  EXPECT_FALSE(ran);
}

TEST(SleepTest, EndsWhenTimeAdvancesOrContextEnds) {
  boost::asio::io_context io;
  ManualClock clock;

  // A sleep ends only when the manual clock passes its end.
  auto finished = std::make_shared<std::optional<Result<void>>>();
  // The outer optional tells whether the coroutine has finished, the Result inside it whether the
  // sleep ended normally or with an error.
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { *finished = co_await clock.sleep(Context::background(), 5s); },
      boost::asio::detached);
  io.poll();
  EXPECT_FALSE(finished->has_value());
  clock.advance(4s);
  io.poll();
  EXPECT_FALSE(finished->has_value());
  clock.advance(1s);
  // An io_context that has run out of work stays stopped, and poll() would then run nothing until
  // restart() clears that state.
  io.restart();
  io.poll();
  ASSERT_TRUE(finished->has_value());
  EXPECT_TRUE(finished->value().has_value());

  // Cancelling the context ends a pending sleep at once, with the context's error.
  auto ctx = Context::withCancel(Context::background());
  auto cancelled = std::make_shared<std::optional<Result<void>>>();
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { *cancelled = co_await clock.sleep(ctx, 1h); },
      boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(cancelled->has_value());
  ctx.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(cancelled->has_value());
  ASSERT_FALSE(cancelled->value().has_value());
  EXPECT_TRUE(cancelled->value().error().is(errCanceled()));
  EXPECT_EQ(clock.pendingTimers(), 0u);  // the sleep's timer went with it

  // A sleep starts only when awaited, after a temporary context handed to it has gone; it still
  // ends with that context's cancellation.
  auto parent = Context::withCancel(Context::background());
  // The optional holds the task unstarted, so the temporary context is destroyed at the end of the
  // next statement, before the coroutine first awaits the sleep.
  std::optional<Task<Result<void>>> made;
  made.emplace(clock.sleep(Context::withCancel(parent), 1h));
  auto early = std::make_shared<std::optional<Result<void>>>();
  boost::asio::co_spawn(
      io, [&]() -> Task<void> { *early = co_await std::move(*made); }, boost::asio::detached);
  io.restart();
  io.poll();
  EXPECT_FALSE(early->has_value());
  parent.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(early->has_value());
  ASSERT_FALSE(early->value().has_value());
  EXPECT_TRUE(early->value().error().is(errCanceled()));
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(SleepTest, LosingSideOfARaceIsCancelled) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::io_context io;
  RealClock clock(io.get_executor());
  auto ctx = Context::withCancel(Context::background());
  // The lambda is called at once, and its coroutine uses the captures through the lambda object.
  // That temporary lasts until the full expression ends, which is after run() has returned.
  auto result = run(io, [&]() -> Task<int> {
    auto root = Context::background();
    // The || operator cancels the losing side and waits for it to end before giving a variant
    // whose index names the winner. A context wait that ignored cancellation would keep this from
    // completing, and run() would throw at its time limit.
    auto r = co_await (clock.sleep(root, 1ms) || ctx.wait());
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(result, 0);  // the sleep won; the wait on the never-ending context was cancelled
}

}  // namespace
}  // namespace util
