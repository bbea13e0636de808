// Splits a JSON object into its members with each value kept as raw JSON text. The policy decoder
// needs the raw text because several keys are judged by how their value is written ("1" versus
// 1, 512 versus 512.0), which a parsed value no longer tells.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace config::reconnect {

struct RawMember {
  std::string key;            // decoded
  std::string_view rawValue;  // points into the text given to splitJsonObject
};

// The members of a JSON object in document order (duplicates kept). Fails when the text is not
// valid JSON or not an object; the error never quotes the text.
util::Result<std::vector<RawMember>> splitJsonObject(std::string_view text);

}  // namespace config::reconnect
