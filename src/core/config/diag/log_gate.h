// Log gates: keep a line that repeats from flooding the route log. Each gate lets `burst` lines of
// one key through per window of `every`; the rest are held, and the next line let through says how
// many were held since when. Keys come from gateKey, which blanks out what changes between two
// otherwise equal lines (times, durations, sizes, counters, local ports).
//
// A gate is safe on any thread. The process's gates are created on first use and live for the
// process; tests make their own gates on a ManualClock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace config::diag {

// A gate keeps at most this many keys; a new key then pushes out the one used least recently.
inline constexpr std::size_t kLogGateMaxKeys = 64;

// Hours, minutes and seconds of a wall time (nanoseconds since the Unix epoch), two digits each,
// separated by ":", 24-hour clock, in the machine's local zone.
std::string logStampOf(std::int64_t wallNs);

// The line with its varying parts replaced: clock times by "#:#:#", durations by "#d", sizes by
// "#B", the digits of counters by "#", and local ports before an arrow by ":#->".
std::string gateKey(std::string_view line);

// The state of one key. Windows and recency are monotonic; the times shown in lines are wall
// times (nanoseconds since the Unix epoch).
struct logGateKey {
  util::TimePoint window{};  // start of the current window
  int passed = 0;            // lines let through in the window
  int held = 0;              // lines held back since the last line let through
  std::int64_t since = 0;    // when the first held line came
  std::string last;          // the last held line
  std::int64_t lastAt = 0;   // when the last held line came
  util::TimePoint seen{};    // when the key was last used
};

// What a gate says about one line: let it through (with `suffix` appended), or hold it.
struct logGatePass {
  std::string suffix;
  bool pass = false;
};

class logGate {
 public:
  // `clock` must outlive the gate; null reads the system's clocks.
  logGate(util::Duration every, int burst, const util::Clock* clock = nullptr);
  logGate(const logGate&) = delete;
  logGate& operator=(const logGate&) = delete;

  // The gate pass. `force` restarts the key's window, so the line always goes through and
  // carries the count of what was held before it.
  logGatePass passOpt(const std::string& key, std::string_view line, bool force);
  logGatePass pass(const std::string& key, std::string_view line) {
    return passOpt(key, line, false);
  }

  // The held lines of every key, one per key, oldest last-held first: "<line> (held at T, not
  // said until now)" or "<line> (xN held from T1 to T2, not said until now)". Their keys forget
  // what they held but keep their windows.
  std::vector<std::string> drainHeld();
  // Forgets every key.
  void clear();
  std::size_t keyCount() const;

  util::Duration every() const { return every_; }
  int burst() const { return burst_; }

 private:
  util::TimePoint monoNow() const;
  std::int64_t wallNow() const;

  const util::Duration every_;
  const int burst_;
  const util::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, logGateKey, std::less<>> keys_;
};

// The line with the gate's suffix when `gate` lets it through under gateKey(line); nothing when
// it is held.
std::optional<std::string> gateLine(logGate& gate, std::string_view line);

// The process's gates.
logGate& packetGate();       // 5 s, 3: lazy UDP packet-connection failures
logGate& engineGate();       // 600 s, 1: xray engine lines
logGate& engineShortGate();  // 10 s, 1: xray engine lines of the short-window kind
logGate& reconnectGate();    // 600 s, 1: gated "[reconnect]" lines
logGate& poolGate();         // 600 s, 1: pool lines of xray and AWG legs

}  // namespace config::diag
