// The "awg" form: a validated AmneziaWG configuration becomes a running device on the process's
// stack and the transport pair over it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>

#include "core/config/awg/transport.h"
#include "core/config/policy/traffic_policy.h"
#include "core/config/provider.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/route_log_sink.h"
#include "core/config/xray/legs_parse.h"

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
  // 7. The live transport of a new connection epoch.
  config::reconnect::setLiveTransport(*t);
  config::reconnect::connectionEpoch().advance();

  // 9.
  const std::string firstHop = cfg->Peers.empty() ? "" : cfg->Peers[0].Endpoint;
  config::StreamDialer sd{{net::ConnType::kTunneled, firstHop}, *t};
  config::PacketListener pl{{net::ConnType::kTunneled, firstHop}, *t};
  auto pair = std::make_shared<config::TransportPair>(sd, pl);
  // 10. Direct egress is always there on this platform.
  if (tp.any()) {
    std::weak_ptr<awgTransport> weak = *t;
    policy::applyTrafficPolicy(
        pair, tp, [weak] { return std::make_shared<awgDirectDialer>(weak); }, provider.env.clock);
  }
  return pair;
}

}  // namespace config::awg
