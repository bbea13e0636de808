// The "awg" form: a validated AmneziaWG configuration becomes a running device on the process's
// stack and the transport pair over it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>

#include "core/config/awg/transport.h"
#include "core/config/awg/uapi.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/provider.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/route_log_sink.h"
#include "core/config/xray/legs_parse.h"
#include "core/stack/lwip_stack.h"
#include "engines/awg/crypto.h"

namespace config::awg {

namespace {

// Longer than any build: the endpoint lookup ends on its own and the device opens one socket.
constexpr auto kBuildWait = std::chrono::seconds(60);
constexpr auto kFirstHandshakeWait = std::chrono::seconds(3);

// Dials around the tunnel through the transport (the traffic policy's direct egress).
class awgDirectDialer final : public net::StreamDialer {
 public:
  explicit awgDirectDialer(std::weak_ptr<awgTransport> t) : t_(std::move(t)) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    auto t = t_.lock();
    if (!t) co_return util::fail("awg: transport closed");
    co_return co_await t->directDial(std::move(ctx), std::move(dest));
  }

 private:
  std::weak_ptr<awgTransport> t_;
};

// Transports by reuse key: a second parse of the same configuration (the tunnel's client after
// the connectivity check's) takes the running one back instead of building a second device for
// the same key.
struct awgReuseCache {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<awgTransport>> entries;
};
awgReuseCache& reuseCache() {
  static auto* c = new awgReuseCache();
  return *c;
}

// The reuse key: a hash of "awg", the UAPI text, addresses, DNS servers, MTU and endpoint (the
// text holds the private key, so only its hash is kept).
std::string reuseKeyOf(const awgConfig& cfg, const std::string& uapi) {
  std::string text = "awg\n" + uapi;
  for (const auto& a : cfg.Address) text += "addr=" + a + "\n";
  for (const auto& d : cfg.DNS) text += "dns=" + d + "\n";
  text += "mtu=" + std::to_string(cfg.MTU) + "\n";
  if (!cfg.Peers.empty()) text += "endpoint=" + cfg.Peers[0].Endpoint + "\n";
  auto h = engines::awg::awgHash(
      {engines::awg::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())});
  engines::awg::awgWipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
  return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

util::Task<util::Result<std::shared_ptr<awgTransport>>> build(awgConfig cfg, std::string mapJson,
                                                              net::Env env) {
  awgLineSink sink = [](std::string_view l) { config::reconnect::appendRouteLog(l); };
  // 4. One device per private key: an AWG leg of the pool may already run it.
  std::optional<awgBuild> b = awgKeyRegistry::process().ride(cfg.PrivateKey);
  if (b) {
    sink(
        "[awg] the key's device is already up for an AWG leg of the xray pool — riding it (one "
        "device per key)");
  } else {
    const std::string host = cfg.Peers.empty() ? "" : [&] {
      auto hp = net::splitHostPort(cfg.Peers[0].Endpoint);
      return hp ? hp->first : std::string();
    }();
    auto built =
        co_await buildAWGDevice(cfg, 0, awgResolvedEndpoints::process().get(host), env, sink);
    if (!built) co_return util::fail(awgMaskedError(built.error()));
    awgKeyRegistry::process().add(cfg.PrivateKey, *built);
    b = std::move(*built);
  }
  // 6. The transport and the route selection block.
  const awgSummary summary = b->summary;
  const std::string firstHop = b->firstHop, resolvedHost = b->resolvedHost;
  auto t = std::make_shared<awgTransport>(std::move(*b), cfg, mapJson, env, sink);
  for (const auto& l : awgRouteSelectionBlock(summary, firstHop, resolvedHost)) sink(l);
  // 8. Kick a handshake and give it the build wait.
  auto tnet = t->netstack();
  if (tnet) awgKickHandshake(*tnet, cfg);
  const bool shook = co_await awgWaitHandshake(t->device(), *env.clock, kFirstHandshakeWait);
  if (!shook) {
    sink(
        "[awg] no peer handshake within 3s of the first build - continuing anyway, but the "
        "connect-time UDP probe may run against a cold device and latch UDP off for the whole "
        "session");
  }
  co_return t;
}

// 9 and 10: the pair over the transport, with the traffic policy (direct egress is always there
// on this platform).
std::shared_ptr<config::TransportPair> pairOver(const std::shared_ptr<awgTransport>& t,
                                                const awgConfig& cfg, policy::TrafficPolicy tp,
                                                const config::TransportProvider& provider) {
  const std::string firstHop = cfg.Peers.empty() ? "" : cfg.Peers[0].Endpoint;
  config::StreamDialer sd{{net::ConnType::kTunneled, firstHop}, t};
  config::PacketListener pl{{net::ConnType::kTunneled, firstHop}, t};
  auto pair = std::make_shared<config::TransportPair>(sd, pl);
  if (tp.any()) {
    std::weak_ptr<awgTransport> weak = t;
    policy::applyTrafficPolicy(
        pair, tp, [weak] { return std::make_shared<awgDirectDialer>(weak); }, provider.env.clock);
  }
  return pair;
}

}  // namespace

util::Result<std::shared_ptr<config::TransportPair>> parseAWGTransport(
    const util::Context& ctx, const configyaml::ConfigNode& node,
    const config::TransportProvider& provider) {
  (void)ctx;
  // 1.
  if (auto refused = config::xray::legRefuseRequired(node, "awg"); !refused) {
    return util::fail(refused.error());
  }
  auto tp = policy::readTrafficPolicy(node);
  auto cfg = parseAWGConfig(node);
  if (!cfg) return util::fail(util::Error::wrap("invalid awg config", awgMaskedError(cfg.error())));
  // 2. The same configuration running already: a new pair over it, nothing else.
  auto uapi = awgIPC(*cfg);
  if (!uapi)
    return util::fail(util::Error::wrap("invalid awg config", awgMaskedError(uapi.error())));
  const std::string reuseKey = reuseKeyOf(*cfg, *uapi);
  engines::awg::awgWipe({reinterpret_cast<std::uint8_t*>(uapi->data()), uapi->size()});
  std::shared_ptr<awgTransport> reused;
  {
    auto& rc = reuseCache();
    std::lock_guard lock(rc.mu);
    auto it = rc.entries.find(reuseKey);
    if (it != rc.entries.end()) reused = it->second.lock();
    // Only while its interface is still in the open stack: a tunnel that went down took the
    // stack, and with it the device's interface, along.
    if (reused) {
      auto tnet = reused->netstack();
      if (reused->isClosed() || !tnet || !tnet->iface() || tnet->stack != stack::CurrentStack())
        reused.reset();
    }
  }
  if (reused) return pairOver(reused, *cfg, tp, provider);
  // 3.
  if (auto unknown = awgUnknownKeys(node); !unknown.empty()) {
    config::reconnect::appendRouteLog("[awg] ignored unrecognised config keys: " + joined(unknown));
  }
  // The known-good map for re-dials: the device keys as JSON (the "config" text resolved).
  auto mapJson = awgConfigToJSON(node);
  if (!mapJson)
    return util::fail(util::Error::wrap("invalid awg config", awgMaskedError(mapJson.error())));

  auto task = build(*cfg, *mapJson, provider.env);
  auto done =
      boost::asio::co_spawn(provider.env.executor, std::move(task), boost::asio::use_future);
  if (done.wait_for(kBuildWait) != std::future_status::ready) {
    return util::fail("create awg device: the build did not finish");
  }
  auto t = done.get();
  if (!t) return util::fail(t.error());
  // 7. The live transport of a new connection epoch, kept for reuse.
  {
    auto& rc = reuseCache();
    std::lock_guard lock(rc.mu);
    std::erase_if(rc.entries, [](const auto& e) { return e.second.expired(); });
    rc.entries[reuseKey] = *t;
  }
  config::reconnect::setLiveTransport(*t);
  config::reconnect::connectionEpoch().advance();
  return pairOver(*t, *cfg, tp, provider);
}

}  // namespace config::awg
