#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

util::Result<std::vector<std::string>> localIPv4Addresses(const std::string& excludeIfname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return util::fail(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<std::string> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if (a->ifa_name && excludeIfname == a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

NetworkPath defaultPathFromRouteTable(const std::string& text, const std::string& excludeIfname) {
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  NetworkPath path;
  path.status = NetworkPath::Status::kUnsatisfied;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
    constexpr unsigned long kRouteUp = 0x1;
    if (dest == "00000000" && mask == "00000000" && (fl & kRouteUp) && iface != excludeIfname) {
      path.status = NetworkPath::Status::kSatisfied;
      path.interfaceName = iface;
      // The gateway is written as the 32-bit value in the kernel's (little-endian) order.
      const unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
      if (gw != 0) {
        in_addr a{static_cast<in_addr_t>(gw)};
        char buf[INET_ADDRSTRLEN];
        if (::inet_ntop(AF_INET, &a, buf, sizeof buf)) path.gateway = buf;
      }
      break;
    }
  }
  return path;
}

NetworkPath currentDefaultPath(const std::string& excludeIfname) {
  // The calling thread's namespace, which may differ from the process's first thread's.
  std::ifstream f("/proc/thread-self/net/route");
  if (!f) f.open("/proc/net/route");
  if (!f) return NetworkPath{};
  std::stringstream s;
  s << f.rdbuf();
  auto path = defaultPathFromRouteTable(s.str(), excludeIfname);
  if (path.status == NetworkPath::Status::kSatisfied) {
    path.interfaceIndex = static_cast<int>(::if_nametoindex(path.interfaceName.c_str()));
    path.addresses = interfaceIPv4Addresses(path.interfaceName);
  }
  return path;
}

std::vector<std::string> interfaceIPv4Addresses(const std::string& ifname) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (ifname != a->ifa_name) continue;
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace platform
