// The rules for the loosely typed keys of the reconnect policy. Each works on the raw JSON text of
// one value (white space around it trimmed) and never fails: a value that does not fit gives the
// empty/off/unset result, because an app value that cannot be used counts as absent.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace config::reconnect {

// JSON white space (and vertical tab / form feed) removed from both ends.
std::string_view trimSpace(std::string_view s);

// The decoded text when `raw` is a JSON text, else nothing.
std::optional<std::string> decodeJsonText(std::string_view raw);

// On only for 1, "1", true and "true".
bool policyOnSwitch(std::string_view raw);
// True (the feature is off) only for 0, "0", false and "false"; absence leaves the feature on.
bool policyOffSwitch(std::string_view raw);

inline constexpr std::size_t kMaxPolicyHosts = 8;
inline constexpr std::size_t kMaxPolicyHostBytes = 256;  // entries this long or longer are skipped
// A JSON list of texts, or one text split at ',', ' ' and ';'; trimmed, empty and overlong
// entries skipped, at most kMaxPolicyHosts kept.
std::vector<std::string> policyHostList(std::string_view raw);

// The trimmed, lower-cased JSON text when it is one of `allowed`, else empty.
std::string policyChoice(std::string_view raw, std::initializer_list<std::string_view> allowed);

// The trimmed text when it is a version-4 UUID, else empty.
std::string ConfigSessionIDOf(std::string_view text);

// The validated signal "sn", "up" or "ld", or empty.
std::string policySignal(std::string_view name, std::string_view raw);

inline constexpr int kMaxLegToleranceMs = 5000;
inline constexpr int kDefaultLegToleranceMs = 200;  // what applies when none is set
struct PolicyTolerance {
  bool set = false;
  int ms = 0;
  bool bad = false;  // given but unusable: not set, and worth one log line
};
PolicyTolerance policyToleranceMs(std::string_view raw);

// How a bad tolerance is shown in its log line: trimmed, cut to 32 bytes on a UTF-8 boundary,
// with "…" when it was longer.
std::string policyToleranceShown(std::string_view raw);

}  // namespace config::reconnect
