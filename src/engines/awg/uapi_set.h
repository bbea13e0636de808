// The device side of the UAPI text: a "set" document (key=value lines, device keys first, then
// one group of peer keys after each public_key=) applied to the device's configuration. The
// plain-WireGuard keys keep their meaning; the AmneziaWG keys configure the framing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/awg/framing.h"
#include "engines/awg/session.h"
#include "util/result.h"

namespace engines::awg {

struct awgDevicePeer {
  Key32 publicKey{};
  Key32 presharedKey{};
  std::string endpoint;  // IP:port (IPv6 in brackets)
  std::vector<std::string> allowedIPs;
  std::uint32_t persistentKeepalive = 0;  // seconds, 0: off
};

struct awgDeviceConfig {
  std::optional<Key32> privateKey;
  std::uint16_t listenPort = 0;
  std::uint32_t fwmark = 0;
  awgObfuscation obfuscation;
  // Timer settings in seconds (and the handshake attempt limit) the timer driver reads; unset
  // ones keep WireGuard's values.
  std::map<std::string, std::uint32_t> timing;
  std::vector<awgDevicePeer> peers;
};

// Applies one "set" document (without the "set=1" line and the closing blank line). A refused
// document leaves `cfg` unchanged; the error names the key, never a key's value.
util::Result<void> awgApplyUAPISet(awgDeviceConfig& cfg, std::string_view text);

// The session settings for peer `i` of a configuration with a private key.
util::Result<awgSessionSettings> awgSessionSettingsFor(const awgDeviceConfig& cfg, std::size_t i);

}  // namespace engines::awg
