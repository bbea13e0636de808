/*
 * Ends a session by running the installed hooks in a fixed order, with the epoch advance and the
 * clearing of the reconnect state between them. Both entry points copy the hooks under the mutex
 * and run the copy, so a hook installed meanwhile counts from the next end. A hook that is missing
 * or throws yields a default value and the sequence goes on. The telemetry hook's result decides
 * whether a closing line is logged at the end.
 */
#include "core/config/reconnect/session_end.h"

#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/state_file.h"
#include "util/fault.h"

namespace config::reconnect {

namespace {

// One module's fault must not keep the later steps from running: the session still ends.
template <typename F, typename... Args>
auto runStep(std::string_view site, const F& step, Args&&... args) {
  using R = decltype(step(std::forward<Args>(args)...));
  // For the telemetry hook R() is false, so a missing or throwing hook also means no closing line.
  if (!step) return R();
  try {
    return step(std::forward<Args>(args)...);
  } catch (...) {
    util::FaultLogger::global().report(
        site, "recovered panic in session end",
        {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
    return R();
  }
}

}  // namespace

SessionEnd::SessionEnd(ConnectionEpoch& epoch, ReconnectStateStore& state, RouteLogSink log)
    : epoch_(epoch), state_(state), log_(std::move(log)) {}

void SessionEnd::updateHooks(const std::function<void(SessionEndHooks&)>& edit) {
  // The edit runs with the mutex held, so it must not call back into updateHooks, OnVPNClose or
  // OnClientAbandoned of this object: std::mutex is not recursive.
  std::lock_guard lock(mu_);
  edit(hooks_);
}

SessionEndHooks SessionEnd::hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void SessionEnd::line(std::string_view text) {
  if (log_) {
    log_(text);
  } else {
    appendRouteLog(text);
  }
}

void SessionEnd::OnVPNClose() {
  auto h = hooks();  // steps run without the lock: they take their modules' own locks
  runStep("session end: gated log", h.endGatedLog);
  bool hadTelemetry = runStep("session end: telemetry", h.endTelemetrySession, "close");
  // The advance must precede the clear. publishVerdict compares its epoch under the store's mutex,
  // so after this line a late verdict for the old session is refused; in the reverse order it
  // could write the state file again just after the removal.
  epoch_.advance();
  runStep("session end: failure budget", h.resetFailureBudget);
  state_.clearReconnectState();
  runStep("session end: prefetch hash", h.forgetPrefetchHash);
  runStep("session end: live transports", h.emptyLiveTransports);
  runStep("session end: selectors", h.closeLegSelectors, "vpn closed");
  runStep("session end: engine box", h.closeAbandonedEngineBox);
  runStep("session end: engine reuse", h.clearEngineReuse);
  runStep("session end: memory guard", h.stopMemoryGuard);
  runStep("session end: core switch", h.dropCoreSwitch);
  runStep("session end: mirror memory", h.resetMirrorMemory);
  if (hadTelemetry) line("[tunnel] session closed (disconnect)");
}

void SessionEnd::OnClientAbandoned() {
  auto h = hooks();
  runStep("session end: gated log", h.endGatedLog);
  bool hadTelemetry = runStep("session end: telemetry", h.endTelemetrySession, "abandoned");
  epoch_.advance();
  runStep("session end: failure budget", h.resetFailureBudget);
  state_.clearReconnectState();
  // The prefetch hash is kept: nothing was fetched for a start that failed.
  runStep("session end: selectors", h.closeLegSelectors, "client abandoned");
  runStep("session end: engine box", h.closeAbandonedEngineBox);
  runStep("session end: engine reuse", h.clearEngineReuse);
  runStep("session end: live transports", h.emptyLiveTransports);
  runStep("session end: memory guard", h.stopMemoryGuard);
  runStep("session end: core switch", h.dropCoreSwitch);
  runStep("session end: mirror memory", h.resetMirrorMemory);
  if (hadTelemetry) line("[tunnel] session closed (the start failed: the core was abandoned)");
}

SessionEnd& sessionEnd() {
  static SessionEnd* end = new SessionEnd(connectionEpoch(), reconnectState());
  return *end;
}

void OnVPNClose() {
  sessionEnd().OnVPNClose();
}
void OnClientAbandoned() {
  sessionEnd().OnClientAbandoned();
}

}  // namespace config::reconnect
