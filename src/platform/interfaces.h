// What the host reads about this machine's own interfaces: the local IPv4 addresses and the
// default network path. Both look at the calling thread's network namespace.
#pragma once

#include <string>
#include <vector>

#include "platform/provider.h"
#include "util/result.h"

namespace platform {

// Dotted quads of every IPv4 address on the interfaces, except those of `excludeIfname` (the
// tunnel's own, which must not steer the choice of its own address).
util::Result<std::vector<std::string>> localIPv4Addresses(const std::string& excludeIfname);

// The IPv4 addresses of one interface, as dotted quads.
std::vector<std::string> interfaceIPv4Addresses(const std::string& ifname);

// The path of the main table's IPv4 default route; `excludeIfname` does not count as one.
NetworkPath currentDefaultPath(const std::string& excludeIfname);
// The same from the text of /proc/net/route.
NetworkPath defaultPathFromRouteTable(const std::string& procNetRoute,
                                      const std::string& excludeIfname);

}  // namespace platform
