// Where a probe stopped, in a few words for the route log: while it is still open, from the
// connection stage the transport exposes, and at its end, from its error and result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/legsel/types.h"

namespace config::legsel {

// The most the stage words take in a log line, in characters.
inline constexpr std::size_t kStageWordsMax = 60;

// The words of an open probe through a leg of kind `legKind` ("vision", "vless", "mux", "xhttp",
// "hy2", "awg", ...). `stage` null: no connection yet.
std::string legLiveWords(std::string_view legKind, const legConnStage* stage);
// The words of a finished probe.
std::string legEndWords(std::string_view legKind, const legProbeTrace* trace,
                        const legProbeResult& result);

// The same as one clean line: ";" turned into ",", cut to kStageWordsMax characters (the last one
// "…"); "stage unreadable" when the words cannot be computed.
std::string legLiveStage(std::string_view legKind, const legProbeTrace* trace);
std::string legEndStage(std::string_view legKind, const legProbeTrace* trace,
                        const legProbeResult& result);

// The one-line form used by both.
std::string legStageLine(std::string_view words);

// What failed locally, in the words of the race's log line: "no route to host", "network is
// unreachable", ... or "local network error".
std::string legLocalMark(const std::optional<util::Error>& err);

}  // namespace config::legsel
