#include "core/vorlane/method_table.h"

#include "core/vorlane/fetch_resource.h"
#include "core/vorlane/parse_tunnel_config.h"
#include "core/vorlane/service_storage.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>

#include "core/config/reconnect/liveness.h"
#include "core/config/reconnect/methods.h"
#include "core/config/reconnect/state_folder.h"
#include "core/config/singbox/reuse.h"
#include "core/connectivity/deferred_verdict.h"
#include "core/connectivity/sources.h"
#include "util/fault.h"
#include "util/log.h"
#include "util/runtime.h"

namespace vorlane {

void MethodTable::add(std::string name, MethodHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
}

bool MethodTable::has(std::string_view name) const {
  return handlers_.contains(name);
}

InvokeMethodResult MethodTable::dispatch(std::string_view method, std::string_view input) const {
  auto it = handlers_.find(method);
  if (it == handlers_.end()) {
    return {"", platerrors::NewPlatformError(platerrors::InternalError,
                                             "unsupported method: " + std::string(method))};
  }
  try {
    return it->second(input);
  } catch (...) {
    auto what = util::describeException(std::current_exception());
    auto stack = util::currentStack();
    util::log::error("recovered panic in InvokeMethod", {{"method", method}, {"panic", what}});
    return {"", platerrors::NewPlatformError(
                    platerrors::InternalError,
                    "panic in " + std::string(method) + ": " + what + "\n" + stack)};
  }
}

const MethodTable& MethodTable::standard() {
  static const MethodTable table = [] {
    MethodTable t;
    t.add(std::string(MethodEstablishVPN), [](std::string_view) { return unsupportedResult(); });
    t.add(std::string(MethodSetVPNStateChangeListener),
          [](std::string_view) { return unsupportedResult(); });
    t.add(std::string(MethodParseTunnelConfig), ParseTunnelConfig);
    t.add(std::string(MethodFetchResource), FetchResource);
    t.add("CancelFetchResource", CancelFetchResource);
    t.add(std::string(MethodEraseServiceStorage), [](std::string_view id) {
      auto r = EraseServiceStorage(id);
      return InvokeMethodResult{"", r ? nullptr : platerrors::ToPlatformError(r.error())};
    });
    t.add(std::string(MethodCloseVPN), config::reconnect::invokeCloseVPN);
    t.add("OnClientAbandoned", config::reconnect::invokeOnClientAbandoned);
    t.add("SetReconnectPolicy", config::reconnect::invokeSetReconnectPolicy);
    t.add("SetReconnectPolicyPath", config::reconnect::invokeSetReconnectPolicyPath);
    t.add("GetReconnectState", config::reconnect::invokeGetReconnectState);
    t.add("SetSingboxLogDir", [](std::string_view input) {
      // The engine log folder, which is also the core's state folder.
      std::string dir(input);
      auto first = dir.find_first_not_of(" \t\r\n");
      auto last = dir.find_last_not_of(" \t\r\n");
      config::reconnect::setEngineLogDir(
          first == std::string::npos ? "" : dir.substr(first, last - first + 1));
      return InvokeMethodResult{"", nullptr};
    });
    // Called by the host at every start and stop. The in-core bypass set and the tunnel-exit
    // records are not part of this core yet: accepted and left without effect until they are.
    t.add("SetSplitTunnelBypass", [](std::string_view) { return InvokeMethodResult{"", nullptr}; });
    t.add("NoteTunnelStop", [](std::string_view) { return InvokeMethodResult{"", nullptr}; });
    t.add("DeferredUDPVerdict", [](std::string_view) {
      return InvokeMethodResult{connectivity::DeferredUDPVerdictState(), nullptr};
    });
    // The host's redial ladder verifies a rebuilt tunnel with one liveness probe through the
    // live transport ("-1": none) and empties the reuse store, whose parked instance was built
    // for the old network. Called on the host's utility queue, which may wait for the answer.
    t.add("TunnelLivenessProbe", [](std::string_view) {
      auto& rt = util::Runtime::global();
      auto probing = config::reconnect::ProbeLiveTunnel(rt.clock());
      auto done = boost::asio::co_spawn(rt.executor(), std::move(probing), boost::asio::use_future);
      if (done.wait_for(config::reconnect::kLivenessProbeTimeout + std::chrono::seconds(2)) !=
          std::future_status::ready) {
        return InvokeMethodResult{"0", nullptr};
      }
      std::optional<bool> alive;
      try {
        alive = done.get();
      } catch (...) {
        return InvokeMethodResult{"0", nullptr};
      }
      if (!alive) return InvokeMethodResult{"-1", nullptr};
      return InvokeMethodResult{*alive ? "1" : "0", nullptr};
    });
    t.add("ClearSingboxReuse", [](std::string_view) {
      config::singbox::ClearSingboxReuse();
      return InvokeMethodResult{"", nullptr};
    });
    t.add("SetDevicePathDenied", [](std::string_view input) {
      connectivity::SetDevicePathDenied(input);
      return InvokeMethodResult{"", nullptr};
    });
    return t;
  }();
  return table;
}

}  // namespace vorlane
