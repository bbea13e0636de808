// Base64url (RFC 4648 section 5). Encoding leaves out the padding; decoding accepts it or not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace util
