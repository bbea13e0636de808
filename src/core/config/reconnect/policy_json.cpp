#include "core/config/reconnect/policy_json.h"

#include <nlohmann/json.hpp>

namespace config::reconnect {

namespace {

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Index just past the JSON text starting at `i` (which is a quote).
std::size_t skipString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// Index just past the JSON value starting at `i`. The text is known to be valid JSON, so only the
// value's end has to be found; nesting is counted, not recursed, so depth costs no stack.
std::size_t skipValue(std::string_view s, std::size_t i) {
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isJsonSpace(s[i])) ++i;
  return i;
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && isJsonSpace(s[i])) ++i;
  return i;
}

}  // namespace

util::Result<std::vector<RawMember>> splitJsonObject(std::string_view text) {
  // nlohmann's error texts quote the input near the fault; only a yes/no is asked of it here.
  if (!nlohmann::json::accept(text)) return util::fail("not valid JSON");
  std::size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return util::fail("not a JSON object");
  std::vector<RawMember> members;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}') {
    std::size_t keyEnd = skipString(text, i);
    auto key = nlohmann::json::parse(text.substr(i, keyEnd - i), nullptr, false);
    i = skipSpace(text, keyEnd);
    i = skipSpace(text, i + 1);  // the ':'
    std::size_t valueEnd = skipValue(text, i);
    members.push_back(
        {key.is_string() ? key.get<std::string>() : std::string(), text.substr(i, valueEnd - i)});
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return members;
}

}  // namespace config::reconnect
