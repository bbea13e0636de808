// The vocabulary the leg selector shares with its prober, its leg memory and the transport: probe
// kinds and results, the connection stage a probe can read, the memory and policy records.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/legs.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace config::legsel {

using util::Duration;
using util::TimePoint;

// Probe kinds.
inline constexpr int kProbeLight = 0;  // a small HTTP request through the leg
inline constexpr int kProbeUDP = 1;    // a DNS query, with the full-size datagram check
inline constexpr int kProbeBulk = 2;   // a download of a fixed body

// A probe that got nothing back before its time-out, or a selector-side time-out.
inline constexpr const char* kProbeNoReply = "no reply from the probe target in time";

struct legProbeResult {
  bool ok = false;
  bool hard = false;       // the leg refused (reset, refused, bad auth): not silence
  bool local = false;      // the device's own network failed
  bool cancelled = false;  // the probe was called off; no evidence either way
  bool frozen = false;     // a bulk download stalled part-way
  bool inconclusive = false;
  bool notEvidence = false;  // the failure says nothing about the leg
  Duration ttfb{};           // from the probe's start to the answer
  std::int64_t rx = 0;       // bytes received on the wire
  std::int64_t body = 0;     // body bytes (bulk)
  std::optional<util::Error> err;
  bool noResp = false;
  bool cut = false;
  bool silent = false;
  std::string full;  // the full-size check's note

  // A failure with none of hard, local, cancelled is silence.
  bool isSilence() const { return !ok && !hard && !local && !cancelled; }
  std::string errText() const { return err ? err->text() : std::string(); }
};

// What a connection through a leg can tell about how far it got.
struct legConnStage {
  bool own = false;        // the probe has a carrier of its own
  bool tcp = false;        // TCP to the first hop is up
  bool hop = false;        // the leg is a chain through a first hop
  bool muxed = false;      // the stream is multiplexed
  bool shared = false;     // the stream rides a shared carrier
  bool taken = false;      // the leg took the request
  bool waitKnown = false;  // the kernel's unacknowledged-data state is known
  bool waits = false;      // data waits unacknowledged
  std::uint64_t rx = 0;    // bytes received
};

class legConnStager {
 public:
  virtual ~legConnStager() = default;
  virtual legConnStage legStage() const = 0;
};

// Per light probe: the first connection and the first error, for the stage words. Safe on any
// thread; once dropped it records nothing.
class legProbeTrace {
 public:
  void setConn(std::shared_ptr<legConnStager> c) {
    std::lock_guard lk(mu_);
    if (!dropped_ && !conn_) conn_ = std::move(c);
  }
  void noteErr(const util::Error& e) {
    std::lock_guard lk(mu_);
    if (!dropped_ && !raw_) raw_ = e;
  }
  void drop() {
    std::lock_guard lk(mu_);
    dropped_ = true;
  }
  std::shared_ptr<legConnStager> conn() const {
    std::lock_guard lk(mu_);
    return conn_;
  }
  std::optional<util::Error> raw() const {
    std::lock_guard lk(mu_);
    return raw_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<legConnStager> conn_;
  std::optional<util::Error> raw_;
  bool dropped_ = false;
};

// Context values the selector sets on a probe's context.
inline constexpr const char* legProbeTraceKey = "legsel.trace";       // shared_ptr<legProbeTrace>
inline constexpr const char* legBulkEarlyKey = "legsel.bulkEarly";    // bool
inline constexpr const char* legOwnCarrierKey = "legsel.ownCarrier";  // bool

class legProber {
 public:
  virtual ~legProber() = default;
  virtual util::Task<legProbeResult> probe(util::Context ctx, std::string tag, int kind,
                                           int attempt) = 0;
};

// --- leg memory ----------------------------------------------------------------------------------

struct legMemCooled {
  std::string id;
  std::string cause;
  std::int64_t untilMs = 0;  // wall time, ms since the Unix epoch
};

struct legMemOrder {
  std::vector<std::string> ids;  // leg ids, best first, cooling last
  Duration headDelay{};
  std::vector<legMemCooled> cooled;
};

class legMemory {
 public:
  virtual ~legMemory() = default;
  virtual legMemOrder order(const std::string& netKey,
                            const std::vector<config::xray::xrayLeg>& legs) = 0;
  virtual void noteGood(const std::string& netKey, const std::string& id, Duration ttfb) = 0;
  virtual void noteLight(const std::string& netKey, const std::string& id, Duration ttfb) = 0;
  virtual void noteBulk(const std::string& netKey, const std::string& id, Duration ttfb) = 0;
  virtual void noteDead(const std::string& netKey, const std::string& id,
                        const std::string& cause) = 0;
};

// --- policy --------------------------------------------------------------------------------------

// The reconnect policy's values together with the transport's traffic policy.
struct legPolicy {
  bool bulk = false;
  bool blockUDP = false;
  bool blockQUIC = false;
  bool awgOff = false;
  bool hy2Off = false;
  std::string legSelect;
  bool stallOff = false;
  bool udpFullOff = false;
  std::string legProbe;
  int toleranceMs = -1;  // -1: the policy sets none
};

}  // namespace config::legsel
