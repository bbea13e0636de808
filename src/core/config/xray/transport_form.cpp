// The "xray" form: a served xray configuration becomes a running instance and the transport pair
// over it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/config/legsel/selector.h"
#include "core/config/provider.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/policy.h"
#include "core/config/singbox/reuse.h"
#include "core/config/xray/drains.h"
#include "core/config/xray/normalize.h"
#include "core/config/xray/transport.h"
#include "engines/xray/instance.h"

namespace config::xray {

namespace {

// Longer than any build can take: the name lookups end at 7 s and building opens no socket.
constexpr auto kBuildWait = std::chrono::seconds(60);

std::shared_ptr<engines::xray::Engine> processEngine() {
  static auto* engine =
      new std::shared_ptr<engines::xray::Engine>(std::make_shared<engines::xray::XrayEngine>());
  return *engine;
}

}  // namespace

util::Context xrayWithBuildMode(const util::Context& parent, XrayBuildMode mode) {
  return util::Context::withValue(parent, kXrayBuildModeKey, mode);
}

XrayBuildMode xrayBuildModeOf(const util::Context& ctx) {
  const std::any* v = ctx.value(kXrayBuildModeKey);
  const auto* mode = v ? std::any_cast<XrayBuildMode>(v) : nullptr;
  return mode ? *mode : XrayBuildMode::kNormal;
}

util::Result<TransportPairRef> parseXrayTransport(const util::Context& ctx,
                                                  const configyaml::ConfigNode& node,
                                                  const TransportProvider& provider) {
  // 1.
  auto tp = policy::readTrafficPolicy(node);
  auto extras = xrayUTLSExtrasOf(node);
  // 2.
  auto normalized = xrayPipelineJSON(node);
  if (normalized.error) {
    return util::fail(util::Error::wrap("invalid xray config", *normalized.error));
  }
  const XrayBuildMode mode = xrayBuildModeOf(ctx);
  // 4.
  for (const auto& note : normalized.notes) {
    if (note.rfind("routing has ", 0) == 0 &&
        note.find("describe outbounds[0]") != std::string::npos)
      continue;
    reconnect::appendRouteLog("[xray] config normalized: " + note);
  }
  // 5.
  auto pol = reconnect::policyStore().snapshot();
  XrayPolicySwitches switches{pol.awgLegOff, pol.hy2LegOff};

  // 3. The same configuration parsed again while its instance is parked takes that instance (and
  // its leg selector, which has raced the legs already): nothing is rebuilt.
  // 12 and 13: the traffic policy over a pair of `t`.
  auto withPolicy = [&tp](TransportPairRef pair, xrayTransport& t) {
    if (tp.bittorrentDirect && !t.hasDirect()) tp.bittorrentDirect = false;
    if (tp.any()) {
      policy::applyTrafficPolicyGated(pair, tp, policy::protectedDirectDialSource(), t.gateFn(),
                                      &t.clock());
    }
    return pair;
  };
  const std::string reuseKey = xrayReuseKey(normalized.json, extras, switches);
  const auto now = [&] {
    return provider.env.clock ? provider.env.clock->now() : util::TimePoint{};
  };
  if (mode == XrayBuildMode::kNormal) {
    if (auto parked = singbox::sbReuseTake(reuseKey, now())) {
      auto made = parked->pairMaker();
      if (made) {
        reconnect::appendRouteLog(
            "[xray] the same configuration again: its running instance is "
            "taken over (nothing rebuilt)");
        return withPolicy(*made, *std::static_pointer_cast<xrayTransport>(parked->instance));
      }
    }
  }

  // 6.
  xrayTransport::Deps deps;
  deps.env = provider.env;
  deps.engine = processEngine();
  auto t = std::make_shared<xrayTransport>(std::move(deps), normalized.json, extras, tp);
  auto starting = t->start(mode, switches);
  auto done =
      boost::asio::co_spawn(provider.env.executor, std::move(starting), boost::asio::use_future);
  if (done.wait_for(kBuildWait) != std::future_status::ready) {
    t->close();
    return util::fail("create xray instance: the build did not finish");
  }
  if (auto r = done.get(); !r) return util::fail(r.error());
  if (mode == XrayBuildMode::kParseOnly) return t->pair();

  // 11. The normal build is the live transport of a new connection epoch.
  if (mode == XrayBuildMode::kNormal) {
    reconnect::setLiveTransport(t);
    const auto epoch = static_cast<std::int64_t>(reconnect::connectionEpoch().advance());
    if (auto inst = t->instance()) xrayInstDrainsBind(*inst, epoch);
    legsel::legSelCloseStale(epoch);
    // In glue mode the leg selector, not the engine's strategies, picks each balancer's leg.
    auto plan = t->view().plan;
    if (plan && plan->engine) t->startSelector(plan, epoch);
    // Parked for the next parse of the same configuration (the tunnel's client after the
    // connectivity check's).
    singbox::retainInstance(t);
    singbox::sbReuseEntry parked;
    parked.key = reuseKey;
    parked.instance = t;
    parked.firstHop = plan ? plan->firstHopAddr : std::string();
    std::weak_ptr<xrayTransport> weak = t;
    parked.pairMaker = [weak]() -> util::Result<TransportPairRef> {
      auto live = weak.lock();
      if (!live || live->isClosed()) return util::fail("xray: the parked transport is gone");
      return live->pair();
    };
    singbox::sbReusePut(std::move(parked), now());
  }
  // 12 and 13.
  return withPolicy(t->pair(), *t);
}

}  // namespace config::xray
