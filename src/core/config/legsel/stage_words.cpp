#include "core/config/legsel/stage_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "core/config/legsel/probe_classify.h"

namespace config::legsel {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool tlsKind(std::string_view kind) {
  return kind == "vision" || kind == "vless";
}

std::string shortErr(const std::optional<util::Error>& err) {
  return err ? err->text() : std::string("no error");
}

std::optional<std::string> awgWords(std::string_view t, const std::optional<util::Error>& err) {
  if (!has(t, "awg leg ")) return std::nullopt;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTable = {{
      {"cooling down", "awg: cooling down after an earlier failure"},
      {"no handshake", "awg: no handshake in time"},
      {"could not be built", "awg: the device could not be built"},
      {"unusable config", "awg: the device could not be built"},
      {"was closed while it was coming up", "awg: the device could not be built"},
      {"connect timed out", "awg: connect through the tunnel timed out"},
      {"connect failed", "awg: connect through the tunnel failed"},
      {"did not resolve", "awg: the probe name did not resolve in the tunnel"},
      {"in use with another config", "awg: its key is in use with another config"},
      {"the connection broke", "awg: the connection through the tunnel broke"},
  }};
  for (const auto& [part, words] : kTable) {
    if (has(t, part)) return std::string(words);
  }
  return "awg: " + shortErr(err);
}

}  // namespace

std::string legLocalMark(const std::optional<util::Error>& err) {
  if (!err) return "local network error";
  std::string t = lower(err->text());
  for (std::string_view mark : {"no route to host", "network is unreachable", "network is down",
                                "unreachable host", "unreachable network", "dead network"}) {
    if (has(t, mark)) return std::string(mark);
  }
  auto code = err->code();
  if (code == std::errc::host_unreachable) return "no route to host";
  if (code == std::errc::network_unreachable) return "network is unreachable";
  if (code == std::errc::network_down) return "network is down";
  return "local network error";
}

std::string legLiveWords(std::string_view kind, const legConnStage* stage) {
  if (stage == nullptr) return "no reply";
  const legConnStage& s = *stage;
  const bool tls = tlsKind(kind);
  if (s.taken) {
    if (s.own && s.waitKnown && s.waits) return "sent: the request got no ACK";
    if (!s.muxed && kind != "mux" && kind != "xhttp") {
      return "probe: the leg took the request, no reply";
    }
  }
  if (s.muxed || kind == "mux") return "mux: no reply (carrier state not visible)";
  if (kind == "xhttp") return "xhttp: no reply (carrier state not visible)";
  if (kind == "hy2") return "quic: QUIC handshake / auth not completed";
  if (kind == "awg") return "awg: no connection through the tunnel yet";
  if (!s.own) return "no reply (carrier state not visible)";
  if (s.hop && !s.tcp) {
    if (!s.waitKnown) return "chain: first hop TCP up, no answer";
    if (!s.waits) return "chain: first hop TCP up, no answer through the chain";
    return "chain: first hop TCP up, nothing back after its data";
  }
  if (!s.tcp) return "dial: TCP connect not completed";
  if (!s.waitKnown) return tls ? "tls: TCP up, no ServerHello" : "handshake: TCP up, no answer";
  if (s.waits) {
    return fmt::format("{}: TCP up, nothing back after {} (no ACK)", tls ? "tls" : "handshake",
                       tls ? "the ClientHello" : "its first data");
  }
  if (s.rx > 0) {
    return fmt::format("{}{} B back",
                       tls ? "tls: handshake stopped after " : "handshake: stopped after ", s.rx);
  }
  return tls ? "tls: TCP up, ClientHello acked, no ServerHello"
             : "handshake: TCP up, data acked, no answer";
}

std::string legEndWords(std::string_view kind, const legProbeTrace* trace,
                        const legProbeResult& r) {
  if (r.ok) return "ok";
  if (r.local) return "local: " + legLocalMark(r.err);
  if (r.cancelled) return "cancelled";
  if (r.notEvidence) return "not leg evidence: " + shortErr(r.err);
  std::optional<util::Error> raw = trace ? trace->raw() : std::nullopt;
  std::string t = lower(r.err ? r.err->text() : std::string());
  if (raw) t += " | " + lower(raw->text());

  const bool idle = has(t, "timeout: no recent network activity");
  const bool handshake = has(t, "timeout: handshake did not complete in time");
  // A QUIC time-out sooner than any time-out of a connection begun by this probe could fire
  // belongs to a connection (or handshake) the leg had opened before.
  if ((idle || handshake) && r.ttfb > Duration::zero() && r.ttfb < kLegQUICEarlyTimeout) {
    return fmt::format(
        "quic: an older {} timed out < {}s into the probe", idle ? "connection" : "handshake",
        std::chrono::duration_cast<std::chrono::seconds>(kLegQUICEarlyTimeout).count());
  }
  if (idle) {
    return has(t, "roundtrip err") ? "quic: no reply to the QUIC handshake (idle timeout)"
                                   : "quic: the QUIC connection went silent (idle timeout)";
  }
  if (handshake) return "quic: QUIC handshake did not complete in time";
  if (has(t, "auth failed")) return "auth: the server refused the auth";
  if (has(t, "processed invalid connection") || has(t, "received real certificate")) {
    return "reality: a real certificate came back (not our server)";
  }
  if (auto w = awgWords(t, r.err)) return *w;
  if (has(t, "reality:")) return "reality: " + shortErr(r.err);
  if (has(t, "connection refused") || has(t, "actively refused") || has(t, "winapi error #10061")) {
    return "refused: TCP connect refused";
  }
  if (has(t, "connection reset")) return "reset: connection reset";
  if (has(t, "broken pipe")) return "reset: broken pipe";
  if (has(t, "dial tcp") && has(t, "i/o timeout")) return "dial: TCP connect timed out";
  if (has(t, "dial tcp") && has(t, "operation was canceled")) {
    return "dial: TCP connect not completed";
  }
  if (has(t, "i/o timeout")) return "timeout: i/o timeout";
  if (has(t, "deadline exceeded")) return "timeout: deadline exceeded";
  if (has(t, "timed out")) return "timeout: timed out";
  if (trace != nullptr) {
    if (auto conn = trace->conn()) {
      legConnStage s = conn->legStage();
      return legLiveWords(kind, &s);
    }
  }
  return r.err ? r.err->text() : legLiveWords(kind, nullptr);
}

std::string legStageLine(std::string_view words) {
  std::string line;
  line.reserve(words.size());
  for (char c : words) {
    if (c == ';') {
      line += ',';
    } else if (c == '\n' || c == '\r' || c == '\t') {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  // Count characters, not bytes, so a cut never splits a UTF-8 sequence.
  std::size_t chars = 0, cutAt = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == kStageWordsMax - 1) cutAt = i;
    ++chars;
  }
  if (chars > kStageWordsMax) line = line.substr(0, cutAt) + "…";
  return line;
}

std::string legLiveStage(std::string_view kind, const legProbeTrace* trace) {
  try {
    std::shared_ptr<legConnStager> conn = trace ? trace->conn() : nullptr;
    if (!conn) return legStageLine(legLiveWords(kind, nullptr));
    legConnStage s = conn->legStage();
    return legStageLine(legLiveWords(kind, &s));
  } catch (...) {
    return "stage unreadable";
  }
}

std::string legEndStage(std::string_view kind, const legProbeTrace* trace,
                        const legProbeResult& result) {
  try {
    return legStageLine(legEndWords(kind, trace, result));
  } catch (...) {
    return "stage unreadable";
  }
}

}  // namespace config::legsel
