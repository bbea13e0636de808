// ParseTunnelConfig: normalizes the provider configuration the app fetched into the client
// configuration text and tells the first hop of its route, or reports the provider's refusal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/configyaml/config_node.h"
#include "core/vorlane/vorlane.h"

namespace vorlane {

// An engine form's quick way to the first hop, without building the engine: answers only for
// its own "$type" (nullopt otherwise); an error or an empty hop means "ask the next one".
struct FirstHopAnswer {
  std::string firstHop;
  std::vector<std::string> required;  // legs that must be available, where the form has them
};
using FirstHopFinder = std::function<std::optional<util::Result<FirstHopAnswer>>(
    const configyaml::ConfigNode& transport)>;

// Engine forms add their finders in the order they are to be asked.
void registerFirstHopFinder(FirstHopFinder finder);

InvokeMethodResult ParseTunnelConfig(std::string_view providerConfigText);

}  // namespace vorlane
