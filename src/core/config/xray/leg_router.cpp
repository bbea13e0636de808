/*
 * Forwards balancer steering to a running instance. Each operation first goes through running(),
 * which turns the weak reference into a shared one and fails if the instance is gone, closed or
 * was never set. The shared pointer is held until the call returns, so the object cannot be
 * destroyed in the middle of it, though it may be closed meanwhile.
 */
#include "core/config/xray/leg_router.h"

#include "core/config/xray/keys.h"
#include "engines/xray/engine.h"

namespace config::xray {

util::Result<std::shared_ptr<engines::xray::Instance>> xrayLegRouter::running() const {
  auto inst = instance_.lock();
  if (!inst || inst->closed()) return util::fail("xray: the instance has no router");
  return inst;
}

util::Result<void> xrayLegRouter::SetOverrideTarget(const std::string& balancer,
                                                    const std::string& target) {
  auto inst = running();
  if (!inst) return util::fail(inst.error());
  return (*inst)->SetOverrideTarget(balancer, target);
}

util::Result<std::string> xrayLegRouter::GetOverrideTarget(const std::string& balancer) const {
  auto inst = running();
  if (!inst) return util::fail(inst.error());
  return (*inst)->GetOverrideTarget(balancer);
}

util::Result<std::vector<std::string>> xrayLegRouter::PrincipalTargets(
    const std::string& balancer) const {
  auto inst = running();
  if (!inst) return util::fail(inst.error());
  return (*inst)->PrincipalTargets(balancer);
}

util::Result<std::string> xrayLegRouter::PickTag(std::string_view network,
                                                 std::uint16_t port) const {
  auto inst = running();
  if (!inst) return util::fail(inst.error());
  // Case and outer blanks do not matter, so " UDP " means UDP; an empty or unknown network counts
  // as TCP.
  bool udp = lowerASCII(trimSpace(network)) == "udp";
  return (*inst)->PickTag(udp ? net::Network::kUdp : net::Network::kTcp, port);
}

xrayLegRouter xrayLegRouterOf(const std::shared_ptr<engines::xray::Instance>& instance) {
  return xrayLegRouter(instance);
}

}  // namespace config::xray
