// App messages to the running provider: a new split-tunnel configuration (routes re-applied), a
// new reconnect policy (written where the core's supervisor re-reads it), the last disconnect
// error, and a request to re-apply the tunnel settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/config/reconnect/state_folder.h"
#include "host/host_log.h"
#include "host/packet_tunnel_provider.h"
#include "host/split_session.h"
#include "host/split_store.h"
#include "host/vorlane_error.h"

namespace host {

namespace {

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

void PacketTunnelProvider::reapplySettings(const std::string& failureLine) {
  startRouting(bridge_->getTunnelNetworkSettings(), [failureLine](platform::SystemErrorRef e) {
    if (e) logError(failureLine + e->localizedDescription());
  });
}

void PacketTunnelProvider::handleAppMessage(
    std::string message, std::function<void(std::optional<std::string>)> completionHandler) {
  nlohmann::json doc = nlohmann::json::parse(message, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    if (doc.contains("splitTunnel")) {
      try {
        bool firstArrival = !StSession::shared().read().known;
        bool changed = bridge_->env().sharedDefaults &&
                       fkPersistSplitTunnel(*bridge_->env().sharedDefaults, doc["splitTunnel"]);
        bridge_->stSessionConfigArrived();
        if (changed || firstArrival) {
          logInfo(std::string("IPC: setSplitTunnel (") +
                  (changed ? "changed" : "first of this session") + ") -> reapply routes");
          reapplySettings("split-tunnel reapply failed: ");
        }
      } catch (const std::exception&) {
        // A split list of the wrong shape: the message gets no further handling.
      }
      return completionHandler(std::nullopt);
    }
    if (doc.contains("reconnectPolicy")) {
      const auto& v = doc["reconnectPolicy"];
      std::optional<std::string> text;
      if (v.is_string()) text = v.get<std::string>();
      if (v.is_object()) text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      const auto& container = bridge_->env().appGroupContainer;
      if (text && !container.empty()) {
        const std::string path = container + "/reconnectPolicy.json";
        if (readFile(path) != text) {
          // Through a temporary file and a rename: the supervisor never reads half a policy.
          auto written = config::reconnect::writeStateFileNoFollow(path, *text, 0600);
          if (written) {
            logInfo(
                "IPC: reconnectPolicy changed -> reconnectPolicy.json (NE supervisor re-reads "
                "live)");
          } else {
            logError("IPC: cannot write reconnectPolicy.json: " + written.error().text());
          }
        }
      }
      return completionHandler(std::nullopt);
    }
  }
  if (message == "fetchLastDisconnectDetailedJsonError") {
    if (!bridge_->env().ownDefaults) return completionHandler(std::nullopt);
    return completionHandler(loadLastErrorToIPCResponse(*bridge_->env().ownDefaults));
  }
  if (message == kFetchTunnelStatusMessage) {
    // A Linux addition for `VpnExtension status`; the transport's server stays redacted.
    return completionHandler(
        tunnelStatus().toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (message == "reapplyTunnelSettings") {
    logInfo("IPC: reapplyTunnelSettings");
    reapplySettings("reapplyTunnelSettings failed: ");
    return completionHandler(std::nullopt);
  }
  logWarn("Invalid Extension IPC call: " + message);
  completionHandler(std::nullopt);
}

}  // namespace host
