// The split-tunnel settings that the app hands over, kept in the app group's shared defaults where
// the route builder reads them.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/defaults.h"

namespace host {

// Stores the present keys of a split-tunnel object; returns whether the stored settings changed
// (by their signature). Anything but an object changes nothing. A list that is not an array of
// texts throws std::invalid_argument, which the caller's handler catches.
bool fkPersistSplitTunnel(platform::UserDefaults& shared, const nlohmann::json& object);

}  // namespace host
