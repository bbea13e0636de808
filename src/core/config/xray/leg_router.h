// The handle through which the leg selector steers an instance's balancers. It holds the instance
// weakly: once the instance is gone (or closed) every operation fails instead of reaching into a
// router that no longer runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace engines::xray {
class Instance;
}

namespace config::xray {

class xrayLegRouter {
 public:
  xrayLegRouter() = default;
  explicit xrayLegRouter(std::weak_ptr<engines::xray::Instance> instance)
      : instance_(std::move(instance)) {}

  // Forces `balancer` to one outbound; an empty target clears the override.
  util::Result<void> SetOverrideTarget(const std::string& balancer, const std::string& target);
  util::Result<std::string> GetOverrideTarget(const std::string& balancer) const;
  // The outbound a connection of `network` ("udp", else TCP) to a placeholder destination on
  // `port` would take.
  util::Result<std::string> PickTag(std::string_view network, std::uint16_t port) const;

 private:
  util::Result<std::shared_ptr<engines::xray::Instance>> running() const;
  std::weak_ptr<engines::xray::Instance> instance_;
};

xrayLegRouter xrayLegRouterOf(const std::shared_ptr<engines::xray::Instance>& instance);

}  // namespace config::xray
