// The UAPI text (the device's "key=value" line protocol) made from a configuration: the typed
// fields in their fixed order, then the pass-through keys the user asked for verbatim.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/awg/config.h"

namespace config::awg {

// The device's configuration text. `endpoint` replaces peer 0's endpoint when given (the
// resolved IP endpoint). Every line ends in "\n".
util::Result<std::string> awgIPC(const awgConfig& cfg,
                                 std::optional<std::string_view> endpoint = std::nullopt);

// The pass-through keys that no typed field owns, as UAPI lines (peer keys after an
// "update_only=true" header of their peer).
std::string awgExtraUAPI(const awgConfig& cfg);
// The pass-through keys that were ignored because a typed field owns them, as "uapi.KEY" and
// "peers[%d].uapi.KEY".
std::vector<std::string> awgShadowedUAPIKeys(const awgConfig& cfg);

// Applies the pass-through text through `ipcSet` and reports through `log`. A device that refuses
// it keeps running without those keys, so the result is only what happened.
using awgIPCSet = std::function<util::Result<void>(std::string_view text)>;
using awgLogLine = std::function<void(std::string_view line)>;
void awgApplyExtraUAPI(const awgIPCSet& ipcSet, const awgConfig& cfg, const awgLogLine& log);

// A pass-through value as UAPI text: decimal integers, true/false, shortest decimals, trimmed text.
std::string awgUAPIValue(const Json& v);

}  // namespace config::awg
