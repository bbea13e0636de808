// The plan build: reads a normalized xray configuration once more when an instance is built and
// produces the leg plan the transport and the leg selector work on, with the JSON the engine runs.
// Outbounds that cannot work (refused by the engine's builder, disabled by policy, AWG settings
// that do not parse, hops that fail) become blackholes with a reason, so the rest of the pool
// still runs. Pure apart from the engine's builder, which opens no socket.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/json.h"
#include "core/config/xray/legs.h"
#include "util/result.h"

namespace engines::xray {
class Engine;
struct InstanceOptions;
}  // namespace engines::xray

namespace config::xray {

// Switches of the reconnect policy that take whole leg families out.
struct XrayPolicySwitches {
  bool disableAWG = false;
  bool disableHysteria = false;
};

// How the plan asks the engine's configuration builder. Both must be free of side effects.
struct XrayConfigChecker {
  // Builds one outbound alone in a minimal instance.
  std::function<util::Result<void>(const Json& outbound)> outbound;
  // Loads and builds the whole configuration.
  std::function<util::Result<void>(const std::string& json)> whole;
};
XrayConfigChecker xrayEngineChecker(engines::xray::Engine& engine,
                                    const engines::xray::InstanceOptions& options);

struct XrayPlanBuild {
  std::string json;  // what the engine runs (the input unchanged when nothing changed)
  xrayLegPlan plan;
  std::vector<std::string> notes;
  std::optional<util::Error> error;  // the build must not go on
};

// `engine`: the client's selector drives leg choice ("glue" mode).
XrayPlanBuild xrayBuildPlanNotes(std::string_view json, bool engine, XrayPolicySwitches policy,
                                 const XrayConfigChecker& checker);

// Whether the plan runs in "glue" mode for this configuration and legSelect option.
bool xrayEngineWanted(std::string_view json, const std::string& legSelect);

// Points every rule-referenced balancer's fallbackTag (and, in glue mode, its strategy) at a leg
// that can be used; returns the notes when `withNotes`.
std::vector<std::string> xrayLegsFixFallbacks(Json& root, const xrayLegPlan& plan, bool withNotes);

// When the engine refuses the whole configuration: each proxy outbound is built alone, the ones
// that fail (and legs whose hops fail) become blackholes, as long as a leg is left or the plan
// is in glue mode. `plan` is updated to match the JSON returned.
struct XrayIsolation {
  std::string json;
  bool changed = false;
};
XrayIsolation xrayIsolateByInstance(std::string_view json, xrayLegPlan& plan,
                                    const XrayConfigChecker& checker);

}  // namespace config::xray
