// Building an engine instance for the xray transport: the leg plan, the engine's refusals of log
// files, the process-wide build lock, isolation of outbounds the engine refuses, and the record
// the transport keeps. Also the reuse key that tells whether a running instance can serve a
// configuration parsed again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/leg_plan.h"
#include "engines/xray/engine.h"
#include "util/result.h"

namespace config::xray {

// Why a build runs: a parse-only build (a fetched configuration checked before use) starts nothing
// that outlives it; a cross-core build is a candidate the core switch may take.
enum class XrayBuildMode { kNormal, kParseOnly, kCrossCore };

// The TLS fingerprint extras that travel with a configuration.
struct xrayUTLSExtras {
  std::string clientHelloRaw;
  bool disablePQ = false;
  bool operator==(const xrayUTLSExtras&) const = default;
};

// The reuse key: the normalized JSON, the fingerprint extras, and the policy switches that shape
// the plan (the same text under another policy is another instance).
std::string xrayReuseKey(const std::string& json, const xrayUTLSExtras& extras,
                         XrayPolicySwitches policy);

struct xrayObShape {
  bool muxed = false;
  bool shared = false;
};

struct xrayBuild {
  std::shared_ptr<engines::xray::Instance> inst;
  std::string json;  // what the instance runs
  bool hasDirect = false;
  bool muxed = false;
  bool shared = false;
  std::string firstHop;
  std::map<std::string, xrayObShape> obShapes;
  xrayLegPlan plan;
  std::vector<std::string> planNotes;
  XrayPolicySwitches pol;
};

// How long the engine keeps watching a flow's uplink after the node ended its side.
inline constexpr util::Duration kXrayUplinkWatchAfterEnd = std::chrono::seconds(2);

struct XrayBuildInputs {
  std::string json;  // normalized, server names already resolved
  // The client's own engine log; the only error-log file a configuration may name.
  std::string engineLogPath;
  bool glue = false;  // the client's selector chooses legs
  XrayPolicySwitches policy;
  XrayBuildMode mode = XrayBuildMode::kNormal;
  engines::xray::Engine* engine = nullptr;
  engines::xray::InstanceOptions options;
  // The pool log: carrier lines (drains, holds, the ACK-loss watch) go there.
  std::function<void(const std::string&)> poolLog;
};

// Builds and starts the instance. Errors read "parse xray config: ...", "create xray instance:
// ...", "start xray instance: ..." or name the refused log file.
util::Result<xrayBuild> xrayBuildInstance(const XrayBuildInputs& in);

// Adds the instance's drain record and puts the carrier hooks into its default system dialer:
// the socket control before every connect, carrier recording after every dial, and the
// acknowledgement-loss watch over every TCP connection it makes (on `clock`, lines to `poolLog`).
void xrayInstallCarrierHooks(engines::xray::Instance& inst, util::Clock* clock,
                             std::function<void(const std::string&)> poolLog);

}  // namespace config::xray
