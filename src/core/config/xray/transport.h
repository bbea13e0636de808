// The xray transport: a running engine instance offered to the packet path as a dialer of TCP
// streams and a listener of UDP packets. It owns the instance's life (the build, steering without
// a selector, the evidence its connections report) and is the live transport the supervisor
// drives.
//
// Ownership: held by shared_ptr (its pair, the live-transport slot); timers and background work
// hold it weakly. The instance fields are guarded by one reader-writer lock that dials take only
// long enough to copy them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/config/policy/traffic_policy.h"
#include "core/config/reconnect/live_transport.h"
#include "core/config/transport.h"
#include "core/config/xray/conn_host.h"
#include "core/config/xray/engine_log.h"
#include "core/config/xray/instance_build.h"
#include "core/config/xray/leg_health.h"
#include "core/config/xray/route_switch.h"
#include "net/env.h"

namespace config::legsel {
class legSelector;
}

namespace config::xray {

class xrayUDPEvidence;

class xrayTransport final : public reconnect::liveTransport,
                            public xrayConnHost,
                            public std::enable_shared_from_this<xrayTransport> {
 public:
  struct Deps {
    net::Env env;
    std::shared_ptr<engines::xray::Engine> engine;
    std::string engineLogPath;
    // Server addresses on loopback are refused by the engine unless set (tests, closed
    // namespaces).
    bool allowLocalServers = false;
    // Where "[xray] ..." lines go; empty: the route log.
    std::function<void(const std::string&)> log;
  };

  xrayTransport(Deps deps, std::string json, xrayUTLSExtras extras, policy::TrafficPolicy tp);
  ~xrayTransport() override;

  // Builds the instance (resolving server names first) and installs it.
  util::Task<util::Result<void>> start(XrayBuildMode mode, XrayPolicySwitches policy);
  // Closes the running instance; later dials fail with "xray: transport closed".
  void close();
  bool isClosed() const;

  // The pair the packet path uses: streams through dialStream, datagrams through ListenPacket.
  TransportPairRef pair();
  const xrayLegPlan& plan() const;
  std::shared_ptr<engines::xray::Instance> instance() const;

  // liveTransport.
  std::string avoided() override;
  std::string_view coreKind() const override { return "xray"; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStreamNoSpread(
      util::Context ctx, net::Destination dest) override;
  bool livenessVeto() override { return false; }
  bool maybeSwitchRoute(std::int64_t rttMs) override;
  // Re-dials in place: the selector re-races the first two same-configuration re-dials, then a
  // new instance of the last-known-good (or the fresh) configuration replaces the running one and
  // must answer a liveness probe. A fresh configuration whose instance does not answer stays
  // parked until a later same-configuration re-dial finds it answering.
  util::Task<bool> rebuild(std::string json, std::uint64_t epoch) override;
  // The configuration to re-dial from: the parked fresh one while its instance runs, else the
  // last-known-good.
  std::string runningConfigJSON() const;

  // xrayConnHost.
  xrayConnView view() const override;
  std::shared_ptr<xrayFlowTable> flows() override;
  util::Clock& clock() override { return *deps_.env.clock; }
  util::Executor executor() override { return deps_.env.executor; }
  void noteLegFailure(const std::shared_ptr<engines::xray::Instance>& inst, const std::string& leg,
                      const std::string& why, std::string_view cause) override;
  void noteLegSuccess(const std::shared_ptr<engines::xray::Instance>& inst,
                      const std::string& leg) override;
  bool legAnsweredSince(const std::string& leg, util::TimePoint since) override;
  bool drainSilentCarriers(const std::string& leg) override;
  void resetRedials() override { redials_.store(0); }
  void logOutboundError(const std::string& text) override;
  void poolLog(const std::string& line) override;
  std::string udpNeverCarried() const override;
  // What the leg selector found about UDP: a non-empty `text` says no leg carries UDP now (why),
  // an empty one clears it. Only for the selector's own epoch.
  void noteSelUDPRoute(std::int64_t epoch, const std::string& text);

  bool hasDirect() const;

  // Selector and supervisor plumbing.
  // Attaches a leg selector over `plan` for the connection `epoch` and starts it.
  void startSelector(std::shared_ptr<const xrayLegPlan> plan, std::int64_t epoch);
  std::shared_ptr<legsel::legSelector> selector() const;
  std::string legKind(const std::string& tag) const;
  // The plan's required tags, else the running configuration's leg metadata.
  std::vector<std::string> requiredTags() const;
  struct LegRoute {
    std::string label;  // protocol "/" transport "/xray"
    std::string addr;   // the leg's server host:port
  };
  LegRoute legRoute(const std::string& tag) const;
  // The gate of the traffic-policy layer's own dials (BitTorrent connections it would answer
  // at once): refused while the leg selector is blocked or closed, as the pool's dials are.
  policy::DialGate gateFn();
  // The liveness probe went unanswered: without a selector, fail over the leg of a background
  // miss of the last 15 s. Returns whether a leg was failed over.
  bool evadeDeadRoute();
  // Lines the build produced (notes, the pool line), for the caller to show.
  const std::vector<std::string>& buildLines() const { return buildLines_; }

 private:
  void log(const std::string& line);
  // Moves new connections of every balancer that uses `dead` to an alive alternative, and hands
  // the choice back once the observatory agrees or the pin time is over.
  void failoverDeadLeg(const std::shared_ptr<engines::xray::Instance>& inst,
                       const std::string& dead, const std::string& why);
  void watchDeadPin(std::uint64_t gen);
  XrayBuildInputs buildInputs(std::string json, XrayBuildMode mode, XrayPolicySwitches policy);
  util::Task<std::string> resolveServers(std::string json);
  // Makes `built` the running instance (under the write lock); returns the one it replaces.
  std::shared_ptr<engines::xray::Instance> installLocked(xrayBuild built);
  // One liveness probe through the running instance.
  util::Task<bool> probeAlive();

  Deps deps_;
  const policy::TrafficPolicy tp_;
  std::vector<std::string> buildLines_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<engines::xray::Instance> inst_;
  bool hasDirect_ = false, muxed_ = false, shared_ = false, pooled_ = false;
  std::map<std::string, xrayObShape> obShapes_;
  std::string rebuildJSON_;
  xrayUTLSExtras rebuildFP_;
  xrayUTLSExtras extras_;
  // A fresh configuration that was built but did not answer, parked with its instance.
  std::string pendingJSON_;
  xrayUTLSExtras pendingFP_;
  std::shared_ptr<engines::xray::Instance> pendingInst_;

  std::shared_ptr<const xrayLegPlan> plan_ = std::make_shared<xrayLegPlan>();
  std::string runningJSON_;
  std::string udpNever_;     // the configuration's own verdict
  std::string selUDPNever_;  // the leg selector's, which comes first
  std::int64_t selEpoch_ = 0;
  bool closed_ = false;
  std::shared_ptr<legsel::legSelector> sel_;

  std::mutex flowsMu_;
  std::shared_ptr<xrayFlowTable> flows_;

  xrayLegHealth health_{*deps_.env.clock};
  xrayDeadLegTiming deadTiming_;
  std::mutex legsMu_;
  std::map<std::string, util::TimePoint> drainedAt_;
  util::TimePoint lastErrLog_{};
  struct DeadPin {
    std::uint64_t gen = 0;
    std::string leg;
    std::vector<std::string> balancers;
    std::weak_ptr<engines::xray::Instance> inst;
    util::TimePoint since{}, until{};
    bool observatory = true;  // the balancers' strategies read the observatory
    std::shared_ptr<util::Timer> timer;
  };
  DeadPin deadPin_;  // guarded by legsMu_

  std::atomic<int> redials_{0};
  std::shared_ptr<xraySwitchState> switch_;
  std::shared_ptr<xrayUDPEvidence> udpEvidence_;
  std::unique_ptr<XrayEngineLog> engineLog_;
};

// Reads the map's TLS fingerprint extras.
xrayUTLSExtras xrayUTLSExtrasOf(const configyaml::ConfigNode& transport);

}  // namespace config::xray

namespace config {
struct TransportProvider;
}

namespace config::xray {

// The build mode a caller asks for, carried by the parse context (a parse-only check of a fetched
// configuration sets it), never guessed from the thread the build runs on.
inline constexpr const char* kXrayBuildModeKey = "xray.buildMode";
util::Context xrayWithBuildMode(const util::Context& parent, XrayBuildMode mode);
XrayBuildMode xrayBuildModeOf(const util::Context& ctx);

// The "xray" form of the transport grammar.
util::Result<TransportPairRef> parseXrayTransport(const util::Context& ctx,
                                                  const configyaml::ConfigNode& node,
                                                  const TransportProvider& provider);

}  // namespace config::xray
