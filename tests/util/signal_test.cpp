#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "util/async.h"
#include "util/async_test_hooks.h"

namespace util {
namespace {

using namespace std::chrono_literals;

// What the wait-start hook of the test below works on.
struct Race {
  std::atomic<int> armed{0};       // the round whose wait start fires, or 0
  std::shared_ptr<Signal> toFire;  // handed to the firing thread, which lets go of it at once
  std::atomic<int> released{0};    // rounds whose signal is gone
};
Race race;

// Runs on the pool thread that starts the wait, after the waiter went into the signal: another
// thread fires, another pool thread resumes the waiter, which drops the last reference. Only then
// does the thread that started the wait go on, as a preempted thread does.
void fireAndWaitForRelease() {
  const int round = race.armed.exchange(0);
  if (round == 0) return;
  std::thread([s = std::move(race.toFire)]() mutable {
    s->fire();
    s.reset();
  }).join();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (race.released.load() < round && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
}

// A fire from another thread resumes the waiter on another pool thread while the thread that
// started the wait has not yet returned from starting it, and the waiter's frame frees the
// signal. The starting thread must not touch the signal after that; it used to link it into the
// context's parked set afterwards, and later waits wrote through the freed signal: heap
// corruption under a many-stream upload (a use-after-free under ASan, a hang or an allocator
// abort without).
TEST(SignalTest, ResumedAndFreedBeforeTheWaitStartReturns) {
  race.armed.store(0);
  race.released.store(0);
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> pool;
  for (int i = 0; i < 2; ++i) pool.emplace_back([&] { io.run(); });
  setSignalWaitStartHookForTest(fireAndWaitForRelease);

  std::atomic<int> rounds{0};
  std::atomic<bool> done{false};
  auto waiter = [&](Executor ex) -> Task<void> {
    for (int i = 1; i <= 3; ++i) {
      auto s = Signal::make(ex);
      race.toFire = s;
      race.armed.store(i);
      auto wait = s->wait();
      auto err = co_await std::move(wait);
      if (!err) rounds.fetch_add(1);
      s.reset();  // the last reference: the signal is gone
      race.released.store(i);
    }
    // Waits that park and unpark beside where the freed signals were linked.
    for (int i = 0; i < 64; ++i) {
      auto s = Signal::make(ex);
      auto fire = [s] { s->fire(); };
      boost::asio::post(ex, fire);
      auto wait = s->wait();
      co_await std::move(wait);
    }
    done.store(true);
  };
  auto task = waiter(io.get_executor());
  spawn(io.get_executor(), std::move(task));

  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  setSignalWaitStartHookForTest(nullptr);
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(rounds.load(), 3);
}

}  // namespace
}  // namespace util
