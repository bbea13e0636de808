// The reconnect policy: one process-wide record written by the app (as text or as a file) that
// switches in-core reconnecting on, carries the client identity for the control plane and tunes
// the leg selector. An apply replaces the whole record under the write lock, so a reader sees the
// old policy or the new one, never a mix.
#pragma once

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/reconnect/route_log_sink.h"
#include "util/clock.h"
#include "util/result.h"

namespace config::reconnect {

struct reconnectPolicy {
  bool enabled = false;
  bool noStats = false;
  int probeIntervalSec = 0;
  std::string notifyHost;
  std::string uuid, productCode, location, userAgent, appVersion, platform, osVersion, deviceUUID;
  std::string clientMetric, clientId, clientRev, clientIt, clientBc, clientEnv, clientChk,
      clientSys;
  std::string proof, proofError;  // secrets: never logged, files holding them are 0600
  std::string clientSn, clientUp, clientLd;
  std::vector<std::string> notifyHosts;
  bool mirrorLocked = false;
  bool coreFallback = false;
  std::string sessionID;
  std::string legSelect;
  std::string legProbe;
  bool bulkProbe = false;
  bool awgLegOff = false, hy2LegOff = false, legStallOff = false, legUdpFullOff = false;
  bool legToleranceSet = false;
  int legToleranceMs = 0;

  bool operator==(const reconnectPolicy&) const = default;
};

// Bounds on what the app may hand over: larger documents are refused, a larger text value or an
// interval outside 0..kMaxProbeIntervalSec counts as absent.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;
inline constexpr std::size_t kMaxPolicyValueBytes = 16 * 1024;
inline constexpr int kMaxProbeIntervalSec = 24 * 3600;
inline constexpr util::Duration kDefaultProbeInterval = std::chrono::seconds(30);

struct DecodedPolicy {
  reconnectPolicy policy;
  std::string toleranceRaw;  // the raw "legTolerance" text, for the tolerance note
  bool toleranceBad = false;
};

// Decodes a policy document. Errors name the offending key, never a value of the document.
util::Result<DecodedPolicy> decodeReconnectPolicy(std::string_view text);

// Reads a policy file: a regular file no larger than kMaxPolicyBytes, opened without following a
// final symbolic link or blocking on a FIFO.
util::Result<std::string> readPolicyFile(const std::string& path);

class PolicyStore {
 public:
  // `log` receives the tolerance line; empty means the route log.
  explicit PolicyStore(RouteLogSink log = {});

  // Decodes and applies `text`; on an error the previous policy stays in force.
  util::Result<void> apply(std::string_view text);
  reconnectPolicy snapshot() const;
  bool enabled() const;
  // probeIntervalSec when above 9, else kDefaultProbeInterval.
  util::Duration probeInterval() const;

  void setPath(std::string path);
  std::string path() const;
  // Applies the stored policy file when one is set and non-empty; failures change nothing.
  void reloadFromFile();

 private:
  void toleranceNote(std::string_view raw, bool bad);

  mutable std::shared_mutex mu_;
  reconnectPolicy policy_;
  mutable std::mutex pathMu_;
  std::string path_;
  std::mutex noteMu_;
  std::string lastShown_;
  RouteLogSink log_;
};

// The record of the process.
PolicyStore& policyStore();

util::Result<void> SetReconnectPolicy(std::string_view text);
void reloadReconnectPolicyFromFile();
bool reconnectEnabled();
util::Duration reconnectProbeInterval();

}  // namespace config::reconnect
