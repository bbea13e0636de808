// Server names of an xray configuration resolved before the engine is built, so that the engine
// dials addresses the core found through its own resolver (never through the tunnel), while the
// TLS and HTTP layers keep using the names (pinned into serverName, Host or authority).
//
// Outbounds that dial through another outbound keep their names: the far end resolves them. XHTTP
// download legs (downloadSettings) are resolved too when their name can be kept for TLS or for
// the Host header; their lookups are short, and a name whose lookup failed recently is not tried
// again for a while (a memo the caller keeps across builds). During a re-dial a name that does not
// resolve now falls back to the address it had last time (a record the caller keeps).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/json.h"
#include "net/resolver.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::xray {

// All lookups of one resolution are joined within this time; names without an answer stay names.
inline constexpr util::Duration kXrayResolveDeadline = std::chrono::seconds(7);
// One server-name lookup during a re-dial.
inline constexpr util::Duration kXrayRedialLookupLimit = std::chrono::seconds(6);
// One download-leg lookup; slower ones are left to the engine's resolver.
inline constexpr util::Duration kXrayDownloadLookupLimit = std::chrono::seconds(4);
// How long a failed download-leg lookup is not repeated.
inline constexpr util::Duration kXrayDownloadFailMemo = std::chrono::seconds(60);

// The server address of an outbound as "host:port" (a host containing ":" in brackets), the bare
// host when no port is given, or empty when the outbound names no server. AWG outbounds answer
// with their first peer's endpoint.
std::string xrayServerHostPort(const Json& outbound);

// The server entry of an outbound: "settings" itself for the flat form of the protocols that have
// one, else the first object of settings.vnext or settings.servers; null when there is none.
const Json* xrayServerEntry(const Json& outbound);
Json* xrayServerEntry(Json& outbound);

// Keeps `name` for the TLS and HTTP layers of an outbound whose address became an IP: the TLS or
// REALITY serverName, and by network the websocket Host header, the gRPC authority, the
// HTTP-upgrade host or the XHTTP host. Nothing already there is overwritten. True when it changed
// the outbound.
bool xrayPinDomain(Json& outbound, const std::string& name);
// The same for an XHTTP download leg (its downloadSettings object): the TLS or REALITY serverName,
// otherwise the host of its XHTTP settings.
bool xrayPinDownloadDomain(Json& downloadSettings, const std::string& name);

// Download-leg names whose lookup failed or timed out lately. Owned by the caller, kept across
// builds; safe on any thread.
class XrayDownloadLookupMemo {
 public:
  bool recentlyFailed(const std::string& name, util::TimePoint now) const;
  void noteFailed(const std::string& name, util::TimePoint now);
  void noteAnswered(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::map<std::string, util::TimePoint> failedAt_;
};

// The last address each server name resolved to. Owned by the caller (it outlives re-dials);
// safe on any thread.
class XrayLastKnownAddrs {
 public:
  void remember(const std::string& name, const std::string& ip);
  std::optional<std::string> find(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> byName_;
};

struct XrayResolveDeps {
  // Required. Build: the pre-tunnel server-name resolver; re-dial: the out-of-band one.
  std::shared_ptr<net::Resolver> resolver;
  // Required; must outlive the call.
  util::Clock* clock = nullptr;
  // A re-dial: server lookups get kXrayRedialLookupLimit each, and a name that does not resolve
  // takes its last-known address.
  bool redial = false;
  // Optional, owned by the caller and must outlive the call.
  XrayDownloadLookupMemo* downloadMemo = nullptr;
  XrayLastKnownAddrs* lastKnown = nullptr;
};

struct XrayResolveResult {
  std::string json;  // the configuration, re-encoded only when something changed
  bool changed = false;
  std::vector<std::string> notes;  // route-log lines for the caller to log
  int serverNamesResolved = 0;     // distinct server names that got an address (re-used included)
  int serverNamesLeft = 0;         // distinct server names left for the engine
};

// Resolves the server names of `json` (an xray configuration). Never fails: a text that does not
// decode, or a name that does not resolve, is passed on as it is. The lookups end with `ctx`.
util::Task<XrayResolveResult> xrayResolveServersIn(util::Context ctx, std::string json,
                                                   XrayResolveDeps deps);

}  // namespace config::xray
