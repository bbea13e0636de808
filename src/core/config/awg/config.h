// The "awg" form's configuration: the record the device is configured from, how a transport map
// becomes that record, and the checks it passes before any device sees it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/configyaml/config_node.h"
#include "util/result.h"

namespace config::awg {

// Generic JSON values: the pass-through maps keep what was served (numbers, booleans, texts).
using Json = nlohmann::json;
// Compact JSON text; invalid UTF-8 in served text becomes U+FFFD instead of an exception.
inline std::string awgDump(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct awgPeer {
  std::string PublicKey;
  std::string PresharedKey;  // empty: none
  std::string Endpoint;      // host:port
  std::vector<std::string> AllowedIPs;
  std::string PersistentKeepalive;
  std::map<std::string, Json> UAPI;
};

struct awgConfig {
  std::string PrivateKey;
  std::vector<std::string> Address;
  std::vector<std::string> DNS;
  std::int64_t MTU = 0;  // 0: the default
  std::optional<std::int64_t> Jc, Jmin, Jmax;
  std::optional<std::int64_t> S1, S2, S3, S4;
  std::string H1, H2, H3, H4;
  std::string I1, I2, I3, I4, I5;
  std::string HeaderProtectionKey;
  std::string ContentPaddingAddition, RekeyAfterTime, RekeyTimeout, RejectAfterTime,
      KeepaliveTimeout, MaxHandshakeAttempts;
  std::optional<bool> RandomTrailers, DisableCookies;
  std::map<std::string, Json> UAPI;
  std::vector<awgPeer> Peers;

  // Not decoded: set by the pool for an AWG leg (its tag, and whose log the lines go to).
  std::string legName;
  std::string logOwner;
};

// The configuration's free-text fields with their keys, in the form's order: read with coercion by
// the parser and kept on one line by validation. `Config` is awgConfig or const awgConfig.
template <class Config>
auto awgFlexFields(Config& c) {
  using Field = decltype(&c.H1);
  return std::array<std::pair<const char*, Field>, 15>{{
      {"h1", &c.H1},
      {"h2", &c.H2},
      {"h3", &c.H3},
      {"h4", &c.H4},
      {"i1", &c.I1},
      {"i2", &c.I2},
      {"i3", &c.I3},
      {"i4", &c.I4},
      {"i5", &c.I5},
      {"contentPaddingAddition", &c.ContentPaddingAddition},
      {"rekeyAfterTime", &c.RekeyAfterTime},
      {"rekeyTimeout", &c.RekeyTimeout},
      {"rejectAfterTime", &c.RejectAfterTime},
      {"keepaliveTimeout", &c.KeepaliveTimeout},
      {"maxHandshakeAttempts", &c.MaxHandshakeAttempts},
  }};
}

inline constexpr std::int64_t kAWGDefaultMTU = 1280;
// The largest in-tunnel MTU whose data message (MTU + 32 bytes) fits one datagram of the device.
inline constexpr std::int64_t kAWGMaxMTU = 65503;
inline constexpr std::int64_t kAWGDatagramMax = 65535;
// Sizes of the four WireGuard messages that S1..S4 pad (the data message without its payload).
inline constexpr std::int64_t kAWGInitiationSize = 148;
inline constexpr std::int64_t kAWGResponseSize = 92;
inline constexpr std::int64_t kAWGCookieReplySize = 64;
inline constexpr std::int64_t kAWGDataOverhead = 32;
inline constexpr std::int64_t kAWGMaxJc = 128;
// A junk datagram is one UDP datagram; nothing larger can be sent.
inline constexpr std::int64_t kAWGMaxJunkSize = 65535;

// The key tables.
const std::vector<std::string>& awgTopLevelKeys();  // accepted device keys, aliases included
const std::vector<std::string>& awgTransportKeys();
const std::vector<std::string>& awgPeerKeys();
const std::vector<std::pair<std::string, std::string>>& awgAliases();  // alias -> canonical
const std::vector<std::string>& awgTypedUAPIKeys();

// The device configuration as JSON text: the "config" text (JSON, a wg-quick style ".conf" text,
// or YAML), else the device keys of the map itself.
util::Result<std::string> awgConfigToJSON(const configyaml::ConfigNode& transport);
// Decodes, normalises and validates. Errors carry the values as written; see awgMaskObfuscation.
util::Result<awgConfig> parseAWGConfig(const configyaml::ConfigNode& transport);
// The same from the JSON text awgConfigToJSON gives.
util::Result<awgConfig> parseAWGConfigJSON(std::string_view json);
util::Result<void> validate(const awgConfig& cfg);
// The size a signature packet template describes, or why it is refused. `name` is "i1".."i5".
util::Result<std::int64_t> awgCheckSignaturePacket(std::string_view name, std::string_view tmpl);

// Keys of the map (and of its peers, as "peers[%d].%s") that the form does not know, sorted.
std::vector<std::string> awgUnknownKeys(const configyaml::ConfigNode& transport);

struct AWGFirstHop {
  std::string endpoint;
  bool isAWG = false;
};
// For a map whose "$type" is "awg": the peer endpoint, before any tunnel exists. Errors come with
// the obfuscation values masked.
util::Result<AWGFirstHop> AWGFirstHopForParse(const configyaml::ConfigNode& transport);

// A 32-byte key given as standard Base64 or 64 hex digits, as 64 lower-case hex digits.
util::Result<std::string> awgKeyHex(std::string_view key);
util::Result<std::array<std::uint8_t, 32>> awgKeyBytes(std::string_view key);

// Error text with the values of the obfuscation keys (jc, jmin, jmax, s1..s4, h1..h4, i1..i5)
// replaced, so that a log line or an error shown to the user does not hand out the fingerprint.
std::string awgMaskObfuscation(std::string_view text);
util::Error awgMaskedError(const util::Error& e);

}  // namespace config::awg
