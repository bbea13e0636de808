// Durations written as configurations write them: "300ms", "1.5h", "2h45m", "-1s", "0".
#pragma once

#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace util {

// Units ns, us (or µs), ms, s, m, h; a sequence of decimal numbers each with its unit; an optional
// sign in front. Fails with `time: invalid duration "<text>"` (or `time: missing unit ...`).
Result<Duration> parseDurationText(std::string_view text);

// The same form back, shortest first: "250ms", "8.5s", "1m0s", "1h2m3.5s", "0s"; a fraction
// keeps only its significant digits.
std::string formatDurationText(Duration d);

}  // namespace util
