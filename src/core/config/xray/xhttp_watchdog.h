// The XHTTP first-response watchdog's report: the engine closes a pooled XHTTP connection whose
// request heard nothing back in time, and tells the transport, which books it as evidence against
// the stream's leg with the selector of the live instance.
#pragma once

#include <memory>
#include <string>

#include "core/config/xray/conn_host.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::xray {

// The engine's hook, with the request's context (which carries the stream's tracker) and the time
// the request started. Never throws: a fault inside is logged under "xhttp watchdog hook".
void xrayXHTTPWatchdogHook(const util::Context& ctx, util::TimePoint startedAt);

// Books the watchdog's evidence against `leg`, only for the live instance of `host` and only when
// a selector is attached.
void xhttpWatchdogFired(xrayConnHost& host, const std::shared_ptr<engines::xray::Instance>& inst,
                        const std::string& leg, util::TimePoint startedAt, util::TimePoint now);

}  // namespace config::xray
