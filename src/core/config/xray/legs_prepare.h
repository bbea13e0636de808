// The leg step of the normalization pipeline: merges the leg options into the leg metadata,
// blackholes AWG outbounds whose settings cannot work, enforces required legs, and writes the
// metadata back into the configuration for the plan build.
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

// Rewrites outbounds, balancers, rules and observatories in place; returns its notes.
util::Result<std::vector<std::string>> xrayLegsPrepare(Json& root, const XrayLegOptions& options);

// The required set: metadata, option and every outbound with a truthy "required" mark (an
// untagged one as "qv-required-" and its index); sorted, without duplicates or empty tags.
std::vector<std::string> xrayLegsRequiredSet(const Json& root,
                                             const std::vector<std::string>& metaRequired,
                                             const std::vector<std::string>& optionRequired);

// Keeps the required outbounds with their chain hops and "qv-hole", narrows balancers and
// observatories to them and sends every other route to the blackhole. `required` is sorted.
std::vector<std::string> xrayLegsApplyMandate(Json& root, const std::vector<std::string>& required);

// "selector entry %q also selects %q" for entries that name an outbound and also select others.
std::vector<std::string> xrayLegsPrefixNotes(const Json& root);

// After normalization added an observatory: subjects that would also select an AWG or Hysteria
// outbound are left out of it.
std::vector<std::string> xrayLegsNarrowInjectedObservatory(Json& root);

}  // namespace config::xray
