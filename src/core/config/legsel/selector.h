// The leg selector of one xray transport instance: which member leg each balancer is pinned to,
// the gate every new dial of the instance passes, and the verdicts the tunnel reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/legsel/deps.h"
#include "core/config/xray/conn_host.h"
#include "core/config/xray/legs.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/error.h"

namespace config::legsel {

// The texts every caller of a closed or blocked selector gets.
inline constexpr const char* kSelClosed = "xray: the leg selector is closed";
inline constexpr const char* kSelNoLegInTime = "xray: no leg was chosen in time";
inline constexpr const char* kSelRequiredDown = "xray: the required leg is unavailable";
inline constexpr const char* kSelNoLeg = "xray: no leg of the pool is available";
// The blackhole target a UDP balancer is pinned to when it must carry nothing.
inline constexpr const char* kSelHoleTag = "qv-hole";

struct legSnapLeg {
  std::string Tag, Kind, St, Why;
  std::int64_t RttMs = 0;
  std::string Err, Race, Addr;
  bool Asked = false;
  std::int64_t UdpMs = 0;
};

struct legSnapSwitch {
  std::int64_t T = 0;  // seconds since the selector began
  std::string From, To, Why;
};

struct legSnapDropped {
  std::string Tag, Why;
};

struct legSelSnapshot {
  int V = 1;
  std::string Mode, Phase, ActiveTCP, ActiveUDP;
  std::int64_t RaceMs = 0;
  int Touched = 0, Mismatch = 0;
  std::vector<std::string> Required;
  bool ReqDown = false, Offline = false;
  std::vector<legSnapDropped> Dropped;
  std::vector<legSnapLeg> Legs;
  std::vector<legSnapSwitch> Switches;
  std::vector<std::string> Dead;  // "tag:cause"
  bool Report = false, UDPBlocked = false;
  std::string Decision;
  std::int64_t DecisionMs = 0;
  std::string DecisionNote;
  bool DecisionRace = false;
  std::string RaceWhy;
};

// The selector as the transport, the liveness supervisor and the connections hold it.
class legSelector : public config::xray::legSelector {
 public:
  virtual std::string activeTCP() = 0;
  virtual void adopt(std::shared_ptr<const config::xray::xrayLegPlan> plan,
                     std::shared_ptr<legRouter> router) = 0;
  virtual std::int64_t badRTT(const std::string& tag) = 0;
  virtual bool blocked() = 0;
  virtual void close(const std::string& reason) = 0;
  virtual util::Task<util::Result<void>> connectVerdict(util::Duration timeout) = 0;
  virtual bool onDegraded(const std::string& tag, std::int64_t rttMs) = 0;
  virtual bool onProbeMiss(const std::string& tag) = 0;
  virtual void onReferenceAnswered() = 0;
  virtual void onSameConfigAnswered() = 0;
  virtual void onSample(const std::string& tag, std::int64_t rttMs, bool ok) = 0;
  virtual void onSupervisorDead() = 0;
  virtual util::Task<bool> reRace(std::string reason, bool flag) = 0;
  virtual std::pair<bool, std::string> redialHold(const std::string& reason) = 0;
  virtual bool requiredDown() = 0;
  virtual std::vector<std::string> requiredTags() = 0;
  virtual legSelSnapshot snapshot() = 0;
  virtual void start() = 0;
  // Fires once with the UDP verdict: none when a leg carries UDP.
  virtual std::shared_ptr<util::Signal> udpVerdict() = 0;
  // A closed selector refuses everything; its transport drops it.
  virtual bool isClosed() = 0;
  // The last re-race ended because a fresh configuration arrived.
  virtual bool reRaceWasCut() = 0;
  // Named by the interface; nobody calls them and they do nothing (a network change is seen
  // through the network key on every entry).
  virtual std::string activeUDP() { return {}; }
  virtual void onNetworkChange() {}
  virtual void redialPassed() {}
};

std::shared_ptr<legSelector> newXrayLegSel(std::shared_ptr<const config::xray::xrayLegPlan> plan,
                                           legSelDeps deps);

// --- the process's selectors ---------------------------------------------------------------------

void legSelRegister(const std::shared_ptr<legSelector>& s, std::int64_t epoch);
void legSelUnregister(const legSelector* s);
int legSelRegistered();
// Closes every registered selector of another epoch ("a newer connection replaced it").
void legSelCloseStale(std::int64_t epoch);
void legSelCloseAll(const std::string& reason);
// A hook run first by closeLegSelectors (the reconnect waiter's wake-up lives above this layer).
void legSelSetCloseHook(std::function<void(const std::string&)> hook);
void closeLegSelectors(const std::string& reason);
void legSelCloseFor(const config::reconnect::liveTransport* transport, const std::string& reason);

// True only for core type "xray" when the new configuration's leg metadata lists exactly the same
// required tags (order ignored).
bool legSameRequired(std::string_view coreType, std::string_view configBytes,
                     const std::vector<std::string>& required);

// --- publication ---------------------------------------------------------------------------------

struct legPinsJob {
  std::int64_t epoch = 0;
  std::weak_ptr<config::reconnect::liveTransport> transport;
  bool died = false;
  legSelSnapshot snap;
};

// Where published pins go (route log, route block, telemetry); set once by the layer that owns
// them.
void legPinsSetApplier(std::function<void(const legPinsJob&)> apply);
// Appends a job to the process-wide queue (16 jobs; the 17th drops the oldest and keeps its
// `died` flag and, in the same epoch, its route decision) and starts the drain on `ex`.
void legPinsPublish(legPinsJob job, const util::Executor& ex);
// Jobs waiting (for tests).
std::vector<legPinsJob> legPinsPending();
void legPinsResetForTest();

}  // namespace config::legsel
