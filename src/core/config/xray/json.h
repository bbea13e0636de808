// The JSON tree that xray configurations are normalized on, with its own reader and writer.
//
// Numbers are always doubles (a served configuration has no integer type of its own), keys are
// kept in byte order, and the writer is compact, so one tree always gives the same bytes. The
// reader behaves like a permissive decoder: invalid UTF-8 becomes U+FFFD, a repeated key keeps its
// last value, and input is bounded in size and nesting so no served text can exhaust the process.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace config::xray {

// nlohmann's default object is a std::map: keys iterate in byte order.
using Json = nlohmann::json;

// Largest configuration text the pipeline takes, and deepest nesting of arrays and objects.
inline constexpr std::size_t kMaxConfigBytes = 4u << 20;
inline constexpr int kMaxJSONDepth = 256;

struct JSONValueRead {
  Json value;
  std::size_t end = 0;  // offset just past the value
};

// Reads the first JSON value of `text` (leading white space skipped); what follows it is left to
// the caller.
util::Result<JSONValueRead> xrayJSONReadValue(std::string_view text);

// Compact JSON, keys in byte order; a whole-number double is written as an integer.
std::string xrayJSONEncode(const Json& value);
// UTF-8 helpers shared by the reader and the key folding: one rune at s[i] (its value and length,
// or U+FFFD and 1 for a byte that starts no valid sequence), and a rune appended as UTF-8.
std::pair<char32_t, std::size_t> xrayDecodeRune(std::string_view s, std::size_t i);
void xrayAppendRune(std::string& out, char32_t r);
std::string xrayJSONNumber(double d);

// A double-quoted string with quotes, backslashes, control characters and invalid UTF-8 escaped
// (a note's %q), so served text can never break a note or a log line.
std::string xrayQuote(std::string_view s);
// The same escaping without the surrounding quotes, for served text placed inside a note.
std::string xraySafeText(std::string_view s);

}  // namespace config::xray
