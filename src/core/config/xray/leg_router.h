// The handle through which the leg selector steers an instance's balancers. It holds the instance
// weakly: once the instance is gone (or closed) every operation fails instead of reaching into a
// router that no longer runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace engines::xray {
class Instance;
}

namespace config::xray {

// What steering needs of a router: the balancers' override targets and their principal picks.
class XrayBalancerRouter {
 public:
  virtual ~XrayBalancerRouter() = default;
  virtual util::Result<void> SetOverrideTarget(const std::string& balancer,
                                               const std::string& target) = 0;
  virtual util::Result<std::string> GetOverrideTarget(const std::string& balancer) const = 0;
  virtual util::Result<std::vector<std::string>> PrincipalTargets(
      const std::string& balancer) const = 0;
};

class xrayLegRouter final : public XrayBalancerRouter {
 public:
  xrayLegRouter() = default;
  explicit xrayLegRouter(std::weak_ptr<engines::xray::Instance> instance)
      : instance_(std::move(instance)) {}

  // Forces `balancer` to one outbound; an empty target clears the override.
  util::Result<void> SetOverrideTarget(const std::string& balancer,
                                       const std::string& target) override;
  util::Result<std::string> GetOverrideTarget(const std::string& balancer) const override;
  util::Result<std::vector<std::string>> PrincipalTargets(
      const std::string& balancer) const override;
  // The outbound a connection of `network` ("udp", else TCP) to a placeholder destination on
  // `port` would take.
  util::Result<std::string> PickTag(std::string_view network, std::uint16_t port) const;

 private:
  util::Result<std::shared_ptr<engines::xray::Instance>> running() const;
  std::weak_ptr<engines::xray::Instance> instance_;
};

xrayLegRouter xrayLegRouterOf(const std::shared_ptr<engines::xray::Instance>& instance);

}  // namespace config::xray
