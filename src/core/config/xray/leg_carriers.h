// The leg selector's hold on a leg's shared carriers: retiring or releasing them through the
// live instance's outbound handler of that leg.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/config/legsel/deps.h"
#include "engines/xray/engine.h"

namespace config::xray {

class xrayLegCarriers final : public legsel::legCarriers {
 public:
  // `live` gives the running instance (null when none runs).
  explicit xrayLegCarriers(std::function<std::shared_ptr<engines::xray::Instance>()> live)
      : live_(std::move(live)) {}
  // The leg's mux workers stop taking streams (the next opens a new carrier), its pooled
  // connections close once idle; nothing for an empty tag or the hole.
  void retire(const std::string& tag) override;
  void release(const std::string& tag) override;

 private:
  std::function<std::shared_ptr<engines::xray::Instance>()> live_;
};

}  // namespace config::xray
