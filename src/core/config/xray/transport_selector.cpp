// Attaching the leg selector to the xray transport: its dependencies come from the transport (its
// router, flow table, stream and packet dials through a forced leg), the process (the connection
// epoch, the reconnect policy, the leg memory, the network key) and the traffic policy.
#include <boost/url/parse.hpp>

#include "core/config/legsel/bulk_probe.h"
#include "core/config/legsel/legmem.h"
#include "core/config/legsel/netkey.h"
#include "core/config/legsel/prober.h"
#include "core/config/legsel/selector.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/state_folder.h"
#include "core/config/xray/leg_carriers.h"
#include "core/config/xray/packet_conn.h"
#include "core/config/xray/probe_url.h"
#include "core/config/xray/stream_conn.h"
#include "core/config/xray/transport.h"
#include "engines/xray/errors.h"

namespace config::xray {

namespace {

// Coroutines take what they use as parameters: the std::function that starts them may go first.
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> probeDial(
    std::weak_ptr<xrayTransport> weak, util::Context ctx, net::Destination dest, std::string tag) {
  auto t = weak.lock();
  if (!t) co_return util::fail("xray: transport closed");
  auto dialing = xrayDialAs(std::move(ctx), t, dest.hostPort(), std::move(tag), true);
  auto c = co_await std::move(dialing);
  if (!c) co_return util::fail(c.error());
  co_return std::shared_ptr<net::StreamConn>(*c);
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> probeListen(
    std::weak_ptr<xrayTransport> weak, util::Context ctx, std::string tag) {
  auto t = weak.lock();
  if (!t) co_return util::fail("xray: transport closed");
  auto listening = xrayListenAs(std::move(ctx), t, std::move(tag));
  auto c = co_await std::move(listening);
  if (!c) co_return util::fail(c.error());
  co_return std::shared_ptr<net::PacketConn>(*c);
}

// The device's own network refused (no route, unreachable network, a local firewall): the engine
// tells those apart from the server's refusals.
bool localNetError(const util::Error& e) {
  return e.hasFlag(util::ErrorFlag::kLocalNetwork) ||
         engines::xray::kindOf(e) == engines::xray::ErrorKind::kLocalNetwork;
}

// The light probe asks the same plain-HTTP endpoint the engine's observatories use.
void lightTargetsFromProbeURL(legsel::legProbeEndpoints& ep) {
  const std::string url = xrayProbeURL();  // the parsed view points into it
  auto u = boost::urls::parse_uri(url);
  if (!u || u->scheme() != "http" || u->host().empty()) return;
  ep.lightHosts = {std::string(u->host()), std::string(u->host())};
  if (u->has_port() && u->port_number() != 0) ep.lightPort = u->port_number();
}

}  // namespace

policy::DialGate xrayTransport::gateFn() {
  std::weak_ptr<xrayTransport> weak = weak_from_this();
  return [weak](const net::Destination&) -> std::optional<util::Error> {
    auto t = weak.lock();
    if (!t) return util::Error("xray: transport closed");
    auto sel = t->selector();
    if (!sel) return std::nullopt;
    if (sel->isClosed()) return util::Error(legsel::kSelClosed);
    if (!sel->blocked()) return std::nullopt;
    return util::Error(sel->requiredDown() ? legsel::kSelRequiredDown : legsel::kSelNoLeg);
  };
}

std::shared_ptr<legsel::legSelector> xrayTransport::selector() const {
  std::shared_lock lock(mu_);
  return sel_;
}

void xrayTransport::startSelector(std::shared_ptr<const xrayLegPlan> plan, std::int64_t epoch) {
  if (!plan || deps_.env.clock == nullptr) return;
  auto table = flows();
  std::weak_ptr<xrayTransport> weak = weak_from_this();

  legsel::legProbeDeps pd;
  pd.dial = [weak](util::Context ctx, net::Destination dest, std::string tag) {
    return probeDial(weak, std::move(ctx), std::move(dest), std::move(tag));
  };
  pd.listen = [weak](util::Context ctx, std::string tag) {
    return probeListen(weak, std::move(ctx), std::move(tag));
  };
  pd.localNetErr = localNetError;
  pd.productCode = [] { return reconnect::policyStore().snapshot().productCode; };
  pd.userAgent = [] { return reconnect::policyStore().snapshot().userAgent; };
  pd.bulkURL = [] {
    const auto p = reconnect::policyStore().snapshot();
    if (!p.bulkProbe) return std::string();
    std::string own = xrayBulkURL();
    return own.empty() ? legsel::legBulkURL(true, p.notifyHost) : own;
  };
  pd.fullSize = true;
  pd.fullOff = [] { return reconnect::policyStore().snapshot().legUdpFullOff; };
  pd.quicOK = [weak, blockQUIC = tp_.blockQUIC](const std::string& tag) {
    if (blockQUIC) return false;
    auto t = weak.lock();
    if (!t) return false;
    auto v = t->view();
    const xrayLeg* leg = v.plan ? v.plan->leg(tag) : nullptr;
    return leg == nullptr || !leg->udp443Refused;
  };
  lightTargetsFromProbeURL(pd.endpoints);
  if (auto hp = net::splitHostPort(xrayProbeDNS()); hp && hp->second != 0) {
    boost::system::error_code ec;
    const auto ip = boost::asio::ip::make_address_v4(hp->first, ec);
    if (!ec) pd.endpoints.dnsResolver = net::UdpEndpoint(ip, hp->second);
  }
  pd.clock = deps_.env.clock;
  pd.executor = deps_.env.executor;

  legsel::legSelDeps d;
  d.epoch = epoch;
  d.epochNow = [] { return static_cast<std::int64_t>(reconnect::connectionEpoch().current()); };
  d.router = [weak]() -> std::shared_ptr<legsel::legRouter> {
    auto t = weak.lock();
    if (!t) return nullptr;
    return legsel::legRouterOf(t->instance());
  };
  d.prober = std::make_shared<legsel::legProberImpl>(std::move(pd));
  d.flows = table;
  d.carriers =
      std::make_shared<xrayLegCarriers>([weak]() -> std::shared_ptr<engines::xray::Instance> {
        auto t = weak.lock();
        return t ? t->instance() : nullptr;
      });
  d.mem = legsel::legMemStoreAt(reconnect::stateFolder(), *deps_.env.clock);
  d.clock = deps_.env.clock;
  d.executor = deps_.env.executor;
  d.netKey = [hop = plan->firstHopAddr] { return legsel::legNetKey(hop); };
  d.localNetErr = localNetError;
  d.policy = [tp = tp_] {
    const auto p = reconnect::policyStore().snapshot();
    legsel::legPolicy lp;
    lp.bulk = p.bulkProbe;
    lp.blockUDP = tp.blockUDP;
    lp.blockQUIC = tp.blockQUIC;
    lp.awgOff = p.awgLegOff;
    lp.hy2Off = p.hy2LegOff;
    lp.legSelect = p.legSelect;
    lp.stallOff = p.legStallOff;
    lp.udpFullOff = p.legUdpFullOff;
    lp.legProbe = p.legProbe;
    lp.toleranceMs = p.legToleranceSet ? p.legToleranceMs : -1;
    return lp;
  };
  d.onUDPRoute = [weak, epoch](const std::string& tag) {
    auto t = weak.lock();
    if (!t) return;
    t->noteSelUDPRoute(epoch, tag.empty() || tag == legsel::kSelHoleTag
                                  ? "no member of its UDP balancers answered UDP"
                                  : std::string());
  };
  d.log = [weak](const std::string& line) {
    if (auto t = weak.lock()) t->poolLog(line);
  };
  d.transport = shared_from_this();

  auto sel = legsel::newXrayLegSel(plan, std::move(d));
  std::shared_ptr<legsel::legSelector> old;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    old = std::move(sel_);
    sel_ = sel;
  }
  if (old) old->close("a new selector replaced it");
  legsel::legSelRegister(sel, epoch);
  sel->start();
}

}  // namespace config::xray
