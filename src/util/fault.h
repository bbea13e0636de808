// Faults: exceptions that escape to a task boundary. They are logged with a rate limit per site
// (the first three, then at most one per 5 s) with the stack text cut to 4096 bytes, and the
// boundary turns them into the safe result of that task.
#pragma once

#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/log.h"

namespace util {

inline constexpr std::size_t kFaultStackLimit = 4096;

// The text of a caught exception (the "failure value").
std::string describeException(const std::exception_ptr& e);
// The current call stack as text, cut to kFaultStackLimit bytes.
std::string currentStack();

class FaultLogger {
 public:
  explicit FaultLogger(const Clock& clock) : clock_(clock) {}
  static FaultLogger& global();

  // True if a fault at `site` may be logged now; counts it either way.
  bool allow(std::string_view site);
  // Logs at error level when allowed; `stack` is cut to kFaultStackLimit bytes and added as the
  // attribute "stack", and the number of faults held back since the last line as "count".
  void report(std::string_view site, std::string_view message, std::vector<log::Attr> attrs,
              std::string stack);

 private:
  struct SiteState {
    int logged = 0;
    TimePoint last{};
    int heldBack = 0;
  };
  const Clock& clock_;
  std::mutex mu_;
  std::map<std::string, SiteState, std::less<>> sites_;
};

}  // namespace util
