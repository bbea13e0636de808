/*
 * Holds one movable deadline and passes each change on to the live watches, which turn it into
 * clock timers. A watch is referenced only weakly here, so it lasts as long as its user keeps the
 * pointer. A timer, or a deadline already past, leads to fire(), which lets one expiry through.
 */
#include "net/read_deadline.h"

#include <algorithm>

namespace net {

ReadDeadline::Watch::Watch(util::Clock& clock, std::function<void()> onExpire)
    : clock_(clock), onExpire_(std::move(onExpire)) {}

bool ReadDeadline::Watch::expired() const {
  std::lock_guard lock(mu_);
  return expired_;
}

void ReadDeadline::Watch::disarm() {
  std::shared_ptr<util::Timer> timer;
  {
    std::lock_guard lock(mu_);
    disarmed_ = true;
    ++generation_;
    timer = std::move(timer_);
  }
  if (timer) timer->cancel();
}

void ReadDeadline::Watch::arm(std::optional<util::TimePoint> when) {
  std::shared_ptr<util::Timer> old;
  std::uint64_t generation = 0;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (disarmed_ || expired_) return;
    // Cancelling may come too late for a timer already firing. If it was armed as 1 and the
    // deadline then moves, the generation is 2 and fire(1) returns without effect.
    generation = ++generation_;
    old = std::move(timer_);
    if (when) {
      auto left = *when - clock_.now();
      if (left <= util::Duration::zero()) {
        now = true;
      } else {
        std::weak_ptr<Watch> weak = weak_from_this();
        timer_ = clock_.schedule(left, [weak, generation] {
          if (auto self = weak.lock()) self->fire(generation);
        });
      }
    }
  }
  // Done after mu_ is released, because fire() takes the same mutex.
  if (old) old->cancel();
  if (now) fire(generation);
}

void ReadDeadline::Watch::fire(std::uint64_t generation) {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    if (disarmed_ || expired_ || generation != generation_) return;
    expired_ = true;
    // Moving the callback out lets it run unlocked and releases its captures afterwards.
    cb = std::move(onExpire_);

  }
  if (cb) cb();
}

void ReadDeadline::set(std::optional<util::TimePoint> when) {
  // Held through the arming below, so a callback run inline must not call set() or watch() on this
  // object.
  std::lock_guard arming(armMu_);
  std::vector<std::shared_ptr<Watch>> live;
  {
    std::lock_guard lock(mu_);
    when_ = when;
    std::erase_if(watches_, [&](const std::weak_ptr<Watch>& w) {
      auto s = w.lock();
      if (!s) return true;
      live.push_back(std::move(s));
      return false;
    });
  }
  // Outside the state lock: a watch that expires now runs its callback inline.
  for (auto& w : live) w->arm(when);
}

std::optional<util::TimePoint> ReadDeadline::get() const {
  std::lock_guard lock(mu_);
  return when_;
}

bool ReadDeadline::passed() const {
  auto when = get();
  return when && clock_.now() >= *when;
}

std::shared_ptr<ReadDeadline::Watch> ReadDeadline::watch(std::function<void()> onExpire) {
  auto w = std::make_shared<Watch>(clock_, std::move(onExpire));
  std::lock_guard arming(armMu_);
  std::optional<util::TimePoint> when;
  {
    std::lock_guard lock(mu_);
    std::erase_if(watches_, [](const std::weak_ptr<Watch>& x) { return x.expired(); });
    watches_.push_back(w);
    when = when_;
  }
  // If the deadline has already passed, the callback runs before the caller receives the watch.
  w->arm(when);
  return w;
}

}  // namespace net
