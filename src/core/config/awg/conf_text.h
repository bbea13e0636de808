// The ".conf" text users hold for WireGuard and AmneziaWG ([Interface] and [Peer] sections of
// "Key = Value" lines), read into the form's own JSON keys.
#pragma once

#include <string_view>

#include "core/config/awg/config.h"

namespace config::awg {

// True when the first line that is not blank or a comment is a section header.
bool awgLooksLikeConfText(std::string_view text);

// The form's JSON object for the text. Keys the form knows get its spelling; others keep theirs
// so the unknown-key report names them. Errors give a line number, never a value.
util::Result<Json> awgConfTextToJSON(std::string_view text);

}  // namespace config::awg
