// Session end: what runs when the VPN closes or a start fails. The steps belong to many modules
// (logs, telemetry, the supervisor, selectors, engines, the memory guard, the core switch, the
// mirror memory); each installs its step here, and this module runs them in the fixed order with
// its own steps (the epoch advance and the state clear) in between. A step nobody installed is
// skipped.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "core/config/reconnect/route_log_sink.h"

namespace config::reconnect {

class ConnectionEpoch;
class ReconnectStateStore;

struct SessionEndHooks {
  std::function<void()> endGatedLog;
  // Ends the telemetry session with `reason`; true when one existed.
  std::function<bool(std::string_view reason)> endTelemetrySession;
  std::function<void()> resetFailureBudget;
  std::function<void()> forgetPrefetchHash;
  std::function<void()> emptyLiveTransports;
  std::function<void(std::string_view reason)> closeLegSelectors;
  std::function<void()> closeAbandonedEngineBox;
  std::function<void()> clearEngineReuse;
  std::function<void()> stopMemoryGuard;
  std::function<void()> dropCoreSwitch;
  std::function<void()> resetMirrorMemory;
};

class SessionEnd {
 public:
  // `log` receives the closing route-log line; empty means the route log.
  SessionEnd(ConnectionEpoch& epoch, ReconnectStateStore& state, RouteLogSink log = {});

  // Lets a module install or replace its step(s) under the hooks' lock.
  void updateHooks(const std::function<void(SessionEndHooks&)>& edit);

  void OnVPNClose();
  void OnClientAbandoned();

 private:
  SessionEndHooks hooks() const;
  void line(std::string_view text);

  ConnectionEpoch& epoch_;
  ReconnectStateStore& state_;
  RouteLogSink log_;
  mutable std::mutex mu_;
  SessionEndHooks hooks_;
};

SessionEnd& sessionEnd();
void OnVPNClose();
void OnClientAbandoned();

}  // namespace config::reconnect
