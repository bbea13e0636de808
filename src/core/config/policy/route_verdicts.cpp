#include "core/config/policy/route_verdicts.h"

#include <mutex>

#include "core/config/policy/traffic_policy.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/route_log_sink.h"
#include "util/fault.h"
#include "util/log.h"

namespace config::policy {

namespace {
struct State {
  std::mutex mu;
  std::optional<udpRouteVerdict> latest;
  std::uint64_t sinkEpoch = 0;
  UDPRouteSink sink;
  std::uint64_t seq = 0;  // of the latest verdict; an older one is not delivered after it
  std::mutex switchMu;
  CoreSwitchReader switchReader;
};
State& st() {
  static State s;
  return s;
}
}  // namespace

void setCoreSwitchReader(CoreSwitchReader reader) {
  std::lock_guard lock(st().switchMu);
  st().switchReader = std::move(reader);
}

namespace {
// Sinks run after the module's lock is released: a sink may start work (the tunnel re-probes UDP)
// or call back in, and neither may happen under it.
void deliver(const UDPRouteSink& sink, const std::string& reason) {
  try {
    sink(reason);
  } catch (...) {
    util::log::error("recovered panic in the UDP route sink",
                     {{"panic", util::describeException(std::current_exception())}});
  }
}
}  // namespace

void SetUDPRouteSink(UDPRouteSink sink) {
  UDPRouteSink now;
  std::string reason;
  {
    std::lock_guard lock(st().mu);
    if (!sink) {
      st().sink = nullptr;
      st().sinkEpoch = 0;
      return;
    }
    st().sink = std::move(sink);
    st().sinkEpoch = config::reconnect::connectionEpoch().current();
    if (st().latest && st().latest->epoch == st().sinkEpoch) {
      now = st().sink;
      reason = st().latest->reason;
    }
  }
  if (now) deliver(now, reason);
}

void noteUDPRouteChanged(std::uint64_t epoch, const void* transport, const udpRouteReader* own) {
  if (transport == nullptr) return;
  CoreSwitchReader reader;
  {
    std::lock_guard lock(st().switchMu);
    reader = st().switchReader;
  }
  if (!reader) return;
  std::optional<SwitchView> view;
  try {
    view = reader();
  } catch (...) {
    // Nothing can vouch for this change: dropped like a stale one.
    view.reset();
  }
  if (!view || view->epoch != epoch || epoch != config::reconnect::connectionEpoch().current() ||
      view->transport != transport) {
    util::log::debug("UDP route verdict of a stale route dropped", {{"epoch", epoch}});
    return;
  }
  std::string reason;
  try {
    reason = KnownUDPUnsupported(view->listener);
    if (reason.empty() && own != nullptr) reason = own->udpNeverCarried();
  } catch (...) {
    reason.clear();
  }
  UDPRouteSink sink;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(st().mu);
    st().latest = udpRouteVerdict{epoch, reason};
    seq = ++st().seq;
    if (!st().sink || st().sinkEpoch != epoch) return;
    sink = st().sink;
  }
  if (!reason.empty()) {
    config::reconnect::appendRouteLog(
        "[reconnect] the route now installed carries no UDP (" + reason +
        ") - asking the tunnel to move new UDP flows to its DNS-over-TCP fallback");
  }
  {
    std::lock_guard lock(st().mu);
    if (seq != st().seq) return;  // a newer verdict delivers itself
  }
  deliver(sink, reason);
}

std::optional<udpRouteVerdict> latestUDPRouteVerdict() {
  std::lock_guard lock(st().mu);
  return st().latest;
}

}  // namespace config::policy
