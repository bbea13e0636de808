// What `VpnExtension status` shows of a running provider: its state, the transport in use
// (its form and route kind, the server's address never in clear), the tunnel's counters, the UDP
// verdict and the last error. The provider answers the app message "fetchTunnelStatus" with the
// JSON form; the command prints it as it is (--json) or as lines for people.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace host {

inline constexpr const char* kFetchTunnelStatusMessage = "fetchTunnelStatus";

struct TunnelStatus {
  // "starting", "connected", "reasserting", "stopping", "stopped" or "failed"; "not running" is
  // what the command says when no provider answers.
  std::string state;
  std::string transportForm;  // "ss", "xray", "awg", ...; "text" or "map" when it names none
  std::string route;          // "tunneled" or "direct"; empty before the first connect
  std::string firstHop;       // redacted: the port only
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::uint64_t failedTunWrites = 0;
  std::uint64_t ipv6Refused = 0;
  bool udpSupported = false;
  std::string udpVerdict;  // the core's deferred verdict: "supported", "unsupported", "pending"
  std::optional<nlohmann::json> lastError;  // the stored record {"errorCode", "errorJson"}

  nlohmann::ordered_json toJson() const;
  // Lines for a person, one field each.
  std::string toText() const;
};

// Reads a status back from its JSON form; fields that are missing or of the wrong kind stay at
// their defaults, so an older or newer provider's answer still prints.
TunnelStatus tunnelStatusFromJson(const nlohmann::json& doc);

// The transport's form, read from the client configuration text: the scheme of an access key or
// the "$type" of a transport map. Only a short identifier is taken, so nothing else of the text
// (a password, a host) can pass through.
std::string transportFormOf(const std::string& clientConfigText);

// "host:port" with the host hidden: "[server]:PORT". Empty stays empty; text that is no
// host and port becomes "[server]".
std::string redactFirstHop(const std::string& firstHop);

// The last-error record as stored (JSON text) as an object, its texts redacted as log lines are;
// nothing for no record, the text under "record" when it does not decode.
std::optional<nlohmann::json> lastErrorRecord(const std::optional<std::string>& stored);

// The verdict word of the core's "DeferredUDPVerdict" value ("3:supported" -> "supported").
std::string udpVerdictWord(const std::string& value);

}  // namespace host
