/*
 * Splits "host:port" text into its parts and joins them back, with brackets around a host that has
 * colons so they can't be mistaken for the port separator.
 */
#include <charconv>

#include "net/stream.h"

namespace net {

Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return util::fail("address " + std::string(addr) + ": missing port in address");
    }
    // For "[::1]:443" close is 4, so the host is "::1" and the port text starts at index 6.
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return util::fail("address " + std::string(addr) + ": missing port in address");
    }
    host = addr.substr(0, colon);
    // The split is at the last colon, so an unbracketed "::1:443" leaves "::1" here and is
    // rejected.
    if (host.find(':') != std::string_view::npos) {
      return util::fail("address " + std::string(addr) + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so "80x" fails the end check, while 70000 parses and
  // fails the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return util::fail("address " + std::string(addr) + ": invalid port");
  }
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

}  // namespace net
