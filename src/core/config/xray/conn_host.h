// The seam between the xray transport and its stream and packet connections: what a connection
// reads of its transport (copied under the transport's read lock at dial time) and the evidence it
// hands back. The transport implements xrayConnHost; tests implement it over FakeEngine.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/config/xray/flow_table.h"
#include "core/config/xray/instance_build.h"
#include "core/config/xray/legs.h"
#include "engines/xray/engine.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::xray {

// The leg selector as the connections use it. The selector proper extends this interface.
class legSelector {
 public:
  virtual ~legSelector() = default;
  // Holds a dial while the selector races legs; an error refuses the dial.
  virtual util::Task<util::Result<void>> gate(util::Context ctx, bool udp, bool noSpread) = 0;
  // A selector-managed stream heard nothing within 3 s of its first write.
  virtual void onEarlySilence(const std::string& leg) = 0;
  // Evidence against a leg: kind "local", "probe", "udp", "udpany", "watchdog".
  virtual void onSuspect(const std::string& leg, std::string_view kind, const std::string& reason,
                         util::TimePoint since) = 0;
};

// The reason a background stream (a probe or a liveness check) books when it ends without a reply;
// the transport remembers its leg as the last background miss.
inline constexpr const char* kXrayBackgroundMissWhy =
    "a background connection through it got no reply";

// What a connection copies of its transport when it is made.
struct xrayConnView {
  std::shared_ptr<engines::xray::Instance> inst;  // null: the transport is closed
  bool muxed = false;
  bool shared = false;
  bool pooled = false;  // legs are pooled: the router's pick names the leg
  std::shared_ptr<const xrayLegPlan> plan;
  std::map<std::string, xrayObShape> obShapes;
  std::shared_ptr<legSelector> sel;  // null: no selector attached
};

class xrayConnHost {
 public:
  virtual ~xrayConnHost() = default;
  virtual xrayConnView view() const = 0;
  // The transport's flow table, created on first use.
  virtual std::shared_ptr<xrayFlowTable> flows() = 0;
  virtual util::Clock& clock() = 0;
  virtual util::Executor executor() = 0;

  // Evidence for the transport's own dead-leg handling, about streams of `inst` only.
  virtual void noteLegFailure(const std::shared_ptr<engines::xray::Instance>& inst,
                              const std::string& leg, const std::string& why,
                              std::string_view cause) = 0;
  virtual void noteLegSuccess(const std::shared_ptr<engines::xray::Instance>& inst,
                              const std::string& leg) = 0;
  // Whether some stream through `leg` received data at or after `since`.
  virtual bool legAnsweredSince(const std::string& leg, util::TimePoint since) = 0;
  // Retires the leg's silent carriers; false when it was done for this leg less than 30 s ago.
  virtual bool drainSilentCarriers(const std::string& leg) = 0;
  // A probe stream got data: consecutive same-configuration re-dials start counting again.
  virtual void resetRedials() = 0;
  // "[xray] outbound error: %v", at most once every 30 s.
  virtual void logOutboundError(const std::string& text) = 0;
  // A line of the pool log ("[sel] ..." and the like).
  virtual void poolLog(const std::string& line) = 0;
  // Why UDP can never be carried now (the selector's reason, else the configuration's own);
  // empty when it may be.
  virtual std::string udpNeverCarried() const = 0;
};

}  // namespace config::xray
