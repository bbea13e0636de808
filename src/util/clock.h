// Time for every time-driven component. Production code uses RealClock; tests use ManualClock,
// whose timers fire only when the test advances it, so no test waits for real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "util/async.h"
#include "util/result.h"

namespace util {

class Context;

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A scheduled callback. Destroying the handle does not cancel it; cancel() does, and after
// cancel() returns the callback will not start (it may already be running on another thread).
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: for durations and deadlines.
  virtual TimePoint now() const = 0;
  // Wall time, nanoseconds since the Unix epoch.
  virtual std::int64_t wallNowNs() const = 0;
  // Time since boot that keeps counting through suspend: a gap between it and the monotonic
  // clock reveals a sleep of the machine.
  virtual Duration bootNow() const = 0;
  // Runs `fn` once at `now() + after` on the clock's executor (ManualClock: inside advance()).
  virtual std::shared_ptr<Timer> schedule(Duration after, std::function<void()> fn) = 0;

  // Sleeps for `d`; ends early with the context's error when the context ends first. The
  // context is taken by value: the sleep starts when awaited, often after a temporary argument
  // (`Context::background()`) has gone.
  Task<Result<void>> sleep(Context ctx, Duration d);
  // Sleeps until `when`.
  Task<Result<void>> sleepUntil(Context ctx, TimePoint when);
};

class RealClock final : public Clock {
 public:
  explicit RealClock(Executor ex);
  TimePoint now() const override;
  std::int64_t wallNowNs() const override;
  Duration bootNow() const override;
  std::shared_ptr<Timer> schedule(Duration after, std::function<void()> fn) override;

 private:
  Executor ex_;
};

class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary monotonic instant, with wall time `wallStartNs`.
  explicit ManualClock(std::int64_t wallStartNs = 1'700'000'000'000'000'000);
  TimePoint now() const override;
  std::int64_t wallNowNs() const override;
  Duration bootNow() const override;
  std::shared_ptr<Timer> schedule(Duration after, std::function<void()> fn) override;

  // Moves time forward by `d`, running every timer that falls due on the way in order of due
  // time (ties in the order they were scheduled), each with now() equal to its due time.
  // Timers scheduled by a callback are run too when they fall inside the advance.
  void advance(Duration d);
  // Simulates a suspended machine: boot time moves, monotonic time does not.
  void suspend(Duration d);
  std::size_t pendingTimers() const;
  // Time until the earliest pending timer falls due (zero when it is due now); none without one.
  std::optional<Duration> nextDue() const;

 private:
  struct Entry;
  class ManualTimer;
  mutable std::mutex mu_;
  Duration mono_{Duration::zero()};
  Duration sleptExtra_{Duration::zero()};
  std::int64_t wallStart_;
  std::uint64_t seq_ = 0;
  std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> timers_;
  friend class ManualTimer;
};

}  // namespace util
