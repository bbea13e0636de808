// The host's log: plain sentences with a bracketed topic prefix at error, warn or info level. The
// lines go through the process's log sink; the file logger and the redacting formatter plug in
// there.
#pragma once

#include <string>

#include "util/log.h"

namespace host {

inline void logInfo(const std::string& line) { util::log::info(line); }
inline void logWarn(const std::string& line) { util::log::warn(line); }
inline void logError(const std::string& line) { util::log::error(line); }

}  // namespace host
