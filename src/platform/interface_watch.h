// The interfaces as a path monitor over all of them sees them (NWPathMonitor's role): whether a
// default route leads out, and the interfaces that are up with their kinds. The watch reports
// the current state at once and again after every rtnetlink change.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct InterfacesPath {
  struct Interface {
    std::string name;
    std::string kind;  // "wifi", "cellular", "wired", "loopback" or "other"
  };
  int status = 0;  // 1 satisfied, 2 unsatisfied, 3 requires connection, 0 other
  std::vector<Interface> interfaces;
  bool expensive = false;
  bool constrained = false;
};

// A running watch; cancel() stops its updates (none runs after it returns).
class InterfacesMonitor {
 public:
  virtual ~InterfacesMonitor() = default;
  virtual void cancel() = 0;
};

// The interfaces now; `excludeIfname` (the tunnel) counts as no way out.
InterfacesPath currentInterfacesPath(const std::string& excludeIfname);

// Null when rtnetlink cannot be watched (the caller then has no own monitor).
std::unique_ptr<InterfacesMonitor> startInterfaceWatch(
    const std::string& excludeIfname, std::function<void(const InterfacesPath&)> onUpdate);

}  // namespace platform
