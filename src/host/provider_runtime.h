// Where the provider's network-change reaction and redial ladder run: the main queue (serial:
// every ladder step, every decision and write of the UDP flag), two queues for blocking work (the
// reaction's UDP measurement, the ladder's probes), the clock whose timers bring delayed steps
// back to a queue, and the path log told what was decided.
#pragma once

#include <functional>
#include <memory>

#include "host/path_log.h"
#include "util/clock.h"

namespace host {

struct ProviderRuntime {
  using Queue = std::function<void(std::function<void()>)>;
  Queue main;
  Queue background;  // default priority
  Queue utility;     // utility priority
  std::shared_ptr<util::Clock> clock;
  std::shared_ptr<QuillNePathLog> pathLog;

  // `fn` on `queue` once `after` has passed.
  void later(const Queue& queue, util::Duration after, std::function<void()> fn) const {
    clock->schedule(after, [queue, fn = std::move(fn)] { queue(fn); });
  }
  double wallSeconds() const { return static_cast<double>(clock->wallNowNs()) / 1e9; }

  // Queues of their own threads, the process's clock and the shared path log.
  static ProviderRuntime real();
  // At exit, before the core's pool stops: the work queued on the real queues is done.
  static void finishReal();
};

}  // namespace host
