#include "core/config/xray/transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "core/config/legsel/selector.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/liveness.h"
#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/route_log_sink.h"
#include "core/config/xray/drains.h"
#include "core/config/xray/keys.h"
#include "core/config/xray/mux_hold.h"
#include "core/config/xray/normalize.h"
#include "core/config/xray/packet_conn.h"
#include "core/config/xray/resolve_servers.h"
#include "core/config/xray/stream_conn.h"
#include "core/config/xray/udp_evidence.h"
#include "core/configyaml/config_node.h"

namespace config::xray {

namespace {

constexpr util::Duration kResolveDeadline = std::chrono::seconds(7);
constexpr util::Duration kErrLogEvery = std::chrono::seconds(30);
constexpr util::Duration kSilentDrainEvery = std::chrono::seconds(30);
// How recent a background miss must be for a failed liveness probe to blame its leg.
constexpr util::Duration kBackgroundMissWindow = std::chrono::seconds(15);
// Failures in a row before a leg is called dead without a selector.
constexpr int kDeadAfter = 3;
// Same-configuration re-dials in a row that the selector's re-race answers before a rebuild.
constexpr int kSelectorRedials = 2;

bool truthy(const configyaml::ConfigNode* n) {
  if (!n) return false;
  if (const auto* b = n->asBool()) return *b;
  if (const auto* t = n->asText()) {
    std::string s = lowerASCII(trimSpace(*t));
    return s == "true" || s == "1" || s == "yes";
  }
  return false;
}

Json decodedOrEmpty(const std::string& json) {
  auto read = xrayJSONReadValue(json);
  return read && read->value.is_object() ? std::move(read->value) : Json::object();
}

// The stream and packet sides of the pair, over the transport (held weakly: the pair outlives
// nothing it serves).
// The stream and packet sides of the pair. They own the transport: it lives as long as some
// client uses the pair (or the live-transport slot holds it).
class XrayStreamDialer final : public net::StreamDialer {
 public:
  explicit XrayStreamDialer(std::shared_ptr<xrayTransport> t) : t_(std::move(t)) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    auto dial = t_->dialStream(std::move(ctx), std::move(dest));
    co_return co_await std::move(dial);
  }

 private:
  std::shared_ptr<xrayTransport> t_;
};

}  // namespace

xrayUTLSExtras xrayUTLSExtrasOf(const configyaml::ConfigNode& transport) {
  xrayUTLSExtras x;
  if (const auto* raw = xrayMapField(transport, "clientHelloRaw"); raw && raw->asText()) {
    x.clientHelloRaw = *raw->asText();
  }
  if (const auto* pq = xrayMapField(transport, "allowPQ")) {
    bool off = false;
    if (const auto* b = pq->asBool()) {
      off = !*b;
    } else if (const auto* t = pq->asText()) {
      std::string s = lowerASCII(trimSpace(*t));
      off = s == "0" || s == "no" || s == "false";
    }
    x.disablePQ = off;
  }
  if (truthy(xrayMapField(transport, "disablePQ"))) x.disablePQ = true;
  return x;
}

xrayTransport::xrayTransport(Deps deps, std::string json, xrayUTLSExtras extras,
                             policy::TrafficPolicy tp)
    : deps_(std::move(deps)),
      tp_(tp),
      rebuildJSON_(std::move(json)),
      rebuildFP_(extras),
      extras_(std::move(extras)) {
  udpEvidence_ = std::make_shared<xrayUDPEvidence>(*deps_.env.clock);
  switch_ = std::make_shared<xraySwitchState>(*deps_.env.clock,
                                              [this](const std::string& l) { log("[xray] " + l); });
  engineLog_ = std::make_unique<XrayEngineLog>(
      [this](std::string_view line) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        log(l);
      },
      *deps_.env.clock);
}

xrayTransport::~xrayTransport() {
  close();
}

void xrayTransport::log(const std::string& line) {
  if (deps_.log) {
    deps_.log(line);
  } else {
    reconnect::appendRouteLog(line);
  }
}

XrayBuildInputs xrayTransport::buildInputs(std::string json, XrayBuildMode mode,
                                           XrayPolicySwitches policy) {
  XrayBuildInputs in;
  in.json = std::move(json);
  in.engineLogPath = deps_.engineLogPath;
  in.glue = xrayEngineWanted(in.json, "");
  in.policy = policy;
  in.mode = mode;
  in.engine = deps_.engine.get();
  in.options.env = deps_.env;
  in.options.allowLocalServers = deps_.allowLocalServers;
  in.options.tls = {extras_.clientHelloRaw, extras_.disablePQ};
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  in.options.log = [weak](engines::xray::LogLevel, std::string_view line) {
    if (auto t = weak.lock()) t->engineLog_->write(line);
  };
  in.poolLog = [weak](const std::string& l) {
    if (auto t = weak.lock()) t->poolLog(l);
  };
  // A retired instance's mux carriers may keep delivering what their streams sent.
  if (deps_.env.clock) {
    in.options.retiredHold = xrayMuxRetiredHoldWith(*deps_.env.clock, [weak](const std::string& l) {
      if (auto t = weak.lock()) t->poolLog(l);
    });
  }
  return in;
}

std::shared_ptr<engines::xray::Instance> xrayTransport::installLocked(xrayBuild built) {
  auto previous = std::move(inst_);
  inst_ = built.inst;
  hasDirect_ = built.hasDirect;
  muxed_ = built.muxed;
  shared_ = built.shared;
  obShapes_ = built.obShapes;
  const Json root = decodedOrEmpty(built.json);
  udpNever_ = xrayUDPNeverCarried(root);
  pooled_ = built.plan.engine || !xrayBalancers(root).empty();
  runningJSON_ = std::move(built.json);
  plan_ = std::make_shared<const xrayLegPlan>(std::move(built.plan));
  return previous;
}

util::Task<std::string> xrayTransport::resolveServers(std::string json) {
  // Server names are looked up before the engine starts, through the core's own resolver, so
  // the engine dials addresses and the names stay pinned where TLS and HTTP need them.
  if (!deps_.env.resolver || !deps_.env.clock) co_return json;
  XrayResolveDeps rd;
  rd.resolver = deps_.env.resolver;
  rd.clock = deps_.env.clock;
  auto ctx =
      util::Context::withTimeout(util::Context::background(), *deps_.env.clock, kResolveDeadline);
  auto resolving = xrayResolveServersIn(ctx, json, rd);
  auto resolved = co_await std::move(resolving);
  for (const auto& n : resolved.notes) log(n);
  co_return std::move(resolved.json);
}

util::Task<util::Result<void>> xrayTransport::start(XrayBuildMode mode, XrayPolicySwitches policy) {
  std::string json;
  {
    std::shared_lock lock(mu_);
    json = rebuildJSON_;
  }
  auto resolving = resolveServers(std::move(json));
  json = co_await std::move(resolving);
  auto built = xrayBuildInstance(buildInputs(json, mode, policy));
  if (!built) co_return util::fail(built.error());
  if (built->inst->clientHelloRawApplied()) {
    buildLines_.push_back(
        "[xray] TLS fingerprint: backend-shipped ClientHello applied (clientHelloRaw)");
  }
  for (const auto& n : built->inst->TlsStampNotes())
    buildLines_.push_back("[xray] TLS fingerprint: " + n);
  for (const auto& n : built->planNotes) buildLines_.push_back("[xray] " + n);
  if (built->plan.legs.size() > 1) buildLines_.push_back("[xray] " + xrayLegsPoolLine(built->plan));
  for (const auto& l : buildLines_) log(l);
  if (mode == XrayBuildMode::kParseOnly) {
    built->inst->Close();
    co_return util::Result<void>{};
  }
  // The session the instance serves is bound by the caller once it took that session's epoch
  // (bound here, to the epoch before, the live instance's drains would count as ended at once).
  const auto inst = built->inst;
  std::shared_ptr<engines::xray::Instance> previous;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      inst->Close();
      co_return util::fail("xray: transport closed");
    }
    previous = installLocked(std::move(*built));
  }
  if (previous && previous != inst) {
    stopSessionDrains(previous);
  }
  if (tp_.bittorrentDirect && !hasDirect_) {
    log("[xray] bittorrentDirect ignored: the config has no outbound tagged \"direct\", so "
        "BitTorrent stays on the proxy");
  }
  co_return util::Result<void>{};
}

void xrayTransport::close() {
  std::shared_ptr<engines::xray::Instance> inst;
  std::shared_ptr<legsel::legSelector> sel;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    inst = std::move(inst_);
    sel = std::move(sel_);
  }
  if (sel) sel->close("transport closed");
  switch_->reset();
  // Instances close on a background task of their own, never under our lock.
  if (inst) inst->Close();
}

bool xrayTransport::isClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

TransportPairRef xrayTransport::pair() {
  std::string firstHop;
  {
    std::shared_lock lock(mu_);
    firstHop = plan_->firstHopAddr;
  }
  net::ConnectionProviderInfo info{net::ConnType::kTunneled, firstHop};
  return std::make_shared<TransportPair>(
      config::StreamDialer{info, std::make_shared<XrayStreamDialer>(shared_from_this())},
      config::PacketListener{
          info, std::make_shared<xrayPacketListener>(shared_from_this(), udpEvidence_)});
}

bool xrayTransport::hasDirect() const {
  std::shared_lock lock(mu_);
  return hasDirect_;
}

const xrayLegPlan& xrayTransport::plan() const {
  std::shared_lock lock(mu_);
  return *plan_;
}

std::shared_ptr<engines::xray::Instance> xrayTransport::instance() const {
  std::shared_lock lock(mu_);
  return inst_;
}

std::string xrayTransport::avoided() {
  auto pinned = switch_->pinnedMembers();
  std::string out;
  for (std::size_t i = 0; i < pinned.size(); ++i) out += (i ? ", " : "") + pinned[i];
  return out;
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> xrayTransport::dialStream(
    util::Context ctx, net::Destination dest) {
  auto dial = xrayDialAs(std::move(ctx), shared_from_this(), dest.hostPort(), "", false);
  auto conn = co_await std::move(dial);
  if (!conn) co_return util::fail(conn.error());
  co_return std::shared_ptr<net::StreamConn>(*conn);
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> xrayTransport::dialStreamNoSpread(
    util::Context ctx, net::Destination dest) {
  auto dial = xrayDialAs(std::move(ctx), shared_from_this(), dest.hostPort(), "", true);
  auto conn = co_await std::move(dial);
  if (!conn) co_return util::fail(conn.error());
  co_return std::shared_ptr<net::StreamConn>(*conn);
}

bool xrayTransport::maybeSwitchRoute(std::int64_t rttMs) {
  std::shared_ptr<engines::xray::Instance> inst;
  std::string json;
  std::shared_ptr<legsel::legSelector> sel;
  {
    std::shared_lock lock(mu_);
    inst = inst_;
    json = runningJSON_;
    sel = sel_;
  }
  if (sel) {
    sel->onDegraded(sel->activeTCP(), rttMs);
    return false;
  }
  if (!inst) return false;
  auto balancers = xrayBalancers(decodedOrEmpty(json));
  return switch_->maybeSwitch(xrayBalancerRouterOf(inst), balancers, inst->ObservatoryMembers(),
                              rttMs);
}

util::Task<bool> xrayTransport::probeAlive() {
  auto probing = reconnect::probeLiveness(
      reconnect::livenessDialOf(std::weak_ptr<reconnect::liveTransport>(weak_from_this())),
      clock());
  co_return co_await std::move(probing);
}

util::Task<bool> xrayTransport::rebuild(std::string json, std::uint64_t epoch) {
  // 1. The same configuration, while a fresh one is parked and its instance still runs: if that
  // instance answers, the fresh configuration was good after all.
  if (json.empty()) {
    bool parkedRuns = false;
    {
      std::shared_lock lock(mu_);
      parkedRuns = !pendingJSON_.empty() && pendingInst_ && pendingInst_ == inst_;
    }
    if (parkedRuns) {
      auto probing = probeAlive();
      if (co_await std::move(probing)) {
        {
          std::unique_lock lock(mu_);
          if (!pendingJSON_.empty()) {
            rebuildJSON_ = std::move(pendingJSON_);
            rebuildFP_ = pendingFP_;
          }
          pendingJSON_.clear();
          pendingInst_.reset();
        }
        log("[reconnect] xray: the parked fresh config IS the running instance AND that "
            "instance answers a liveness probe \u2014 adopting it as the last-known-good instead "
            "of reverting to the exit that was already declared dead");
        co_return true;
      }
    }
  }

  // 2. The selector re-races the first two same-configuration re-dials itself.
  auto sel = selector();
  if (sel && sel->isClosed()) {
    std::unique_lock lock(mu_);
    if (sel_ == sel) sel_.reset();
    sel.reset();
  }
  xrayUTLSExtras extras;
  {
    std::shared_lock lock(mu_);
    extras = rebuildFP_;
  }
  if (json.empty()) {
    if (sel) {
      const int n = redials_.fetch_add(1) + 1;
      if (n <= kSelectorRedials) {
        auto racing = sel->reRace("re-dial", true);
        const bool won = co_await std::move(racing);
        if (won) {
          log("[sel] same-config re-dial: carriers released, re-race \u2192 " + sel->activeTCP());
        } else if (sel->reRaceWasCut()) {
          log("[sel] same-config re-dial: carriers released, its re-race was cut short by a "
              "fresh config");
        } else {
          log("[sel] same-config re-dial: carriers released, re-race \u2014 no leg answered");
        }
        co_return won;
      }
      redials_.store(0);
    }
  } else {
    // A fresh configuration keeps the running fingerprint extras: nothing fetches others yet.
    redials_.store(0);
  }

  // 3. The new instance.
  std::string source = json;
  if (source.empty()) {
    std::shared_lock lock(mu_);
    source = rebuildJSON_;
  }
  auto resolving = resolveServers(source);
  std::string resolved = co_await std::move(resolving);
  const auto pol = reconnect::policyStore().snapshot();
  auto built = xrayBuildInstance(
      buildInputs(std::move(resolved), XrayBuildMode::kNormal, {pol.awgLegOff, pol.hy2LegOff}));
  if (!built) {
    log("[reconnect] in-core re-dial FAILED (xray): " + built.error().text());
    co_return false;
  }
  if (!json.empty()) {
    for (const auto& n : built->planNotes) log("[xray] " + n);
  }
  auto fresh = built->inst;
  auto closeInBackground = [ex = deps_.env.executor](std::shared_ptr<engines::xray::Instance> i) {
    if (i) boost::asio::post(ex, [i] { i->Close(); });
  };

  // 4. The swap, unless the connection or the session this tunnel served moved on meanwhile.
  std::shared_ptr<engines::xray::Instance> old;
  std::shared_ptr<const xrayLegPlan> plan;
  bool sessionOpen = true;
  {
    std::unique_lock lock(mu_);
    const auto oldDrains = inst_ ? xrayInstDrainsOf(inst_->id()) : nullptr;
    if (reconnect::connectionEpoch().current() != epoch) {
      lock.unlock();
      closeInBackground(fresh);
      log("[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial "
          "after disconnect)");
      co_return false;
    }
    if (oldDrains && oldDrains->session.load() != 0 &&
        oldDrains->session.load() != static_cast<std::int64_t>(epoch)) {
      lock.unlock();
      closeInBackground(fresh);
      log("[reconnect] xray re-dial ABORTED: the session this tunnel served is over (no re-dial "
          "after disconnect)");
      co_return false;
    }
    if (closed_) {
      sessionOpen = false;
    } else {
      old = installLocked(std::move(*built));
      plan = plan_;
      rebuildFP_ = extras;
      extras_ = extras;
      if (pendingInst_ == old) pendingInst_.reset();
    }
  }
  if (!sessionOpen) {
    closeInBackground(fresh);
    log("[reconnect] xray re-dial ABORTED: the session was closed while the instance was "
        "building \u2014 the fresh instance was closed instead of being left running untracked");
    co_return false;
  }
  xrayInstDrainsBind(*fresh, static_cast<std::int64_t>(epoch));
  if (old) xrayInstDrainsBind(*old, static_cast<std::int64_t>(epoch));
  if (plan->engine) {
    if (sel) {
      sel->adopt(plan, legsel::legRouterOf(fresh));
    } else {
      startSelector(plan, static_cast<std::int64_t>(epoch));
    }
  }

  // 5. The old instance goes; the new one starts with clean evidence.
  {
    std::lock_guard lock(legsMu_);
    lastErrLog_ = {};
    if (deadPin_.timer) deadPin_.timer->cancel();
    deadPin_ = DeadPin{deadPin_.gen + 1};
  }
  health_.reset();
  if (!plan->engine) {
    std::shared_ptr<legsel::legSelector> dropped;
    {
      std::unique_lock lock(mu_);
      dropped = std::move(sel_);
    }
    if (dropped) dropped->close("config is no longer a pool");
  }
  switch_->reset();
  closeInBackground(old);

  // 6. Judge the new instance.
  if (reconnect::connectionEpoch().current() != epoch) co_return false;
  if (auto s = selector(); s && s->requiredDown()) {
    if (!json.empty()) {
      std::unique_lock lock(mu_);
      rebuildJSON_ = json;
    }
    log("[reconnect] in-core re-dial: xray instance rebuilt; its required leg cannot be used now "
        "\u2014 the tunnel stays up and blocks, the leg selector re-checks it");
    co_return true;
  }
  auto probing = probeAlive();
  if (co_await std::move(probing)) {
    if (!json.empty()) {
      std::unique_lock lock(mu_);
      rebuildJSON_ = json;
      pendingJSON_.clear();
      pendingInst_.reset();
    }
    co_return true;
  }
  log("[reconnect] xray instance rebuilt but the fresh exit did NOT answer a liveness probe "
      "\u2014 reporting the re-dial as failed so the supervisor escalates instead of trusting a "
      "dead instance");
  if (!json.empty()) {
    std::unique_lock lock(mu_);
    pendingJSON_ = json;
    pendingFP_ = extras;
    pendingInst_ = fresh;
  }
  co_return false;
}

std::string xrayTransport::runningConfigJSON() const {
  std::shared_lock lock(mu_);
  if (!pendingJSON_.empty() && pendingInst_ && pendingInst_ == inst_) return pendingJSON_;
  return rebuildJSON_;
}

xrayConnView xrayTransport::view() const {
  std::shared_lock lock(mu_);
  xrayConnView v;
  if (closed_) return v;
  v.inst = inst_;
  v.muxed = muxed_;
  v.shared = shared_;
  v.pooled = pooled_;
  v.plan = plan_;
  v.obShapes = obShapes_;
  v.sel = sel_;
  return v;
}

std::shared_ptr<xrayFlowTable> xrayTransport::flows() {
  std::lock_guard lock(flowsMu_);
  if (!flows_) flows_ = xrayFlowTable::create(*deps_.env.clock);
  return flows_;
}

void xrayTransport::noteLegFailure(const std::shared_ptr<engines::xray::Instance>& inst,
                                   const std::string& leg, const std::string& why,
                                   std::string_view cause) {
  if (leg.empty() || !inst || instance() != inst) return;
  if (why == kXrayBackgroundMissWhy) health_.noteBackgroundMiss(leg);
  auto dead = health_.recordAt(leg, "", why);
  if (!dead) return;
  // With a selector the reason is its evidence; without one the transport steers itself.
  if (auto sel = selector()) {
    sel->onSuspect(leg, "probe", *dead, deps_.env.clock->now());
    return;
  }
  auto self = shared_from_this();
  boost::asio::post(deps_.env.executor, [self, inst, leg, reason = *dead] {
    self->failoverDeadLeg(inst, leg, reason);
  });
}

void xrayTransport::failoverDeadLeg(const std::shared_ptr<engines::xray::Instance>& inst,
                                    const std::string& dead, const std::string& why) {
  if (instance() != inst) return;
  std::string json;
  {
    std::shared_lock lock(mu_);
    json = runningJSON_;
  }
  auto balancers = xrayBalancers(decodedOrEmpty(json));
  auto members = inst->ObservatoryMembers();
  engines::xray::orderMembers(members);
  auto router = xrayBalancerRouterOf(inst);
  std::map<std::string, std::vector<std::string>> picks;
  for (const auto& b : balancers) picks[b.tag] = xrayCurrentPicks(*router, b, members);
  auto plan = xrayPlanDeadLegFailover(dead, balancers, members, picks, health_.suspects());
  std::vector<std::string> shown, pinnedBalancers;
  bool observatory = true;
  for (const auto& pin : plan.pins) {
    if (!router->SetOverrideTarget(pin.balancer, pin.member)) continue;
    pinnedBalancers.push_back(pin.balancer);
    shown.push_back(xrayLegsShown(pin.balancer) + " -> " + xrayLegsShown(pin.member) + " (" +
                    std::to_string(pin.delayMs) + "ms)");
    for (const auto& b : balancers) {
      // Random and round-robin without a fallback never consult the observatory: the pin holds
      // for its full time.
      if (b.tag == pin.balancer &&
          (b.strategy.empty() || b.strategy == "random" || b.strategy == "roundrobin") &&
          b.fallbackTag.empty()) {
        observatory = false;
      }
    }
  }
  const std::string leg = xrayLegsShown(dead);
  if (shown.empty()) {
    std::string reasons;
    for (std::size_t i = 0; i < plan.left.size(); ++i) reasons += (i ? "; " : "") + plan.left[i];
    log("[xray] xray leg " + leg + " looks dead (" + why + ") but no balancer can leave it: " +
        reasons + " \u2014 staying (the supervisor re-dials if the tunnel dies)");
    return;
  }
  std::string pins;
  for (std::size_t i = 0; i < shown.size(); ++i) pins += (i ? ", " : "") + shown[i];
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(deadTiming_.pinMax).count();
  if (observatory) {
    log("[xray] xray leg " + leg + " DEAD (" + why + ") \u2192 NEW connections pinned " + pins +
        " until the observatory drops it (at most " + std::to_string(secs) +
        "s); tunnel + open connections untouched");
  } else {
    log("[xray] xray leg " + leg + " DEAD (" + why + ") \u2192 NEW connections pinned " + pins +
        " for " + std::to_string(secs) +
        "s (the balancer's strategy does not read the observatory); tunnel + open connections "
        "untouched");
  }
  std::uint64_t gen;
  {
    std::lock_guard lock(legsMu_);
    if (deadPin_.timer) deadPin_.timer->cancel();
    gen = deadPin_.gen + 1;
    deadPin_ = DeadPin{};
    deadPin_.gen = gen;
    deadPin_.leg = dead;
    deadPin_.balancers = pinnedBalancers;
    deadPin_.inst = inst;
    deadPin_.since = clock().now();
    deadPin_.until = deadPin_.since + deadTiming_.pinMax;
    deadPin_.observatory = observatory;
    std::weak_ptr<xrayTransport> weak = weak_from_this();
    auto every = observatory ? deadTiming_.recheck : deadTiming_.pinMax;
    deadPin_.timer = clock().schedule(every, [weak, gen] {
      if (auto t = weak.lock()) t->watchDeadPin(gen);
    });
  }
}

void xrayTransport::watchDeadPin(std::uint64_t gen) {
  DeadPin pin;
  {
    std::lock_guard lock(legsMu_);
    if (deadPin_.gen != gen || deadPin_.leg.empty()) return;
    pin = deadPin_;
  }
  auto inst = pin.inst.lock();
  if (!inst || inst != instance()) return;
  const auto now = clock().now();
  bool reportedDead = false;
  if (pin.observatory) {
    for (const auto& m : inst->ObservatoryMembers()) {
      if (m.tag == pin.leg && !m.alive) reportedDead = true;
    }
  }
  const std::string leg = xrayLegsShown(pin.leg);
  std::string line;
  if (reportedDead) {
    line = "[xray] xray observatory now reports " + leg +
           " dead \u2014 releasing the dead-leg pin, the balancer avoids it on its own";
  } else if (now >= pin.until) {
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(now - pin.since).count();
    line = pin.observatory
               ? "[xray] xray dead-leg pin held " + std::to_string(held) +
                     "s while the observatory still calls " + leg +
                     " alive \u2014 handing the choice back to the balancer"
               : "[xray] xray dead-leg pin on " + leg + " released after " + std::to_string(held) +
                     "s \u2014 handing the choice back to the balancer";
  } else {
    std::lock_guard lock(legsMu_);
    if (deadPin_.gen != gen) return;
    std::weak_ptr<xrayTransport> weak = weak_from_this();
    deadPin_.timer = clock().schedule(deadTiming_.recheck, [weak, gen] {
      if (auto t = weak.lock()) t->watchDeadPin(gen);
    });
    return;
  }
  {
    std::lock_guard lock(legsMu_);
    if (deadPin_.gen != gen) return;
    deadPin_.leg.clear();
    deadPin_.timer.reset();
  }
  auto router = xrayBalancerRouterOf(inst);
  for (const auto& b : pin.balancers) (void)router->SetOverrideTarget(b, "");
  log(line);
}

void xrayTransport::noteLegSuccess(const std::shared_ptr<engines::xray::Instance>& inst,
                                   const std::string& leg) {
  if (leg.empty() || !inst || instance() != inst) return;
  health_.noteAnswered(leg);
}

bool xrayTransport::legAnsweredSince(const std::string& leg, util::TimePoint since) {
  return health_.answeredSince(leg, since);
}

bool xrayTransport::drainSilentCarriers(const std::string& leg) {
  auto now = clock().now();
  {
    std::lock_guard lock(legsMu_);
    auto it = drainedAt_.find(leg);
    if (it != drainedAt_.end() && now - it->second < kSilentDrainEvery) return false;
    drainedAt_[leg] = now;
  }
  if (auto inst = instance()) inst->RetireTransportConnections(leg);
  return true;
}

void xrayTransport::logOutboundError(const std::string& text) {
  auto now = clock().now();
  {
    std::lock_guard lock(legsMu_);
    if (lastErrLog_ != util::TimePoint{} && now - lastErrLog_ < kErrLogEvery) return;
    lastErrLog_ = now;
  }
  log("[xray] outbound error: " + text);
}

void xrayTransport::poolLog(const std::string& line) {
  log(line);
}

std::string xrayTransport::legKind(const std::string& tag) const {
  std::shared_lock lock(mu_);
  const xrayLeg* leg = plan_->leg(tag);
  return leg ? leg->kind : std::string();
}

std::vector<std::string> xrayTransport::requiredTags() const {
  std::shared_lock lock(mu_);
  if (!plan_->meta.Required.empty()) return plan_->meta.Required;
  return xrayLegsMetaOf(runningJSON_.empty() ? rebuildJSON_ : runningJSON_).Required;
}

xrayTransport::LegRoute xrayTransport::legRoute(const std::string& tag) const {
  std::shared_lock lock(mu_);
  LegRoute out;
  Json root = decodedOrEmpty(runningJSON_);
  XrayOutboundIndex index(root);
  const Json* ob = index.find(tag);
  std::string protocol = ob ? xrayOutboundProtocol(*ob) : "";
  std::string network;
  if (ob) {
    if (auto ss = ob->find("streamSettings"); ss != ob->end() && ss->is_object()) {
      if (auto n = ss->find("network"); n != ss->end() && n->is_string()) {
        network = lowerASCII(trimSpace(n->get<std::string>()));
      }
    }
  }
  out.label = (protocol.empty() ? "unknown" : protocol) + "/" +
              (network.empty() ? "tcp" : network) + "/xray";
  if (const xrayLeg* leg = plan_->leg(tag)) out.addr = leg->addr;
  return out;
}

bool xrayTransport::evadeDeadRoute() {
  if (auto sel = selector()) return sel->onProbeMiss(sel->activeTCP());
  const std::string leg = health_.lastBackgroundMiss(kBackgroundMissWindow);
  auto inst = instance();
  if (leg.empty() || !inst) return false;
  failoverDeadLeg(inst, leg, "the liveness probe through it got no reply");
  std::lock_guard lock(legsMu_);
  return deadPin_.leg == leg;
}

std::string xrayTransport::udpNeverCarried() const {
  std::shared_lock lock(mu_);
  return !selUDPNever_.empty() ? selUDPNever_ : udpNever_;
}

void xrayTransport::noteSelUDPRoute(std::int64_t epoch, const std::string& text) {
  std::unique_lock lock(mu_);
  if (epoch < selEpoch_) return;  // a selector of an earlier build
  selEpoch_ = epoch;
  selUDPNever_ = text.empty() ? std::string()
                              : "the leg selector found no leg that carries UDP now (" + text + ")";
}

}  // namespace config::xray
