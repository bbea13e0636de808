/*
 * Judges single policy values, mostly by their raw JSON text, so that the way a value is written
 * counts as well as what it means. The rules trim their input and answer with a usable value or
 * with an empty, false or unset result, and they do not report errors. An absent key arrives as
 * empty text and takes the same path. The tolerance rule alone marks a bad value, so that its
 * caller can tell it from an absent one.
 */
#include "core/config/reconnect/policy_rules.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace config::reconnect {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A non-negative decimal integer written the way it would be printed: no sign, no leading zero,
// no blanks.
std::optional<std::uint64_t> canonicalUnsigned(std::string_view s) {
  // A leading zero is refused here and a value above 64 bits by from_chars, so "08" and "8.0" give
  // nothing and "8" gives 8.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !isDigit(s[0])) return std::nullopt;
  return v;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> decodeJsonText(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto v = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// Compares whole spellings: 1, true and their quoted forms turn the switch on, while 1.0, "TRUE"
// and an absent key do not.
bool policyOnSwitch(std::string_view raw) {
  raw = trimSpace(raw);
  return raw == "1" || raw == "\"1\"" || raw == "true" || raw == "\"true\"";
}

bool policyOffSwitch(std::string_view raw) {
  raw = trimSpace(raw);
  return raw == "0" || raw == "\"0\"" || raw == "false" || raw == "\"false\"";
}

std::vector<std::string> policyHostList(std::string_view raw) {
  std::vector<std::string> entries;
  auto v = nlohmann::json::parse(trimSpace(raw), nullptr, /*allow_exceptions=*/false);
  if (v.is_array()) {
    for (const auto& e : v) {
      if (!e.is_string()) return {};  // a list with anything but texts is not a host list
      entries.push_back(e.get<std::string>());
    }
  } else if (v.is_string()) {
    std::string all = v.get<std::string>();
    std::size_t start = 0;
    // Runs one step past the end so that the last entry is stored too. The text "a, b;c" yields a,
    // an empty entry, b and c; the empty one is dropped below.
    for (std::size_t i = 0; i <= all.size(); ++i) {
      if (i == all.size() || all[i] == ',' || all[i] == ' ' || all[i] == ';') {
        entries.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::vector<std::string> hosts;
  for (const auto& e : entries) {
    auto t = trimSpace(e);
    // An overlong host is skipped, not cut short, and only accepted entries count towards the
    // limit.
    if (t.empty() || t.size() >= kMaxPolicyHostBytes) continue;
    hosts.emplace_back(t);
    if (hosts.size() == kMaxPolicyHosts) break;
  }
  return hosts;
}

std::string policyChoice(std::string_view raw, std::initializer_list<std::string_view> allowed) {
  auto text = decodeJsonText(raw);
  if (!text) return {};
  std::string word = lower(trimSpace(*text));
  for (auto a : allowed) {
    if (word == a) return word;
  }
  return {};
}

std::string ConfigSessionIDOf(std::string_view text) {
  text = trimSpace(text);
  // 8-4-4-4-12 hex digits; version digit 4; variant 8, 9, a or b.
  static constexpr std::string_view kShape = "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx";
  if (text.size() != kShape.size()) return {};
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    char c = text[i];
    switch (kShape[i]) {
      case '-':
      case '4':
        if (c != kShape[i]) return {};
        break;
      case 'v':
        if (std::string_view("89abAB").find(c) == std::string_view::npos) return {};
        break;
      default:
        if (!isHex(c)) return {};
    }
  }
  return std::string(text);
}

std::string policySignal(std::string_view name, std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.empty() || raw == "null") return {};
  std::string value;
  if (raw.front() == '"') {
    auto text = decodeJsonText(raw);
    if (!text) return {};
    value = std::move(*text);
  } else if (name == "sn") {
    return {};  // "sn" is a hex text, never a bare number
  } else {
    value = std::string(raw);
  }
  if (name == "sn") {
    if (value.size() != 16) return {};
    for (char c : value) {
      if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return {};
    }
    return value;
  }
  // The text itself can be returned from here on: being canonical, it equals the number as
  // printed, so 8 and "8" give the same result.
  auto n = canonicalUnsigned(value);
  if (!n) return {};
  if (name == "up") {
    // A power of two shares no bit with its predecessor: 64 & 63 is 0 and passes, 96 & 95 is 64
    // and is refused.
    bool powerOfTwo = (*n & (*n - 1)) == 0;
    return (*n == 0 || (powerOfTwo && *n <= 1024)) ? value : std::string();
  }
  if (name == "ld") return *n <= 64 ? value : std::string();
  return {};
}

PolicyTolerance policyToleranceMs(std::string_view raw) {
  raw = trimSpace(raw);
  // Absent, null and -1 all mean unset and are not marked bad.
  if (raw.empty() || raw == "null" || raw == "-1") return {};
  std::string_view inner = raw;
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
    inner = trimSpace(inner.substr(1, inner.size() - 2));
    if (inner == "-1") return {};
  }
  // Four characters at most keep `v` within 9999, so the sum cannot overflow; 512.0 has five and
  // is bad, while "0250" passes as 250.
  if (inner.empty() || inner.size() > 4) return {.bad = true};
  int v = 0;
  for (char c : inner) {
    if (!isDigit(c)) return {.bad = true};
    v = v * 10 + (c - '0');
  }
  if (v > kMaxLegToleranceMs) return {.bad = true};
  return {.set = true, .ms = v};
}

std::string policyToleranceShown(std::string_view raw) {
  raw = trimSpace(raw);
  if (raw.size() <= 32) return std::string(raw);
  // Counting from zero, a two-byte character on bytes 31 and 32 moves the cut to 31 and is left
  // out whole; the ellipsis comes on top of the kept bytes.
  std::size_t cut = 32;
  // Step back over continuation bytes so a multi-byte character is not split.
  while (cut > 0 && (static_cast<unsigned char>(raw[cut]) & 0xC0) == 0x80) --cut;
  return std::string(raw.substr(0, cut)) + "\u2026";
}

}  // namespace config::reconnect
