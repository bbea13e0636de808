// Small text helpers of the "awg" form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace config::awg {

std::string_view awgTrim(std::string_view s);
// Go's %q: double-quoted, with quotes, backslashes and control bytes escaped.
std::string awgQuote(std::string_view s);
bool awgHasLineBreak(std::string_view s);
// A decimal integer with an optional sign; values beyond 64 bits are clamped.
std::optional<std::int64_t> awgParseDecimal(std::string_view s);
std::string awgLower(std::string_view s);

// host:port split the way a dialer does (brackets around IPv6 literals).
struct awgHostPort {
  std::string host;
  std::string port;
};
// Fails with the reason ("missing port in address", "too many colons in address", ...).
std::optional<std::string> awgSplitHostPort(std::string_view s, awgHostPort& out);

}  // namespace config::awg
