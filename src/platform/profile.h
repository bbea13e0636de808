// The VPN profile from a file: a JSON object with "id" (the tunnel id), "transport" (what users
// hold: an access key, a bare transport configuration or the client configuration such as
// {"transport": "ss://..."}, as text or written inline as an object), "includeAllNetworks" and
// "excludeLocalNetworks" (false when absent) and "options" (the start options). It holds
// credentials, so a file that other users could read or change, or that belongs to someone other
// than this user or root, is refused.
#pragma once

#include <string>

#include "platform/provider.h"
#include "util/result.h"

namespace platform {

struct Profile {
  ProtocolConfiguration configuration;
  StartOptions options;
};

util::Result<Profile> loadProfile(const std::string& path);

// The client configuration text the provider gets for the profile's "transport" value, as the
// app would have stored it after the core's "ParseTunnelConfig": an access key or a map with
// neither "transport" nor "error" is the transport ({"transport": VALUE}); a client
// configuration is kept. Text that does not decode, and values of other types, pass unchanged
// for the provider to report.
nlohmann::json clientConfigurationOf(const nlohmann::json& transport);
// The same checks and parse for text already read (tests, stdin-free callers).
util::Result<Profile> parseProfile(const std::string& text);

}  // namespace platform
