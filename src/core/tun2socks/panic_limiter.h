// Rate limit for logging contained faults: the first three always, then at most one per 5 s, so a
// fault that repeats per packet cannot flood the log.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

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

}  // namespace tun2socks
