// An http or https URL taken apart for one request over a stream of ours.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace net {

struct HttpUrl {
  bool tls = false;
  std::string dialHost;    // decoded, without brackets
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string hostHeader;  // as in the URL, port added when not the default
  std::string target;      // path and query
  std::string shown;       // scheme and server only: safe for error details and logs
  // host:port compared across redirects: host lower-cased, IPv6 in brackets, the scheme's port
  // when the URL names none.
  std::string effectiveHostPort;
};

// Only http and https with a host; user info is refused (it would be a credential in the clear).
util::Result<HttpUrl> parseHttpUrl(std::string_view text);

}  // namespace net
