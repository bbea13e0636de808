#include "engines/xray/instance.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "engines/xray/dispatch_link.h"
#include "engines/xray/errors.h"
#include "engines/xray/observatory.h"
#include "engines/xray/udp_dispatcher.h"
#include "proto/tls/client_hello_raw.h"
#include "util/fault.h"

namespace engines::xray {

namespace {

// The outbound's dial for one link, behind it. The policy's handshake time bounds the dial; the
// dial's own context is cancelled only when that time passes first (or the link closes while it
// runs), so a connection that keeps its context is never cut afterwards.
util::Task<void> dialBehind(std::weak_ptr<XrayInstance> weakInst,
                            std::shared_ptr<OutboundHandler> h, util::Context dctx,
                            std::shared_ptr<Session> session, net::Destination dest,
                            std::weak_ptr<DispatchLink> weakLink, util::Duration handshake,
                            util::Clock* clock) {
  std::shared_ptr<util::Timer> limit;
  if (clock && handshake > util::Duration::zero()) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(handshake).count();
    limit = clock->schedule(handshake, [dctx, seconds] {
      dctx.cancel(engineError(
          ErrorKind::kTimeout,
          "xray-schema engine: handshake timed out after " + std::to_string(seconds) + "s"));
    });
  }
  auto dialing = h->Dispatch(dctx, session, std::move(dest));
  auto conn = co_await std::move(dialing);
  if (limit) limit->cancel();
  if (!conn) {
    // The text may name the address dialed; the log line keeps to the outbound and the kind.
    if (auto inst = weakInst.lock())
      inst->log(LogLevel::kInfo, "xray-schema engine: outbound " + h->Tag() + " failed to dial (" +
                                     std::string(errorKindName(kindOf(conn.error()))) + ")");
  }
  auto link = weakLink.lock();
  if (!link) {
    if (conn) (*conn)->Close();
    co_return;
  }
  auto attaching = link->attach(std::move(conn));
  co_await std::move(attaching);
}

util::Error closedError() {
  return engineError(ErrorKind::kClosed, "xray-schema engine: the instance is closed");
}

}  // namespace

InstanceId nextInstanceId() {
  static std::atomic<InstanceId> next{1};
  return next.fetch_add(1);
}

XrayInstance::XrayInstance(Config config, InstanceOptions options)
    : id_(nextInstanceId()),
      config_(std::move(config)),
      options_(std::move(options)),
      level_(options_.logLevel.value_or(config_.log.level)) {
  std::shared_ptr<SystemDialer> base = options_.systemDialer;
  if (!base) base = std::make_shared<ProtectedSystemDialer>(options_.env);
  dialer_ = std::make_shared<SystemDialerSlot>(std::move(base));
  std::vector<std::string> tags;
  for (const auto& o : config_.outbounds)
    if (!o.tag.empty()) tags.push_back(o.tag);
  router_ = std::make_unique<Router>(config_.routing, std::move(tags), options_.env.resolver,
                                     options_.routerSeed);
  members_ = options_.observatory;
  if (members_) router_->setMembersSource(members_);
  // The raw ClientHello is read once; one the TLS layer cannot send leaves the named
  // fingerprints in place, and says so.
  if (!options_.tls.clientHelloRaw.empty()) {
    auto hello = proto::tls::helloFromRaw(options_.tls.clientHelloRaw);
    if (hello) {
      tlsHello_ = std::make_shared<const proto::tls::HelloProfile>(std::move(*hello));
    } else {
      tlsNotes_.push_back("clientHelloRaw REJECTED (" + hello.error().text() +
                          ") — falling back to the named fingerprint");
    }
  }
  if (options_.tls.disablePQ) {
    // (OpenSSL before 3.5 never offers it: then the switch changes nothing on the wire.)
    tlsNotes_.push_back(
        "allowPQ=false: X25519MLKEM768 stripped from the ClientHello (only correct for a node "
        "whose Xray predates 25.5.16)");
  }
}

// An instance dropped without Close still ends its handlers and features.
XrayInstance::~XrayInstance() {
  Close();
}

util::Result<std::shared_ptr<XrayInstance>> XrayInstance::create(Config config,
                                                                 InstanceOptions options,
                                                                 HandlerFactory factory) {
  auto inst = std::make_shared<XrayInstance>(std::move(config), std::move(options));
  std::weak_ptr<XrayInstance> weak = inst;
  BuildEnv env;
  env.executor = inst->options_.env.executor;
  env.clock = inst->options_.env.clock;
  env.systemDialer = inst->dialer_;
  env.resolver = inst->options_.env.resolver;
  env.allowLocalServers = inst->options_.allowLocalServers;
  env.instance = inst->id_;
  env.retiredHold = inst->options_.retiredHold;
  env.tlsHello = inst->tlsHello_;
  env.disablePQ = inst->options_.tls.disablePQ;
  env.lookup = [weak](const std::string& tag) -> std::shared_ptr<OutboundHandler> {
    auto self = weak.lock();
    return self ? self->GetHandler(tag) : nullptr;
  };
  for (const auto& o : inst->config_.outbounds) {
    auto h = factory(o, env);
    if (!h)
      return util::fail(
          util::Error::wrap("failed to build outbound config with tag " + o.tag, h.error()));
    inst->ordered_.push_back(*h);
    if (!o.tag.empty()) inst->byTag_[o.tag] = *h;
  }
  return inst;
}

util::Result<void> XrayInstance::Start() {
  std::vector<std::shared_ptr<OutboundHandler>> handlers;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return util::fail(closedError());
    if (started_) return {};
    started_ = true;
    handlers = ordered_;
  }
  for (const auto& h : handlers) {
    if (auto r = h->Start(); !r)
      return util::fail(util::Error::wrap("failed to start outbound " + h->Tag(), r.error()));
  }
  startObservatory();
  log(LogLevel::kInfo, "xray-schema engine: instance started with " +
                           std::to_string(handlers.size()) + " outbound(s)");
  return {};
}

void XrayInstance::startObservatory() {
  // Injected members win: the instance then probes nothing itself.
  if (options_.observatory) return;
  const ObservatoryConfig& oc =
      config_.observatory.present ? config_.observatory : config_.burstObservatory;
  if (!oc.present || oc.subjectSelector.empty() || !options_.env.clock) return;
  Observatory::Options o;
  o.subjectSelector = oc.subjectSelector;
  o.probeURL = oc.probeURL;
  o.interval = oc.probeInterval;
  if (oc.burst) {
    o.sampling = oc.sampling;
    o.timeout = oc.timeout;
  }
  auto obs = std::make_shared<Observatory>(weak_from_this(), options_.env.executor,
                                           *options_.env.clock, o);
  std::weak_ptr<Observatory> weak = obs;
  setMembersSource([weak] {
    auto live = weak.lock();
    return live ? live->members() : std::vector<ObservatoryMember>{};
  });
  AddFeature(obs);
  obs->start();
}

void XrayInstance::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<OutboundHandler>> handlers;
  std::vector<std::shared_ptr<Feature>> features;
  std::vector<std::weak_ptr<UDPDispatcher>> udp;
  {
    std::lock_guard lock(mu_);
    handlers = ordered_;
    features.swap(features_);
    udp.swap(udp_);
  }
  // Closing runs on the executor, never under the caller's locks.
  auto closeAll = [handlers = std::move(handlers), features = std::move(features),
                   udp = std::move(udp)] {
    for (const auto& w : udp)
      if (auto u = w.lock()) u->RemoveRay();
    for (const auto& f : features) f->Close();
    for (const auto& h : handlers) h->Close();
  };
  if (options_.env.executor) {
    boost::asio::post(options_.env.executor, std::move(closeAll));
  } else {
    closeAll();
  }
}

void XrayInstance::AddFeature(std::shared_ptr<Feature> f) {
  {
    std::lock_guard lock(mu_);
    if (!closed_.load()) {
      features_.push_back(std::move(f));
      return;
    }
  }
  // Added to a closed instance: it ends at once, as it would have with the instance.
  if (options_.env.executor) {
    boost::asio::post(options_.env.executor, [f] { f->Close(); });
  } else {
    f->Close();
  }
}

void XrayInstance::log(LogLevel level, std::string_view line) const {
  if (!options_.log || level < level_ || level_ == LogLevel::kNone) return;
  options_.log(level, line);
}

util::Result<void> XrayInstance::SetOverrideTarget(const std::string& balancer,
                                                   const std::string& target) {
  return router_->SetOverrideTarget(balancer, target);
}

util::Result<std::string> XrayInstance::GetOverrideTarget(const std::string& balancer) const {
  return router_->GetOverrideTarget(balancer);
}

util::Result<std::vector<std::string>> XrayInstance::PrincipalTargets(
    const std::string& balancer) const {
  return router_->PrincipalTargets(balancer);
}

std::vector<std::string> XrayInstance::BalancerTags() const {
  return router_->BalancerTags();
}

util::Task<util::Result<std::string>> XrayInstance::PickRoute(util::Context ctx,
                                                              net::Destination dest) {
  auto pick = router_->PickRoute(std::move(ctx), std::move(dest));
  co_return co_await std::move(pick);
}

util::Result<std::string> XrayInstance::PickTag(net::Network network, std::uint16_t port) {
  return router_->PickTag(network, port);
}

util::Task<util::Result<std::shared_ptr<OutboundHandler>>> XrayInstance::route(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  if (!session->forcedOutbound.empty()) {
    auto h = GetHandler(session->forcedOutbound);
    if (!h)
      co_return util::fail(
          engineError(ErrorKind::kConfig, "xray-schema engine: the forced outbound " +
                                              session->forcedOutbound + " does not exist"));
    co_return h;
  }
  auto picking = router_->PickRoute(ctx, dest);
  auto tag = co_await std::move(picking);
  std::shared_ptr<OutboundHandler> h;
  if (tag && !tag->empty()) {
    h = GetHandler(*tag);
    if (!h)
      log(LogLevel::kWarning,
          "xray-schema engine: the routed outbound " + *tag + " does not exist: default route");
  }
  if (!h) {
    std::lock_guard lock(mu_);
    if (!ordered_.empty()) h = ordered_.front();
  }
  if (!h) co_return util::fail(engineError(ErrorKind::kConfig, "xray-schema engine: no outbound"));
  co_return h;
}

util::Task<util::Result<std::shared_ptr<Link>>> XrayInstance::Dispatch(
    util::Context ctx, std::shared_ptr<Session> session, net::Destination dest) {
  auto self = shared_from_this();
  if (closed_.load()) co_return util::fail(closedError());
  if (!session) session = std::make_shared<Session>();
  session->instance = id_;
  auto routing = route(ctx, session, dest);
  auto handler = co_await std::move(routing);
  if (!handler) {
    session->SubmitError(handler.error());
    co_return util::fail(handler.error());
  }
  auto h = *handler;
  // The link stands at once; the outbound dials behind it, and what the caller writes meanwhile
  // waits in the relay's buffer (counted as queued).
  const PolicyLevel level = config_.level(0);
  RelayPolicy policy;
  policy.connIdle = level.connIdle;
  policy.uplinkOnly = level.uplinkOnly;
  policy.downlinkOnly = level.downlinkOnly;
  policy.uplinkWatch = options_.uplinkWatchAfterEnd;
  policy.bufferBytes = std::min(session->bufferBytes, level.bufferSize);
  auto dctx = withSession(util::Context::withCancel(ctx), session);
  auto link = std::make_shared<DispatchLink>(options_.env.executor, options_.env.clock, h->Tag(),
                                             policy, dctx);
  auto dial = dialBehind(weak_from_this(), h, dctx, session, std::move(dest), link, level.handshake,
                         options_.env.clock);
  boost::asio::co_spawn(options_.env.executor, std::move(dial), [](std::exception_ptr e) {
    if (e)
      util::FaultLogger::global().report("xray.dispatch", "recovered panic in an outbound dial",
                                         {{"panic", util::describeException(e)}}, std::string());
  });
  co_return std::shared_ptr<Link>(std::move(link));
}

std::shared_ptr<UDPDispatcher> XrayInstance::NewUDPDispatcher(util::Context ctx,
                                                              std::shared_ptr<Session> session,
                                                              UDPResponse onResponse) {
  if (!session) session = std::make_shared<Session>();
  session->instance = id_;
  std::weak_ptr<XrayInstance> weak = weak_from_this();
  auto routeFn = [weak, session](util::Context c, net::Destination d)
      -> util::Task<util::Result<std::shared_ptr<OutboundHandler>>> {
    auto self = weak.lock();
    if (!self || self->closed()) co_return util::fail(closedError());
    auto r = self->route(std::move(c), session, std::move(d));
    co_return co_await std::move(r);
  };
  auto u = std::make_shared<UdpSessionDispatcher>(options_.env.executor, ctx, session, routeFn,
                                                  std::move(onResponse));
  bool closedNow = false;
  {
    std::lock_guard lock(mu_);
    closedNow = closed_.load();
    if (!closedNow) {
      std::erase_if(udp_, [](const auto& w) { return w.expired(); });
      udp_.push_back(u);
    }
  }
  if (closedNow) u->RemoveRay();
  return u;
}

std::shared_ptr<OutboundHandler> XrayInstance::GetHandler(const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = byTag_.find(tag);
  return it == byTag_.end() ? nullptr : it->second;
}

util::Result<void> XrayInstance::AddHandler(std::shared_ptr<OutboundHandler> h) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (closed_.load()) return util::fail(closedError());
    if (h->Tag().empty())
      return util::fail(
          engineError(ErrorKind::kConfig, "xray-schema engine: a handler needs a tag"));
    if (byTag_.count(h->Tag()))
      return util::fail(
          engineError(ErrorKind::kConfig, "xray-schema engine: existing tag found: " + h->Tag()));
    byTag_[h->Tag()] = h;
    ordered_.push_back(h);
    start = started_;
  }
  router_->addOutbound(h->Tag());
  if (start) return h->Start();
  return {};
}

std::vector<std::string> XrayInstance::HandlerTags() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& h : ordered_) out.push_back(h->Tag());
  return out;
}

void XrayInstance::RetireTransportConnections(const std::string& tag) {
  if (auto h = GetHandler(tag)) h->RetireTransportConnections();
}

void XrayInstance::ReleaseTransportConnections(const std::string& tag) {
  if (auto h = GetHandler(tag)) h->ReleaseTransportConnections();
}

std::vector<ObservatoryMember> XrayInstance::ObservatoryMembers() const {
  MembersSource src;
  {
    std::lock_guard lock(mu_);
    src = members_;
  }
  std::vector<ObservatoryMember> out;
  if (src) out = src();
  orderMembers(out);
  return out;
}

void XrayInstance::setMembersSource(MembersSource src) {
  {
    std::lock_guard lock(mu_);
    members_ = src;
  }
  router_->setMembersSource(std::move(src));
}

util::Result<std::shared_ptr<Instance>> XrayEngine::CreateInstance(std::string_view json,
                                                                   InstanceOptions options) {
  auto config = loadConfig(json);
  if (!config) return util::fail(config.error());
  auto inst = XrayInstance::create(std::move(*config), std::move(options), buildOutbound);
  if (!inst) return util::fail(inst.error());
  return std::shared_ptr<Instance>(*inst);
}

util::Result<void> XrayEngine::TestBuildOutbound(const Json& outbound, InstanceOptions options) {
  auto o = loadOutbound(outbound, 0);
  if (!o) return util::fail(o.error());
  // The minimal instance: that outbound alone, no routing; its own proxy hops are absent, so a
  // chained outbound builds (its hop is looked up only at dial time).
  Config c;
  c.outbounds.push_back(std::move(*o));
  auto inst = XrayInstance::create(std::move(c), std::move(options), buildOutbound);
  if (!inst) return util::fail(inst.error());
  (*inst)->Close();
  return {};
}

}  // namespace engines::xray
