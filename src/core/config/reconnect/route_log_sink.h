// Where the reconnect machinery's lines for the user go. The route log module installs its writer
// here; until it does, lines go to the structured log so nothing is lost.
#pragma once

#include <functional>
#include <string_view>

namespace config::reconnect {

// One full line, source tag included ("[reconnect] ...", "[tunnel] ...").
using RouteLogSink = std::function<void(std::string_view line)>;

// Replaces the sink (an empty function restores the default); returns the previous one.
RouteLogSink setRouteLogSink(RouteLogSink sink);
void appendRouteLog(std::string_view line);

}  // namespace config::reconnect
