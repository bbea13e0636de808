#include "core/config/xray/xhttp_watchdog.h"

#include "core/config/xray/err_tracker.h"
#include "core/config/xray/stream_conn.h"
#include "util/duration_text.h"
#include "util/fault.h"

namespace config::xray {

void xhttpWatchdogFired(xrayConnHost& host, const std::shared_ptr<engines::xray::Instance>& inst,
                        const std::string& leg, util::TimePoint startedAt, util::TimePoint now) {
  auto view = host.view();
  if (!inst || view.inst != inst || !view.sel || leg.empty()) return;
  const auto waited = std::chrono::round<std::chrono::seconds>(now - startedAt);
  view.sel->onSuspect(leg, "watchdog",
                      "a request on an established XHTTP connection heard nothing from the node "
                      "for " +
                          util::formatDurationText(waited) +
                          " \u2014 its watchdog closed the pooled connection",
                      startedAt);
}

void xrayXHTTPWatchdogHook(const util::Context& ctx, util::TimePoint startedAt) {
  try {
    const auto* v = ctx.value(kXrayLegTrackerKey);
    if (v == nullptr) return;
    const auto* tracker = std::any_cast<std::shared_ptr<xrayErrTracker>>(v);
    if (tracker == nullptr || !*tracker) return;
    const auto& t = **tracker;
    if (t.leg().empty() || !t.host()) return;
    xhttpWatchdogFired(*t.host(), t.instance(), t.leg(), startedAt, t.host()->clock().now());
  } catch (...) {
    util::FaultLogger::global().report(
        "xray.xhttp", "xhttp watchdog hook",
        {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
  }
}

}  // namespace config::xray
