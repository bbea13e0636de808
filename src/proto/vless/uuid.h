// User ids of vless and vmess: a UUID in its usual text form.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace proto::vless {

using Uuid = std::array<std::uint8_t, 16>;

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits in any case; the dashes may be left out). The
// error never repeats the text: an id is a credential.
util::Result<Uuid> parseUuid(std::string_view text);

}  // namespace proto::vless
