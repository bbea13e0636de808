// Per-service storage under the backend's data folder, and its erasure.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace vorlane {

// The client's folder under the user's configuration folder, used when no data folder is set.
inline constexpr std::string_view kClientConfigFolder = "com.tidewell.quill";

// Whether `id` names exactly one folder under "services" (nothing that could reach outside it).
bool validServiceId(std::string_view id);

// Removes <base>/services/<serviceID> with everything in it; a missing folder is no error.
util::Result<void> EraseServiceStorage(std::string_view serviceID);

}  // namespace vorlane
