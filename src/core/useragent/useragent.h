// The client identity the core presents to the service and to proxy front ends.
#pragma once

#include <string_view>

namespace useragent {

inline constexpr std::string_view kProductCode = "QUILL";
inline constexpr std::string_view kUserAgent = "Tidewell/QUILL/macos/1.21.1";

}  // namespace useragent
