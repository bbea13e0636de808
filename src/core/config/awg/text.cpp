#include "core/config/awg/text.h"

#include <cstdio>
#include <limits>

namespace config::awg {

std::string_view awgTrim(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string awgQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool awgHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::optional<std::int64_t> awgParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a magnitude below 2^63 + 1; anything larger clamps.
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(1) << 63;
  std::uint64_t v = 0;
  bool over = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!over) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      if (v > kLimit) over = true;
    }
  }
  if (neg) {
    if (over || v >= kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(v);
  }
  if (over || v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

std::string awgLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> awgSplitHostPort(std::string_view s, awgHostPort& out) {
  if (s.empty()) return "missing port in address";
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return "missing port in address";
  std::string_view host;
  if (s.front() == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == s.size()) return "missing port in address";
    if (close + 1 != colon) {
      return s[close + 1] == ':' ? "too many colons in address" : "missing port in address";
    }
    host = s.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return "unexpected '[' in address";
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return "too many colons in address";
    if (host.find_first_of("[]") != std::string_view::npos) return "unexpected '[' in address";
  }
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return "unexpected ']' in address";
  out.host = std::string(host);
  out.port = std::string(port);
  return std::nullopt;
}

}  // namespace config::awg
