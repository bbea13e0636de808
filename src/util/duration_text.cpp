#include "util/duration_text.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace util {

namespace {

struct Unit {
  std::string_view name;
  double ns;
};
constexpr Unit kUnits[] = {{"ns", 1},   {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                           {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};

}  // namespace

Result<Duration> parseDurationText(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return fail("time: invalid duration " + quoted); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return invalid();
    std::size_t u = i;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return fail("time: missing unit in duration " + quoted);
    const Unit* found = nullptr;
    for (const auto& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr)
      return fail("time: unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    total += (whole + frac / scale) * found->ns;
    // Beyond what a signed 64-bit count of nanoseconds holds.
    if (total > 9.2233720368547758e18L) return invalid();
    s.remove_prefix(u);
  }
  auto ns = static_cast<std::int64_t>(std::llround(static_cast<double>(total)));
  return Duration(negative ? -ns : ns);
}

namespace {

// `whole` units and `frac` parts of `scale` (a power of ten), the fraction's zeros trimmed.
std::string withFraction(std::int64_t whole, std::int64_t frac, std::int64_t scale) {
  std::string out = std::to_string(whole);
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, std::to_string(scale).size() - 1 - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string formatDurationText(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  auto i = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + withFraction(i(u / 1000), i(u % 1000), 1000) + "\xC2\xB5s";
  if (u < 1000000000) return sign + withFraction(i(u / 1000000), i(u % 1000000), 1000000) + "ms";
  std::uint64_t secs = u / 1000000000, frac = u % 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string((secs % 3600) / 60) + "m";
  return out + withFraction(i(secs % 60), i(frac), 1000000000) + "s";
}

}  // namespace util
