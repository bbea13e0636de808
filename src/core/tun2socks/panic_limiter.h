// Rate limit for logging contained faults: the first three always, then at most one per 5 s, so a
// fault that repeats per packet cannot flood the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>
#include <utility>

#include "util/clock.h"
#include "util/fault.h"
#include "util/log.h"

namespace tun2socks {

struct PanicLimiter {
  std::atomic<std::int64_t> count{0};
  std::atomic<std::int64_t> lastNs{0};
};

// Counts one fault at `nowNs` (monotonic); returns the new count and whether to log it.
inline std::pair<std::int64_t, bool> forkPanicLogWanted(PanicLimiter& l, std::int64_t nowNs) {
  const std::int64_t n = l.count.fetch_add(1) + 1;
  if (n <= 3) {
    l.lastNs.store(nowNs);
    return {n, true};
  }
  std::int64_t last = l.lastNs.load();
  if (nowNs - last <= 5'000'000'000) return {n, false};
  return {n, l.lastNs.compare_exchange_strong(last, nowNs)};
}

// Counts the fault being handled (call from a catch block) and, when the limiter allows, logs
// `message` at error level with the attributes panic, count and stack (cut to 4096 bytes).
inline void logRecoveredPanic(PanicLimiter& l, const util::Clock& clock, std::string_view message) {
  const auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  auto [count, wanted] = forkPanicLogWanted(l, nowNs);
  if (!wanted) return;
  auto stack = util::currentStack();
  if (stack.size() > util::kFaultStackLimit) stack.resize(util::kFaultStackLimit);
  util::log::error(message, {{"panic", util::describeException(std::current_exception())},
                             {"count", count},
                             {"stack", stack}});
}

}  // namespace tun2socks
