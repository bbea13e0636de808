#include "host/host_bridge.h"

#include "host/host_log.h"
#include "host/split_session.h"
#include "host/subnet.h"

namespace host {

HostBridge::HostBridge(std::shared_ptr<CoreApi> core, HostEnvironment env)
    : core_(std::move(core)), env_(std::move(env)) {}

void HostBridge::invokeLogged(std::string_view method, std::string_view input) {
  auto r = core_->invokeMethod(method, input);
  if (r.Error) {
    logWarn("[connect] core method " + std::string(method) + " failed: " + r.Error->Error());
  }
}

std::string HostBridge::splitMode() const {
  if (!env_.sharedDefaults) return "off";
  return env_.sharedDefaults->string("splitTunnel.mode").value_or("off");
}

std::string HostBridge::chooseTunnelAddress() {
  std::vector<std::string> local;
  auto listed = env_.localIPv4Addresses ? env_.localIPv4Addresses()
                                        : util::Result<std::vector<std::string>>(local);
  if (listed) {
    local = std::move(*listed);
  } else {
    logError("Failed to retrieve network interface addresses");
  }
  std::vector<std::string> remaining;
  for (const auto& [key, address] : kTunnelAddressKeys) {
    bool clash = false;
    for (const auto& a : local) {
      if (a.rfind(key, 0) == 0) clash = true;
    }
    if (!clash) remaining.push_back(address);
  }
  if (remaining.empty()) {
    for (const auto& [key, address] : kTunnelAddressKeys) remaining.push_back(address);
  }
  std::size_t i = env_.randomIndex ? env_.randomIndex(remaining.size()) : 0;
  return remaining[i % remaining.size()];
}

std::vector<platform::IPv4Route> HostBridge::getExcludedIpv4Routes() {
  std::vector<platform::IPv4Route> routes;
  for (const char* cidr : kAlwaysExcludedRoutes) {
    if (auto s = Subnet::parse(cidr)) routes.push_back({s->address, s->mask});
  }

  const std::string mode = splitMode();
  std::vector<std::string> entries;
  if (env_.sharedDefaults) {
    auto& d = *env_.sharedDefaults;
    auto list = [&](const char* key) { return d.stringArray(key).value_or(std::vector<std::string>{}); };
    if (mode == "server") {
      entries = list("splitTunnel.serverIps");
    } else if (mode == "manual") {
      entries = list("splitTunnel.userIps");
      if (d.boolean("splitTunnel.combineServer").value_or(false)) {
        auto server = list("splitTunnel.serverIps");
        entries.insert(entries.end(), server.begin(), server.end());
      }
    }
  }
  for (const auto& e : entries) {
    auto s = Subnet::parse(e.find('/') == std::string::npos ? e + "/32" : e);
    if (s) routes.push_back({s->address, s->mask});
  }

  std::vector<std::string> bypass;
  if (mode != "off") {
    bypass.assign(std::begin(kAlwaysExcludedRoutes), std::end(kAlwaysExcludedRoutes));
    bypass.insert(bypass.end(), entries.begin(), entries.end());
  }
  auto session = StSession::shared().read();
  std::size_t sent = 0;
  if (session.known && session.armed && mode != "off") {
    std::string joined;
    for (const auto& b : bypass) joined += (joined.empty() ? "" : ",") + b;
    invokeLogged("SetSplitTunnelBypass", joined);
    sent = bypass.size();
  } else {
    invokeLogged("SetSplitTunnelBypass", "");
  }
  std::string line = "[split-incore] mode=" + mode + ", " + std::to_string(sent) +
                     " bypass entries in the core" + stStateSuffix(session);
  if (StLogMemo::shared().changed(line)) logInfo(line);
  return routes;
}

platform::PacketTunnelNetworkSettings HostBridge::getTunnelNetworkSettings() {
  platform::PacketTunnelNetworkSettings s;
  s.tunnelRemoteAddress = "::";
  platform::IPv4Settings v4;
  v4.addresses = {chooseTunnelAddress()};
  v4.subnetMasks = {"255.255.255.0"};
  v4.includedRoutes = {platform::IPv4Route::defaultRoute()};
  v4.excludedRoutes = getExcludedIpv4Routes();
  s.ipv4Settings = std::move(v4);
  platform::DNSSettings dns;
  dns.servers.assign(std::begin(kTunnelDnsServers), std::end(kTunnelDnsServers));
  s.dnsSettings = std::move(dns);
  platform::IPv6Settings v6;
  v6.addresses = {"fd00::1"};
  v6.networkPrefixLengths = {128};
  v6.includedRoutes = {platform::IPv6Route::defaultRoute()};
  s.ipv6Settings = std::move(v6);
  return s;
}

vorlane::NewClientResult HostBridge::newClient(const std::string& tunnelId,
                                               const std::string& transportConfig) {
  std::string dataDir;
  if (env_.applicationSupportDir) {
    auto dir = env_.applicationSupportDir();
    if (dir) {
      dataDir = *dir;
    } else {
      logWarn("Error finding Application Support directory: " + dir.error().text());
    }
  }
  if (env_.engineLogDir) {
    if (auto logDir = env_.engineLogDir()) invokeLogged("SetSingboxLogDir", *logDir);
  }
  if (!env_.appGroupContainer.empty()) {
    invokeLogged("SetReconnectPolicyPath", env_.appGroupContainer + "/reconnectPolicy.json");
  }
  if (env_.sharedDefaults) {
    if (auto policy = env_.sharedDefaults->string("reconnectPolicy")) {
      invokeLogged("SetReconnectPolicy", *policy);
    }
  }
  auto result = core_->newClient(dataDir, tunnelId, transportConfig);
  if (result.Error) logInfo("Failed to construct client: " + result.Error->Error() + ".");
  return result;
}

void HostBridge::stBeginSession(bool includeAllNetworks) {
  (void)splitMode();
  StSession::shared().begin(includeAllNetworks);
  StLogMemo::shared().clear();
  logInfo(std::string("[split-incore] session start: includeAllNetworks=") +
          (includeAllNetworks ? "1" : "0") + " inCoreBuild=0" +
          stStateSuffix(StSession::shared().read()));
}

bool HostBridge::stSessionConfigArrived() {
  (void)splitMode();
  return StSession::shared().configArrived();
}

}  // namespace host
