#include "util/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "util/context.h"

namespace asio = boost::asio;

namespace util {

Task<Result<void>> Clock::sleep(Context ctx, Duration d) {
  if (auto err = ctx.err()) co_return fail(*err);
  auto sig = Signal::make(co_await boost::asio::this_coro::executor);
  auto timer = schedule(d, [sig] { sig->fire(); });
  auto reg = ctx.onCancel([sig](const Error& e) { sig->fire(e); });
  auto err = co_await sig->wait();
  timer->cancel();
  if (err) co_return fail(*err);
  co_return Result<void>{};
}

Task<Result<void>> Clock::sleepUntil(Context ctx, TimePoint when) {
  auto d = when - now();
  Duration wait = d < Duration::zero() ? Duration::zero() : Duration(d);
  auto s = sleep(std::move(ctx), wait);
  co_return co_await std::move(s);
}

// --- RealClock

namespace {
class RealTimer final : public Timer, public std::enable_shared_from_this<RealTimer> {
 public:
  explicit RealTimer(const Executor& ex) : timer_(ex) {}
  void start(Duration after, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    timer_.expires_after(after);
    timer_.async_wait(
        [self = shared_from_this(), fn = std::move(fn)](boost::system::error_code ec) {
          if (!ec && !self->cancelled_.load()) fn();
        });
  }
  void cancel() override {
    if (cancelled_.exchange(true)) return;
    // The asio timer is touched only under its mutex; cancelling it never runs a callback
    // inline, so this is safe from any thread and under any lock. (A strand per timer cost an
    // allocation, the strand service's lock and a hand-off per cancel.)
    std::lock_guard lock(mu_);
    timer_.cancel();
  }

 private:
  std::mutex mu_;
  asio::steady_timer timer_;
  std::atomic<bool> cancelled_{false};
};
}  // namespace

RealClock::RealClock(Executor ex) : ex_(std::move(ex)) {}

TimePoint RealClock::now() const {
  return std::chrono::steady_clock::now();
}

std::int64_t RealClock::wallNowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Duration RealClock::bootNow() const {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::shared_ptr<Timer> RealClock::schedule(Duration after, std::function<void()> fn) {
  auto t = std::make_shared<RealTimer>(ex_);
  t->start(after, std::move(fn));
  return t;
}

// --- ManualClock

class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(ManualClock* clock, std::pair<Duration, std::uint64_t> key)
      : clock_(clock), key_(key) {}
  void cancel() override {
    std::lock_guard lock(clock_->mu_);
    clock_->timers_.erase(key_);
  }

 private:
  ManualClock* clock_;  // the clock outlives its timers in tests
  std::pair<Duration, std::uint64_t> key_;
};

ManualClock::ManualClock(std::int64_t wallStartNs) : wallStart_(wallStartNs) {}

TimePoint ManualClock::now() const {
  std::lock_guard lock(mu_);
  return TimePoint(std::chrono::hours(1000) + mono_);
}

std::int64_t ManualClock::wallNowNs() const {
  std::lock_guard lock(mu_);
  return wallStart_ + (mono_ + sleptExtra_).count();
}

Duration ManualClock::bootNow() const {
  std::lock_guard lock(mu_);
  return std::chrono::hours(1) + mono_ + sleptExtra_;
}

std::shared_ptr<Timer> ManualClock::schedule(Duration after, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (after < Duration::zero()) after = Duration::zero();
  std::pair<Duration, std::uint64_t> key{mono_ + after, seq_++};
  timers_.emplace(key, std::move(fn));
  return std::make_shared<ManualTimer>(this, key);
}

void ManualClock::advance(Duration d) {
  Duration target;
  {
    std::lock_guard lock(mu_);
    target = mono_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) {
        mono_ = target;
        return;
      }
      mono_ = std::max(mono_, it->first.first);
      fn = std::move(it->second);
      timers_.erase(it);
    }
    fn();
  }
}

void ManualClock::suspend(Duration d) {
  std::lock_guard lock(mu_);
  sleptExtra_ += d;
}

std::size_t ManualClock::pendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

std::optional<Duration> ManualClock::nextDue() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return std::max(Duration::zero(), timers_.begin()->first.first - mono_);
}

}  // namespace util
