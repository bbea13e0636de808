// The device's log lines as the route log shows them: a filter that keeps the handshake story
// (the first initiation, completions with their retry count, retries at most every 30 s, give-ups
// always) and rate-gates the rest, and the uplink note that remembers a send failure that looked
// like a missing local route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engines/awg/device.h"
#include "util/clock.h"

namespace config::awg {

// When the last uplink send failure that carried a local-network mark happened, and why.
struct awgUplinkNote {
  std::atomic<std::int64_t> at{0};  // wall nanoseconds; 0: none
  std::atomic<std::shared_ptr<const std::string>> why;
};

// One line per key per 10 s (burst 1).
class awgRateGate {
 public:
  bool allow(const std::string& key, util::TimePoint now);

 private:
  std::mutex mu_;
  std::map<std::string, util::TimePoint> last_;
};

class awgLoggerNoted : public std::enable_shared_from_this<awgLoggerNoted> {
 public:
  // `leg`: the AWG leg's name, empty for the standalone form. Lines go to `sink` as
  // "[hh:mm:ss] [awg] text" (or "[awg] leg NAME: text").
  awgLoggerNoted(std::string leg, util::Clock& clock, std::shared_ptr<awgUplinkNote> uplink,
                 std::function<void(std::string_view)> sink);

  void verbose(std::string_view line);
  void error(std::string_view line);
  // The device logger that feeds this filter (holding it).
  engines::awg::awgLogger deviceLogger();

 private:
  void noteFailure(std::string_view line);
  void write(std::string_view text);
  std::string prefix() const;

  const std::string leg_;
  util::Clock& clock_;
  const std::shared_ptr<awgUplinkNote> uplink_;
  const std::function<void(std::string_view)> sink_;
  awgRateGate gate_;

  std::mutex mu_;
  bool sawInitiation_ = false;
  bool sawResponse_ = false;
  int retries_ = 0;   // retry lines since the last completion or give-up
  int heldBack_ = 0;  // retry lines not written since the last one written
  std::optional<util::TimePoint> lastRetryLine_;
};

// "hh:mm:ss" of a wall time in nanoseconds (local time).
std::string awgTimeOfDay(std::int64_t wallNs);

}  // namespace config::awg
