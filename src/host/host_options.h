// Command-line options shared by `run` and `cleanup`: where the tunnel's routes, rules and DNS
// live, and the run's folders.
#pragma once

#include <string>
#include <vector>

#include "platform/route_manager.h"

namespace CLI {
class App;
}

namespace host {

struct RunOptions {
  std::string profile;
  platform::HostRoutingOptions routing;
  std::string dnsMode = "auto";
  std::string dataDir = "/var/lib/vpnextension";
  std::string engineLogDirOverride;
  std::string appGroupDirOverride;
  std::string logDirOverride;
  // The connectivity check's endpoints (public services unless set).
  std::vector<std::string> probeURLs;
  std::string bulkURL;  // the leg selector's bulk download; empty: the service host's
  std::string probeResolver;  // "IP:PORT"
  std::string controlSocketOverride;
  std::string controlGroup;  // a group whose members may send app messages too
  std::string bypassDns;     // "ADDR[,ADDR]": the core's own names go to these servers
  bool noOffload = false;
  unsigned threads = 0;

  std::string controlSocket() const {
    return controlSocketOverride.empty() ? routing.stateDir + "/control.sock"
                                         : controlSocketOverride;
  }

  std::string engineLogDir() const {
    return engineLogDirOverride.empty() ? dataDir + "/singbox-logs" : engineLogDirOverride;
  }
  std::string logDir() const { return logDirOverride.empty() ? dataDir + "/logs" : logDirOverride; }
  std::string appGroupDir() const {
    return appGroupDirOverride.empty() ? dataDir + "/group" : appGroupDirOverride;
  }
};

// --ifname, --mark, --table, --rule-priority, --dns, --resolv-conf, --state-dir.
void addRoutingOptions(CLI::App& cmd, RunOptions& o);

}  // namespace host
