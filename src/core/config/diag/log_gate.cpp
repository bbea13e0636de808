#include "core/config/diag/log_gate.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace config::diag {

namespace {

// Compiled once; byte mode, so "µ" is matched as its two UTF-8 bytes and \b, \d stay ASCII, and a
// line with invalid UTF-8 is keyed like any other.
class Pattern {
 public:
  explicit Pattern(const char* text) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED, 0, &code,
                        &offset, nullptr);
    if (!re_) throw std::logic_error("log gate pattern does not compile");
  }
  ~Pattern() { pcre2_code_free(re_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every non-overlapping match, left to right, replaced by what `replace` makes of it.
  template <typename F>
  std::string replaceAll(std::string_view in, F replace) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (!md) return std::string(in);
    std::string out;
    out.reserve(in.size());
    std::size_t pos = 0;
    while (pos <= in.size()) {
      int rc =
          pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(in.data()), in.size(), pos, 0, md, nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      std::size_t start = ov[0], end = ov[1];
      out.append(in.substr(pos, start - pos));
      out += replace(in.substr(start, end - start));
      if (end == start) {
        // No pattern here matches empty text; kept safe all the same.
        if (start < in.size()) out += in[start];
        pos = start + 1;
      } else {
        pos = end;
      }
    }
    if (pos < in.size()) out.append(in.substr(pos));
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* re_ = nullptr;
};

struct GatePatterns {
  Pattern clock{R"(\b\d{1,2}:\d\d:\d\d(?:\.\d+)?\b)"};
  Pattern duration{R"(\b(?:\d+(?:\.\d+)? ?(?:ms|µs|us|ns|h|m|s)){1,4}\b)"};
  Pattern size{R"(\b\d+(?:\.\d+)? ?(?:B|KB|KiB|MB|MiB|GB|bytes?)\b)"};
  Pattern counter{
      R"(#\d+|\b\d+/\d+\b|\b(?:try|attempt|attempts|retry|cycle|veto) \d+\b|)"
      R"(\b\d+ (?:more|retr(?:y|ies)|lines?|probes?|times?|cycles?|attempts?|skips?)\b)"};
  Pattern localPort{R"(:\d{4,5}->)"};
};

const GatePatterns& patterns() {
  static const GatePatterns p;
  return p;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Each run of digits becomes one "#".
std::string hashDigits(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (isDigit(s[i])) {
      out += '#';
      while (i < s.size() && isDigit(s[i])) ++i;
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::string logStampOf(std::int64_t wallNs) {
  std::int64_t secs = wallNs / 1'000'000'000;
  if (wallNs % 1'000'000'000 < 0) --secs;
  time_t t = static_cast<time_t>(secs);
  struct tm local {};
  if (!localtime_r(&t, &local)) return "00:00:00";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::string gateKey(std::string_view line) {
  const auto& p = patterns();
  std::string s = p.clock.replaceAll(line, [](std::string_view) { return "#:#:#"; });
  s = p.duration.replaceAll(s, [](std::string_view) { return "#d"; });
  s = p.size.replaceAll(s, [](std::string_view) { return "#B"; });
  s = p.counter.replaceAll(s, [](std::string_view m) { return hashDigits(m); });
  return p.localPort.replaceAll(s, [](std::string_view) { return ":#->"; });
}

logGate::logGate(util::Duration every, int burst, const util::Clock* clock)
    : every_(every), burst_(burst), clock_(clock) {}

util::TimePoint logGate::monoNow() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

std::int64_t logGate::wallNow() const {
  if (clock_) return clock_->wallNowNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

logGatePass logGate::passOpt(const std::string& key, std::string_view line, bool force) {
  const util::TimePoint now = monoNow();
  const std::int64_t wall = wallNow();
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kLogGateMaxKeys) {
      auto oldest = std::min_element(keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
        return a.second.seen < b.second.seen;
      });
      keys_.erase(oldest);
    }
    it = keys_.emplace(key, logGateKey{}).first;
    it->second.window = now;
  }
  logGateKey& k = it->second;
  k.seen = now;
  if (force || now - k.window >= every_) {
    k.window = now;
    k.passed = 0;
  }
  logGatePass out;
  if (k.passed < burst_) {
    ++k.passed;
    if (k.held > 0) {
      out.suffix = " (+" + std::to_string(k.held) + " like it since " + logStampOf(k.since) + ")";
      k.held = 0;
      k.last.clear();
    }
    out.pass = true;
    return out;
  }
  if (k.held == 0) k.since = wall;
  ++k.held;
  k.last = std::string(line);
  k.lastAt = wall;
  return out;
}

std::vector<std::string> logGate::drainHeld() {
  struct Held {
    std::int64_t at;
    std::string text;
  };
  std::vector<Held> held;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, k] : keys_) {
      if (k.held <= 0) continue;
      std::string text;
      if (k.held == 1) {
        text = k.last + " (held at " + logStampOf(k.lastAt) + ", not said until now)";
      } else {
        text = k.last + " (x" + std::to_string(k.held) + " held from " + logStampOf(k.since) +
               " to " + logStampOf(k.lastAt) + ", not said until now)";
      }
      held.push_back({k.lastAt, std::move(text)});
      k.held = 0;
      k.last.clear();
    }
  }
  std::stable_sort(held.begin(), held.end(),
                   [](const Held& a, const Held& b) { return a.at < b.at; });
  std::vector<std::string> out;
  out.reserve(held.size());
  for (auto& h : held) out.push_back(std::move(h.text));
  return out;
}

void logGate::clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

std::size_t logGate::keyCount() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

std::optional<std::string> gateLine(logGate& gate, std::string_view line) {
  auto verdict = gate.pass(gateKey(line), line);
  if (!verdict.pass) return std::nullopt;
  return std::string(line) + verdict.suffix;
}

logGate& packetGate() {
  static logGate g(std::chrono::seconds(5), 3);
  return g;
}
logGate& engineGate() {
  static logGate g(std::chrono::seconds(600), 1);
  return g;
}
logGate& engineShortGate() {
  static logGate g(std::chrono::seconds(10), 1);
  return g;
}
logGate& reconnectGate() {
  static logGate g(std::chrono::seconds(600), 1);
  return g;
}
logGate& poolGate() {
  static logGate g(std::chrono::seconds(600), 1);
  return g;
}

}  // namespace config::diag
