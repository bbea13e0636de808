// The seam between normalization and the leg plan. Normalization calls these at fixed points;
// until the leg plan is built they pass the configuration through unchanged.
#pragma once

#include <string>
#include <vector>

#include "core/config/xray/json.h"
#include "util/result.h"

namespace config::xray {

// The leg options that stand beside the configuration in the transport map.
struct XrayLegOptions {
  std::string legSelect, legProbe, legUdp, legTolerance;
  std::vector<std::string> requiredLegs;
};

// Normalization's leg-plan step: may rewrite outbounds, balancers and rules in place; returns its
// notes, and an error that ends the pipeline. Pass-through until the leg plan exists.
util::Result<std::vector<std::string>> xrayLegsPrepare(Json& root, const XrayLegOptions& options);

// After normalization added an observatory: narrows its subjects to the pool. Pass-through until
// the leg plan exists.
std::vector<std::string> xrayLegsNarrowInjectedObservatory(Json& root);

}  // namespace config::xray
