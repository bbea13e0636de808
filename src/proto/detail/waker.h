// Internal to src/proto: a wake-up for one waiting coroutine at a time, reused for every wait (a
// util::Signal fires once). A notify() that finds nobody waiting is kept for the next wait(), so a
// waiter that checks its state, unlocks and then waits never misses a change made in between.
#pragma once

#include <memory>

#include "util/async.h"

namespace proto::detail {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Returns true when notified, false when the awaiting operation was cancelled. The coroutine
  // resumes on its own executor, never inside notify().
  util::Task<bool> wait();
  // From any thread.
  void notify();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace proto::detail
