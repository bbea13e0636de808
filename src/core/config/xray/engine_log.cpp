#include "core/config/xray/engine_log.h"

namespace config::xray {

namespace {

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

bool xrayEngineLineDropped(std::string_view line) {
  // The engine announces every start; the transport already logs its own build.
  if (contains(line, "core: Xray ") && line.ends_with(" started")) return true;
  // Deprecation notices are for the configuration's author, not for the user.
  return contains(line, "common/errors: ") && contains(line, " is deprecated");
}

XrayEngineLog::XrayEngineLog(Sink sink, const util::Clock& clock, diag::logGate& gate,
                             diag::logGate& shortGate)
    : sink_(std::move(sink)), clock_(clock), gate_(gate), shortGate_(shortGate) {}

void XrayEngineLog::write(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) writeLine(line);
  }
}

void XrayEngineLog::writeLine(std::string_view line) {
  if (xrayEngineLineDropped(line)) return;
  std::string out = "[" + diag::logStampOf(clock_.wallNowNs()) + "] ";
  out += line;
  diag::logGate* gate = nullptr;
  if (contains(line, "error ping ")) {
    gate = &gate_;
  } else if (contains(line, "common/mux: failed to handler mux client connection")) {
    gate = &shortGate_;
  }
  if (gate) {
    // The stamped line is what a held line is later reported as, so it keeps its own time.
    auto passed = diag::gateLine(*gate, out);
    if (!passed) return;
    out = std::move(*passed);
  }
  out += '\n';
  if (sink_) sink_(out);
}

}  // namespace config::xray
