// Pass-through leg-plan seam: the leg plan replaces these bodies.
#include "core/config/xray/legs_prepare.h"

namespace config::xray {

util::Result<std::vector<std::string>> xrayLegsPrepare(Json&, const XrayLegOptions&) {
  return std::vector<std::string>{};
}

std::vector<std::string> xrayLegsNarrowInjectedObservatory(Json&) {
  return {};
}

}  // namespace config::xray
