// HostBridge: what the provider asks of the host side for its start and stop steps — fresh
// network settings with the tunnel-address choice and the excluded routes, a new client of the
// core with the folders and policy handed over first, and the split-tunnel session.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/core_api.h"
#include "platform/defaults.h"
#include "platform/network_settings.h"
#include "util/result.h"

namespace host {

// Where the bridge finds the host's folders, settings and interfaces. Each lookup may fail; the
// bridge then does what the OS host does when that lookup fails.
struct HostEnvironment {
  // The app group's shared defaults; null when they cannot be opened.
  std::shared_ptr<platform::UserDefaults> sharedDefaults;
  // The extension's own defaults (the last disconnect error).
  std::shared_ptr<platform::UserDefaults> ownDefaults;
  // The process's application-support folder, created when missing.
  std::function<util::Result<std::string>()> applicationSupportDir;
  // The console user's engine log folder; nothing when it cannot be found.
  std::function<std::optional<std::string>()> engineLogDir;
  // The app group's container folder; empty when there is none.
  std::string appGroupContainer;
  // IPv4 addresses of the local interfaces other than the tunnel's own.
  std::function<util::Result<std::vector<std::string>>()> localIPv4Addresses;
  // A uniformly random index below n (n > 0).
  std::function<std::size_t(std::size_t)> randomIndex;
};

inline constexpr const char* kTunnelAddressKeys[4][2] = {
    {"10", "10.111.222.0"},
    {"172", "172.16.9.1"},
    {"192", "192.168.20.1"},
    {"169", "169.254.19.0"},
};
inline constexpr const char* kAlwaysExcludedRoutes[15] = {
    "10.0.0.0/8",      "100.64.0.0/10",   "169.254.0.0/16",  "172.16.0.0/12",  "192.0.0.0/24",
    "192.0.2.0/24",    "192.31.196.0/24", "192.52.193.0/24", "192.88.99.0/24", "192.168.0.0/16",
    "192.175.48.0/24", "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4",
};
inline constexpr const char* kTunnelDnsServers[4] = {"1.1.1.1", "9.9.9.9", "208.67.222.222",
                                                     "208.67.220.220"};

class HostBridge {
 public:
  HostBridge(std::shared_ptr<CoreApi> core, HostEnvironment env);

  platform::PacketTunnelNetworkSettings getTunnelNetworkSettings();
  std::string chooseTunnelAddress();
  std::vector<platform::IPv4Route> getExcludedIpv4Routes();
  vorlane::NewClientResult newClient(const std::string& tunnelId,
                                     const std::string& transportConfig);

  void stBeginSession(bool includeAllNetworks);
  bool stSessionConfigArrived();

  CoreApi& core() { return *core_; }
  // Logged and ignored on failure: a method the core does not offer yet must not stop the caller.
  void invokeLogged(std::string_view method, std::string_view input);
  const HostEnvironment& env() const { return env_; }

 private:
  std::string splitMode() const;

  std::shared_ptr<CoreApi> core_;
  HostEnvironment env_;
};

}  // namespace host
