/*
 * Takes snapshots of the interfaces that are up and reports a fresh one whenever the netlink watch
 * fires. The notices' content is ignored, since each report reads the whole state again. The first
 * report comes after the watch has started, so a change between the two is not lost. The returned
 * monitor owns the watch and stops it on cancel().
 */
#include "platform/interface_watch.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>

#include "platform/interfaces.h"
#include "platform/netlink_watch.h"

namespace platform {

namespace {

bool exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// The order of the tests matters: Wi-Fi devices also show the Ethernet type in sysfs, so they must
// be recognised before the ARPHRD_ETHER test would call them wired.
std::string kindOf(const std::string& name, unsigned flags) {
  if (flags & IFF_LOOPBACK) return "loopback";
  const std::string sys = "/sys/class/net/" + name;
  if (exists(sys + "/wireless") || exists(sys + "/phy80211")) return "wifi";
  if (name.rfind("wwan", 0) == 0 || name.rfind("ww", 0) == 0) return "cellular";
  std::ifstream type(sys + "/type");
  int arp = 0;
  // Ethernet-framed links (real NICs, veth, bridges) are the wired ones.
  if (type >> arp && arp == ARPHRD_ETHER) return "wired";
  return "other";
}

class Monitor final : public InterfacesMonitor {
 public:
  std::unique_ptr<NetlinkWatch> watch;
  void cancel() override {
    if (watch) watch->stop();
  }
};

}  // namespace

InterfacesPath currentInterfacesPath(const std::string& excludeIfname) {
  InterfacesPath p;
  // The excluded interface affects only the status; it can still appear in the list below.
  p.status = currentDefaultPath(excludeIfname).status == NetworkPath::Status::kSatisfied ? 1 : 2;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return p;
  std::set<std::string> seen;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || !(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING)) continue;
    // getifaddrs() gives an entry per address, so an interface with an IPv4 and an IPv6 address
    // comes up repeatedly; the first entry is kept.
    if (!seen.insert(a->ifa_name).second) continue;
    p.interfaces.push_back({a->ifa_name, kindOf(a->ifa_name, a->ifa_flags)});
  }
  ::freeifaddrs(list);
  return p;
}

std::unique_ptr<InterfacesMonitor> startInterfaceWatch(
    const std::string& excludeIfname, std::function<void(const InterfacesPath&)> onUpdate) {
  auto m = std::make_unique<Monitor>();
  auto report = [excludeIfname, onUpdate] { onUpdate(currentInterfacesPath(excludeIfname)); };
  auto watch = NetlinkWatch::start([report](const std::vector<NetlinkNotice>&) { report(); },
                                   nullptr, std::chrono::seconds(60));
  if (!watch) return nullptr;
  m->watch = std::move(*watch);
  report();
  return m;
}

}  // namespace platform
