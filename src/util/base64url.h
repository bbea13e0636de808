// Base64url (RFC 4648 section 5). Encoding leaves out the padding; decoding accepts it or not.
// Standard base64 is decoded too, for older texts that used it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);
// Standard base64 (RFC 4648 section 4) with its padding required.
Result<std::string> base64StdDecode(std::string_view text);

}  // namespace util
