/*
 * Provides sleeps that a kick or a cancelled context can cut short, with a variant that restamps
 * stored state while it waits. A kick either wakes the registered sleeper or stays pending for the
 * next one. The longer sleep is cut into slices, and between slices it checks that its epoch is
 * still current before touching the state store.
 */
#include "core/config/reconnect/heartbeat.h"

#include <boost/asio/this_coro.hpp>

#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/state_file.h"
#include "util/runtime.h"

namespace config::reconnect {

struct KickSignal::Waiter {
  std::shared_ptr<util::Signal> wake;
  bool kicked = false;  // under the signal's mutex
};

void KickSignal::kick() {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu_);
    if (waiter_) {
      waiter_->kicked = true;
      wake = waiter_->wake;
      waiter_.reset();
    } else {
      // Kicks with nobody waiting merge into one pending kick, which ends the next sleep at once.
      pending_ = true;
    }
  }
  if (wake) wake->fire();
}

util::Task<bool> reconnSleepKick(util::Clock& clock, util::Context ctx, util::Duration d,
                                 std::shared_ptr<KickSignal> kick) {
  if (!kick) {
    auto sleep = clock.sleep(ctx, d);
    co_await std::move(sleep);
    co_return false;
  }
  auto waiter = std::make_shared<KickSignal::Waiter>();
  waiter->wake = util::Signal::make(co_await boost::asio::this_coro::executor);
  bool kept = false;
  {
    // Taking a pending kick and registering the waiter share one lock, so a kick cannot fall
    // between them. There is one slot, hence one sleeper at a time per signal.
    std::lock_guard lock(kick->mu_);
    kept = std::exchange(kick->pending_, false);
    if (!kept) kick->waiter_ = waiter;
  }
  if (kept) co_return true;
  auto timer = clock.schedule(d, [wake = waiter->wake] { wake->fire(); });
  auto reg = ctx.onCancel([wake = waiter->wake](const util::Error& e) { wake->fire(e); });
  co_await waiter->wake->wait();
  timer->cancel();
  std::lock_guard lock(kick->mu_);
  if (kick->waiter_ == waiter) kick->waiter_.reset();
  // A kick that raced the timer was taken out of the slot: it counts.
  co_return waiter->kicked;
}

util::Task<bool> reconnSleepWithHeartbeatKick(HeartbeatEnv env, util::Context ctx, util::Duration d,
                                              std::uint64_t epoch,
                                              std::shared_ptr<KickSignal> kick) {
  util::Duration slice = env.policy.probeInterval();
  if (slice <= util::Duration::zero() || slice >= d) {
    auto sleep = reconnSleepKick(env.clock, ctx, d, kick);
    co_return co_await std::move(sleep);
  }
  // With d = 25 s and a 10 s slice this sleeps 10, 10 and 5 s and restamps twice, after the first
  // and second sleep.
  while (d > util::Duration::zero()) {
    auto sleep = reconnSleepKick(env.clock, ctx, std::min(d, slice), kick);
    if (co_await std::move(sleep)) co_return true;
    // False also means a full sleep, so a caller must check epoch and context itself.
    if (env.epoch.current() != epoch || ctx.done()) co_return false;
    d -= slice;
    if (d > util::Duration::zero()) {
      ReconnectStateStore* state = &env.state;
      auto restamp = env.blocking([state] { state->reconnectVerdictRestamp(); });
      co_await std::move(restamp);
    }
  }
  co_return false;
}

util::Task<bool> reconnSleepWithHeartbeatKick(util::Context ctx, util::Duration d,
                                              std::uint64_t epoch,
                                              std::shared_ptr<KickSignal> kick) {
  HeartbeatEnv env{util::Runtime::global().clock(), policyStore(), connectionEpoch(),
                   reconnectState()};
  co_return co_await reconnSleepWithHeartbeatKick(env, ctx, d, epoch, kick);
}

}  // namespace config::reconnect
