// The tunnel's network settings as the provider hands them to the platform: interface
// addresses, routes into and around the tunnel, DNS and MTU. Plain values, built fresh by the host
// on every use; the platform applies them to the TUN and the routing tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// An IPv4 destination with a dotted-quad mask; 0.0.0.0/0.0.0.0 is the default route.
struct IPv4Route {
  std::string destinationAddress;
  std::string destinationSubnetMask;
  static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
  bool operator==(const IPv4Route&) const = default;
};

struct IPv4Settings {
  // Parallel lists: addresses[i] with subnetMasks[i].
  std::vector<std::string> addresses;
  std::vector<std::string> subnetMasks;
  std::vector<IPv4Route> includedRoutes;
  std::vector<IPv4Route> excludedRoutes;
};

struct IPv6Route {
  std::string destinationAddress;
  int networkPrefixLength = 0;
  static IPv6Route defaultRoute() { return {"::", 0}; }
  bool operator==(const IPv6Route&) const = default;
};

struct IPv6Settings {
  std::vector<std::string> addresses;
  std::vector<int> networkPrefixLengths;
  std::vector<IPv6Route> includedRoutes;
  std::vector<IPv6Route> excludedRoutes;
};

struct DNSSettings {
  std::vector<std::string> servers;
  // Empty: every query goes to `servers`.
  std::vector<std::string> matchDomains;
};

struct PacketTunnelNetworkSettings {
  std::string tunnelRemoteAddress;
  std::optional<IPv4Settings> ipv4Settings;
  std::optional<IPv6Settings> ipv6Settings;
  std::optional<DNSSettings> dnsSettings;
  std::optional<int> mtu;  // none: the platform default (1500)
};

}  // namespace platform
