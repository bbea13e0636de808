/*
 * Passes each line to the installed sink, or to the info log when none is set, with one mutex
 * guarding the sink's replacement and its copying.
 */
#include "core/config/reconnect/route_log_sink.h"

#include <mutex>

#include "util/log.h"

namespace config::reconnect {

namespace {
std::mutex& sinkMutex() {
  // Never deleted, so logging can still lock it while statics are destroyed at exit.
  static std::mutex* mu = new std::mutex();
  return *mu;
}
RouteLogSink& sinkSlot() {
  static RouteLogSink* sink = new RouteLogSink();
  return *sink;
}
}  // namespace

RouteLogSink setRouteLogSink(RouteLogSink sink) {
  std::lock_guard lock(sinkMutex());
  std::swap(sinkSlot(), sink);
  return sink;
}

void appendRouteLog(std::string_view line) {
  RouteLogSink sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  // Called outside the lock: a sink may itself log.
  if (sink) {
    sink(line);
  } else {
    util::log::info(line);
  }
}

}  // namespace config::reconnect
