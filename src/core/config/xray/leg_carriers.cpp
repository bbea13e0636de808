#include "core/config/xray/leg_carriers.h"

#include "core/config/xray/legs.h"

namespace config::xray {

namespace {

std::shared_ptr<engines::xray::Instance> liveFor(
    const std::function<std::shared_ptr<engines::xray::Instance>()>& live, const std::string& tag) {
  if (tag.empty() || tag == kQvHole || !live) return nullptr;
  auto inst = live();
  if (!inst || inst->closed() || !inst->GetHandler(tag)) return nullptr;
  return inst;
}

}  // namespace

void xrayLegCarriers::retire(const std::string& tag) {
  if (auto inst = liveFor(live_, tag)) inst->RetireTransportConnections(tag);
}

// The engine's release retires the workers the same way; pooled connections close once idle.
void xrayLegCarriers::release(const std::string& tag) {
  if (auto inst = liveFor(live_, tag)) inst->ReleaseTransportConnections(tag);
}

}  // namespace config::xray
