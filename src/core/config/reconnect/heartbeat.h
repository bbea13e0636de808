// The supervisor's waits: a sleep that a kick ends early, and a long back-off that re-stamps the
// reconnect state once per probe interval so the app can tell a waiting core from a dead one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "util/async.h"
#include "util/blocking.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::reconnect {

class ConnectionEpoch;
class PolicyStore;
class ReconnectStateStore;

// A one-slot kick: a kick is handed to the sleep waiting on it, or kept for the next one; a kick
// while one is already kept is dropped. Any thread may kick.
class KickSignal {
 public:
  void kick();

 private:
  friend util::Task<bool> reconnSleepKick(util::Clock& clock, util::Context ctx, util::Duration d,
                                          std::shared_ptr<KickSignal> kick);
  struct Waiter;
  std::mutex mu_;
  bool pending_ = false;
  std::shared_ptr<Waiter> waiter_;
};

// Sleeps `d`; true when a kick ended it. The context is taken by value: the sleep outlives the
// caller's expression. Without a kick signal a plain sleep. The end of `ctx`
// ends the sleep too (not kicked).
// The sleep holds the kick signal, so it may outlive whoever kicks it.
util::Task<bool> reconnSleepKick(util::Clock& clock, util::Context ctx, util::Duration d,
                                 std::shared_ptr<KickSignal> kick);

// What the heartbeat sleep reads and stamps.
struct HeartbeatEnv {
  util::Clock& clock;
  const PolicyStore& policy;
  const ConnectionEpoch& epoch;
  ReconnectStateStore& state;
  // Where the state-file write runs: the blocking pool, or inline where a test drives the loop.
  std::function<util::Task<void>(std::function<void()>)> blocking = util::runBlocking;
};

// Sleeps `d` in slices of the probe interval, re-stamping the state between slices (the file
// write runs on the blocking pool). True when kicked; false at the end, or early once the
// connection epoch is no longer `epoch`. The objects of `env` outlive the sleep.
util::Task<bool> reconnSleepWithHeartbeatKick(HeartbeatEnv env, util::Context ctx, util::Duration d,
                                              std::uint64_t epoch,
                                              std::shared_ptr<KickSignal> kick);
// The same with the process's clock, policy, epoch and state.
util::Task<bool> reconnSleepWithHeartbeatKick(util::Context ctx, util::Duration d,
                                              std::uint64_t epoch,
                                              std::shared_ptr<KickSignal> kick);

}  // namespace config::reconnect
