// The xray engine's log as it reaches the user's log: each engine line stamped with the wall-clock
// time of day, start banners and deprecation notices dropped, and the two chatty kinds (failed
// observatory pings, failing mux client connections) passed through log gates so a broken leg
// cannot flood the log.
//
// The writer owns nothing but its sink; the gates and the clock belong to the caller and must
// outlive it. Safe to call from several threads at once when the sink is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/config/diag/log_gate.h"
#include "util/clock.h"

namespace config::xray {

class XrayEngineLog {
 public:
  // Receives whole lines, stamped and ending with a line feed.
  using Sink = std::function<void(std::string_view line)>;

  // `gate` takes the ping failures (a long window), `shortGate` the mux client failures (a short
  // one); by default the process's engine gates, whose held lines are flushed per session.
  XrayEngineLog(Sink sink, const util::Clock& clock, diag::logGate& gate = diag::engineGate(),
                diag::logGate& shortGate = diag::engineShortGate());

  // One write from the engine: a line or several, with or without their line feeds.
  void write(std::string_view text);

 private:
  void writeLine(std::string_view line);

  Sink sink_;
  const util::Clock& clock_;
  diag::logGate& gate_;
  diag::logGate& shortGate_;
};

// Whether the engine line is one the user's log never shows.
bool xrayEngineLineDropped(std::string_view line);

}  // namespace config::xray
