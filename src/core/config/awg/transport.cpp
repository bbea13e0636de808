#include "core/config/awg/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/config/reconnect/epoch.h"
#include "core/configyaml/config_node.h"
#include "core/stack/udp_socket.h"
#include "net/tcp_dialer.h"

namespace config::awg {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kDialWait = 15s;
constexpr auto kTunnelDnsWait = 5s;
constexpr auto kDialErrorLogEvery = 30s;
constexpr auto kUplinkRefusedWithin = 10s;
constexpr auto kVetoHandshakeWithin = 150s;
constexpr auto kDiscardWaitForReads = 5s;

std::int64_t seconds(std::int64_t wallNs) {
  return wallNs / 1'000'000'000;
}

util::Result<awgConfig> parseMap(const std::string& json) {
  auto node = configyaml::ParseConfigYAML(json);
  if (!node) return util::fail(node.error());
  auto c = parseAWGConfig(*node);
  if (!c) return util::fail(awgMaskedError(c.error()));
  return c;
}

std::string peerHost(const awgConfig& c) {
  if (c.Peers.empty()) return "";
  auto hp = net::splitHostPort(c.Peers[0].Endpoint);
  return hp ? hp->first : "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// awgStreamConn

awgStreamConn::awgStreamConn(std::shared_ptr<net::StreamConn> conn,
                             std::shared_ptr<stack::TcpConn> sendView,
                             std::shared_ptr<awgTransport> t, net::Env env)
    : conn_(std::move(conn)), sendState_(std::move(sendView)), t_(std::move(t)), env_(env) {}

awgStreamConn::~awgStreamConn() {
  stopReaper();
  if (!closed_.exchange(true)) {
    if (t_) t_->retireFlow();
    conn_->Close();
  }
}

util::Task<util::Result<std::size_t>> awgStreamConn::Read(std::span<std::uint8_t> buf) {
  if (flushing_.load()) co_return std::size_t{0};
  ++inRead_;
  auto r = co_await conn_->Read(buf);
  --inRead_;
  if (flushing_.load()) co_return std::size_t{0};  // a flushing close ends reads as end of stream
  if (r && *r > 0 && wclosed_.load()) {
    lastAct_.store(env_.clock->wallNowNs());
    if (!rclosed_.load()) armReaper(kIdleReap);
  }
  co_return r;
}

util::Task<util::Result<void>> awgStreamConn::Write(std::span<const std::uint8_t> data) {
  co_return co_await conn_->Write(data);
}

void awgStreamConn::armReaper(util::Duration after) {
  std::weak_ptr<awgStreamConn> weak = weak_from_this();
  std::lock_guard lock(timerMu_);
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_ = env_.clock->schedule(after, [weak] {
    auto self = weak.lock();
    if (!self || self->closed_.load()) return;
    const auto idle = util::Duration(self->env_.clock->wallNowNs() - self->lastAct_.load());
    if (idle >= kIdleReap) {
      self->CloseFlush();
    } else {
      self->armReaper(kIdleReap - idle);
    }
  });
}

void awgStreamConn::stopReaper() {
  std::lock_guard lock(timerMu_);
  if (idleTimer_) idleTimer_->cancel();
  idleTimer_.reset();
}

util::Result<void> awgStreamConn::CloseWrite() {
  auto r = conn_->CloseWrite();
  wclosed_.store(true);
  if (!rclosed_.load()) {
    lastAct_.store(env_.clock->wallNowNs());
    armReaper(kIdleReap);
  } else {
    drainClose();
  }
  return r;
}

util::Result<void> awgStreamConn::CloseRead() {
  if (!sendState_) return conn_->CloseRead();
  rclosed_.store(true);
  stopReaper();
  std::call_once(discOnce_, [this] {
    asio::co_spawn(env_.executor, discard(shared_from_this()), asio::detached);
  });
  if (wclosed_.load()) drainClose();
  return {};
}

util::Task<void> awgStreamConn::discard(std::shared_ptr<awgStreamConn> self) {
  // Reads already running own the connection's input; the discard starts once they left.
  const auto until = self->env_.clock->now() + kDiscardWaitForReads;
  const auto ctx = util::Context::background();
  for (int i = 0; i < 1000 && self->inRead_.load() > 0 && self->env_.clock->now() < until; ++i) {
    co_await self->env_.clock->sleep(ctx, 5ms);
  }
  std::vector<std::uint8_t> buf(16 * 1024);
  // Bounded by the connection: it ends at end of stream, an error or the close.
  for (;;) {
    auto r = co_await self->conn_->Read(buf);
    if (!r || *r == 0) {
      if (r) self->discEOF_.store(true);
      break;
    }
  }
}

void awgStreamConn::CloseFlush() {
  if (!sendState_) {
    Close();
    return;
  }
  std::call_once(flushOnce_, [this] {
    stopReaper();
    (void)conn_->CloseWrite();
    wclosed_.store(true);
    rclosed_.store(true);
    flushing_.store(true);
    drainClose();
  });
}

void awgStreamConn::drainClose() {
  if (!sendState_) {
    Close();
    return;
  }
  std::call_once(drainOnce_, [this] {
    auto s = sendState_->sendState();
    if (s.allAcked || s.gone || (s.peerClosed && discEOF_.load())) {
      Close();
      return;
    }
    asio::co_spawn(env_.executor, drain(shared_from_this()), asio::detached);
  });
}

util::Task<void> awgStreamConn::drain(std::shared_ptr<awgStreamConn> self) {
  auto& clock = *self->env_.clock;
  const auto ctx = util::Context::background();
  const auto start = clock.now();
  auto lastProgress = start;
  auto last = self->sendState_->sendState();
  util::Duration step = 5ms;
  // Ends on its own limits even if nobody waits: acknowledged, gone, 30 s without progress,
  // 300 s in all.
  for (int i = 0; i < 100000 && !self->closed_.load(); ++i) {
    co_await clock.sleep(ctx, step);
    step = std::min<util::Duration>(step * 2, 250ms);
    auto s = self->sendState_->sendState();
    if (s.allAcked || s.gone || (s.peerClosed && self->discEOF_.load())) break;
    const auto now = clock.now();
    if (s.ackedUpTo != last.ackedUpTo) lastProgress = now;
    last = s;
    if (now - lastProgress >= kDrainStall || now - start >= kDrainLimit) break;
  }
  self->Close();
}

void awgStreamConn::Close() {
  std::call_once(closeOnce_, [this] {
    stopReaper();
    if (!closed_.exchange(true)) {
      if (t_) t_->retireFlow();
      conn_->Close();
    }
  });
}

// ---------------------------------------------------------------------------------------------
// awgPacketConn

awgPacketConn::awgPacketConn(std::shared_ptr<stack::UdpSocket> v4, util::Clock& clock)
    : v4_(std::move(v4)), clock_(clock) {}

awgPacketConn::~awgPacketConn() {
  Close();
}

util::Task<util::Result<net::Datagram>> awgPacketConn::ReadFrom(std::span<std::uint8_t> buf) {
  for (int i = 0; i < 64; ++i) {
    auto r = co_await v4_->ReadFrom(buf);
    if (r || !r.error().hasFlag(util::ErrorFlag::kTimeout)) co_return r;
    // A time-out of an armed deadline earlier than the one now wanted: arm the later one and
    // read again.
    std::optional<util::TimePoint> want;
    {
      std::lock_guard lock(rdMu_);
      want = want_;
      if (!want || clock_.now() >= *want) co_return r;
      armed_ = want;
    }
    v4_->SetReadDeadline(want);
  }
  co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
}

util::Task<util::Result<std::size_t>> awgPacketConn::WriteTo(std::span<const std::uint8_t> data,
                                                             net::Destination to) {
  if (closed_.load()) co_return util::fail("awg: use of closed network connection");
  if (!to.isIp()) co_return util::fail("awg: no IPv4 address on the tunnel for " + to.hostPort());
  auto ep = to.udpEndpoint();
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (!addr.is_v4()) {
    co_return util::fail("awg: no IPv6 address on the tunnel for " + to.hostPort());
  }
  co_return v4_->SendTo(data, {addr, ep.port()});
}

void awgPacketConn::SetReadDeadline(std::optional<util::TimePoint> when) {
  bool arm = false;
  {
    std::lock_guard lock(rdMu_);
    want_ = when;
    // An earlier or cleared deadline is armed at once; a later one only when the armed one
    // fires (most readers push the deadline forward on every packet).
    if (!when || !armed_ || *when < *armed_) {
      armed_ = when;
      arm = true;
    }
  }
  if (arm) v4_->SetReadDeadline(when);
}

void awgPacketConn::Close() {
  if (closed_.exchange(true)) return;
  v4_->Close();
}

// ---------------------------------------------------------------------------------------------
// awgTransport

awgTransport::awgTransport(awgBuild build, awgConfig cfg, std::string rebuildCfg, net::Env env,
                           awgLineSink sink)
    : env_(std::move(env)), sink_(std::move(sink)) {
  closer_ = build.closer;
  dev_ = build.dev;
  tnet_ = build.tnet;
  cfg_ = std::move(cfg);
  rebuildCfg_ = std::move(rebuildCfg);
  uplink_ = build.uplink;
  logger_ = build.logger;
  resolvedEndpoint_ = build.resolvedEndpoint;
  resolvedFromHost_ = build.resolvedHost;
  summary_ = build.summary;
  firstHop_ = build.firstHop;
}

awgTransport::~awgTransport() {
  close();
  awgWipeSecrets(cfg_);
}

void awgTransport::line(std::string_view text) {
  if (sink_) sink_(text);
}

void awgTransport::close() {
  std::shared_ptr<awgCloser> c;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    c = std::move(closer_);
    tnet_.reset();
    dev_.reset();
  }
  if (c) c->Close();
}

bool awgTransport::isClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

std::shared_ptr<engines::awg::awgDevice> awgTransport::device() const {
  std::shared_lock lock(mu_);
  return dev_;
}
std::shared_ptr<awgNetstack> awgTransport::netstack() const {
  std::shared_lock lock(mu_);
  return tnet_;
}
awgConfig awgTransport::config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}
std::string awgTransport::pendingConfig() const {
  std::shared_lock lock(mu_);
  return pendingCfg_;
}
std::string awgTransport::knownGoodConfig() const {
  std::shared_lock lock(mu_);
  return rebuildCfg_;
}

void awgTransport::admitFlow() {
  flows_.fetch_add(1);
  recap();
}

void awgTransport::retireFlow() {
  std::int64_t v = flows_.load();
  while (v > 0 && !flows_.compare_exchange_weak(v, v - 1)) {
  }
  recap();
}

void awgTransport::recap() {
  std::lock_guard lock(capMu_);
  const std::int64_t n = flows_.load();
  const int want = n > kCrowdedFlows ? 1 : 0;
  if (bucket_.exchange(want) == want) return;
  if (want == 1 && !bucketLogged_.exchange(true)) {
    line("[" + awgTimeOfDay(env_.clock->wallNowNs()) + "] [awg] " + std::to_string(n) +
         " flows open → per-connection buffer cap 128 KiB (logged once per session)");
  }
}

bool awgTransport::uplinkRefused() {
  std::shared_ptr<awgUplinkNote> note;
  std::shared_ptr<engines::awg::awgDevice> dev;
  {
    std::shared_lock lock(mu_);
    note = uplink_;
    dev = dev_;
  }
  if (!note || !dev) return false;
  const std::int64_t at = note->at.load();
  if (at == 0 ||
      env_.clock->wallNowNs() - at > std::chrono::nanoseconds(kUplinkRefusedWithin).count())
    return false;
  return !awgLastHandshake(*dev).has_value();
}

bool awgTransport::livenessVeto() {
  if (!lastDialResolveFail_.load()) return false;
  auto dev = device();
  if (!dev) return false;
  auto last = awgLastHandshake(*dev);
  return last && std::chrono::system_clock::now() - *last <= kVetoHandshakeWithin;
}

std::string awgTransport::redialSeedConfig() {
  std::string json = knownGoodConfig();
  auto doc = Json::parse(json, nullptr, false);
  if (!doc.is_object()) return json;
  doc["$type"] = "awg";
  return awgDump(doc);
}

util::Duration awgTransport::settleTime(const awgConfig& cfg) {
  std::int64_t rekey = 5;
  if (!cfg.RekeyTimeout.empty()) {
    const std::int64_t v = std::atoll(cfg.RekeyTimeout.c_str());
    if (v > 0) rekey = v;
  }
  return std::chrono::seconds(std::clamp<std::int64_t>(2 * rekey + 1, 11, 30));
}

void awgTransport::logDialError(const util::Error& e) {
  const std::int64_t now = seconds(env_.clock->wallNowNs());
  std::int64_t last = lastErrLog_.load();
  if (last != 0 && now - last < std::chrono::seconds(kDialErrorLogEvery).count()) return;
  if (!lastErrLog_.compare_exchange_strong(last, now)) return;
  line("[" + awgTimeOfDay(env_.clock->wallNowNs()) + "] [awg] dial failed: " + e.text() +
       " (no handshake yet, or the exit is not answering)");
}

util::Task<util::Result<boost::asio::ip::address_v4>> awgTransport::resolveTarget(
    util::Context ctx, std::shared_ptr<awgNetstack> tnet, const net::Destination& dest,
    bool probe) {
  if (dest.port == 0) co_return util::fail("awg: invalid port in \"" + dest.hostPort() + "\"");
  if (dest.isIp()) {
    auto a = dest.udpEndpoint().address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    }
    if (!a.is_v4()) {
      co_return util::fail("awg: no IPv6 address on the tunnel for " + dest.hostPort());
    }
    co_return a.to_v4();
  }
  const std::string host = dest.address.domainName();
  if (auto hit = awgNameCache::process().get(host, env_.clock->now())) co_return *hit;
  util::Duration wait = kTunnelDnsWait;
  if (auto d = ctx.deadline()) {
    wait = std::min<util::Duration>(wait, std::max(util::Duration::zero(), *d - env_.clock->now()));
  }
  auto got = co_await tnet->lookup(host, *env_.clock, wait);
  if (probe) lastDialResolveFail_.store(!got);
  if (!got) {
    // No fallback outside the tunnel: a name asked of the physical network's DNS would leave the
    // tunnel in clear.
    co_return util::fail(
        util::Error::wrap("awg: cannot resolve \"" + host + "\" in-tunnel", got.error()));
  }
  awgNameCache::process().put(host, got->front(), env_.clock->now());
  co_return got->front();
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> awgTransport::dial(util::Context ctx,
                                                                              net::Destination dest,
                                                                              bool noSpread) {
  (void)noSpread;  // one route: nothing to spread over
  std::shared_ptr<awgNetstack> tnet;
  awgConfig cfg;
  {
    std::shared_lock lock(mu_);
    tnet = tnet_;
    if (tnet) cfg = cfg_;
  }
  if (!tnet) co_return util::fail("awg: transport closed");
  if (uplinkRefused()) {
    awgKickHandshake(*tnet, cfg);
    std::shared_ptr<const std::string> why;
    {
      std::shared_lock lock(mu_);
      if (uplink_) why = uplink_->why.load();
    }
    co_return util::fail(util::Error(
        "awg: the handshake could not leave the device: " + (why ? *why : std::string("no route")),
        util::ErrorFlag::kLocalNetwork));
  }
  util::Context dctx =
      ctx.deadline() ? ctx : util::Context::withTimeout(ctx, *env_.clock, kDialWait);
  auto target = co_await resolveTarget(dctx, tnet, dest, false);
  if (!target) co_return util::fail(target.error());
  auto iface = tnet->iface();
  if (!iface) co_return util::fail("awg: transport closed");
  stack::TcpEndpoint to(*target, dest.port);
  auto conn = co_await iface->DialTcp(dctx, to);
  if (!conn) {
    if (!dest.isIp()) awgNameCache::process().drop(dest.address.domainName());
    logDialError(conn.error());
    co_return util::fail(conn.error());
  }
  admitFlow();
  std::shared_ptr<net::StreamConn> plain = *conn;
  co_return std::make_shared<awgStreamConn>(plain, *conn, shared_from_this(), env_);
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> awgTransport::DialStream(
    util::Context ctx, net::Destination dest) {
  co_return co_await dial(std::move(ctx), std::move(dest), false);
}
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> awgTransport::dialStream(
    util::Context ctx, net::Destination dest) {
  co_return co_await dial(std::move(ctx), std::move(dest), false);
}
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> awgTransport::dialStreamNoSpread(
    util::Context ctx, net::Destination dest) {
  co_return co_await dial(std::move(ctx), std::move(dest), true);
}

util::Task<util::Result<std::shared_ptr<net::StreamConn>>> awgTransport::directDial(
    util::Context ctx, net::Destination dest) {
  net::TCPDialerOptions o;
  o.keepAlive = 30s;
  o.connectTimeout = 10s;
  net::TCPDialer d(env_, o);
  auto c = co_await d.DialStream(std::move(ctx), std::move(dest));
  if (!c) co_return util::fail(c.error());
  co_return std::make_shared<awgStreamConn>(*c, nullptr, nullptr, env_);
}

util::Task<util::Result<std::shared_ptr<net::PacketConn>>> awgTransport::ListenPacket(
    util::Context) {
  std::shared_ptr<awgNetstack> tnet = netstack();
  if (!tnet) co_return util::fail("awg: transport closed");
  auto iface = tnet->iface();
  if (!iface || tnet->addresses.empty()) {
    co_return util::fail("awg: the tunnel has no usable local address for UDP");
  }
  auto s = iface->ListenUdp(0, tnet->addresses.front());
  if (!s) {
    co_return util::fail(util::Error::wrap(
        "awg: open UDP socket on " + tnet->addresses.front().to_string(), s.error()));
  }
  co_return std::make_shared<awgPacketConn>(*s, *env_.clock);
}

util::Task<bool> awgTransport::rebuild(std::string fresh, std::uint64_t epoch) {
  // 1. The configuration.
  std::string map;
  std::optional<awgConfig> cfg;
  if (!fresh.empty()) {
    auto c = parseMap(fresh);
    if (c) {
      map = fresh;
      cfg = std::move(*c);
    } else {
      line("[reconnect] fresh awg config rejected (" + c.error().text() +
           ") → re-dialing the SAME config");
    }
  }
  if (!cfg) {
    std::string pending;
    std::shared_ptr<engines::awg::awgDevice> cur;
    {
      std::shared_lock lock(mu_);
      pending = pendingCfg_;
      cur = dev_;
    }
    if (!pending.empty() && cur && awgLastHandshake(*cur)) {
      std::unique_lock lock(mu_);
      rebuildCfg_ = pending;
      pendingCfg_.clear();
      line(
          "[reconnect] awg: the previously-parked fresh config DID handshake after all — "
          "adopting it as the last-known-good");
    }
    map = knownGoodConfig();
    auto c = parseMap(map);
    if (!c) {
      line("[reconnect] in-core re-dial FAILED (awg): " + c.error().text());
      co_return false;
    }
    cfg = std::move(*c);
    fresh.clear();
  }
  // 2. The last-known endpoint, when the peer is still the same name.
  std::string lastKnown;
  {
    std::shared_lock lock(mu_);
    if (!resolvedFromHost_.empty() && resolvedFromHost_ == peerHost(*cfg)) {
      lastKnown = resolvedEndpoint_;
    }
  }
  // 3. The new device.
  auto built = co_await buildAWGDevice(*cfg, flows_.load(), lastKnown, env_, sink_);
  if (!built) {
    line("[reconnect] in-core re-dial FAILED (awg): " + awgMaskedError(built.error()).text());
    co_return false;
  }
  // 4. Swap it in, unless the session moved on or ended meanwhile.
  std::shared_ptr<awgCloser> old;
  {
    std::unique_lock lock(mu_);
    if (config::reconnect::connectionEpoch().current() != epoch) {
      lock.unlock();
      auto c = built->closer;
      asio::post(env_.executor, [c] { c->Close(); });
      line(
          "[reconnect] in-core re-dial ABORTED: connection changed during rebuild (no re-dial "
          "after disconnect)");
      co_return false;
    }
    if (closed_) {
      lock.unlock();
      built->closer->Close();
      line(
          "[reconnect] awg re-dial ABORTED: the session was closed while the device was "
          "building — the fresh device (and its gVisor stack) was closed instead of being left "
          "running untracked");
      co_return false;
    }
    old = std::move(closer_);
    closer_ = built->closer;
    dev_ = built->dev;
    tnet_ = built->tnet;
    awgWipeSecrets(cfg_);
    cfg_ = *cfg;
    uplink_ = built->uplink;
    logger_ = built->logger;
    summary_ = built->summary;
    firstHop_ = built->firstHop;
    pendingCfg_.clear();
    if (!built->resolvedEndpoint.empty()) {
      resolvedEndpoint_ = built->resolvedEndpoint;
      resolvedFromHost_ = built->resolvedHost;
    }
  }
  // 5. Fresh counters; the old device goes on a task.
  bucket_.store(flows_.load() > kCrowdedFlows ? 1 : 0);
  lastErrLog_.store(0);
  if (old) asio::post(env_.executor, [old] { old->Close(); });
  // 6. Kick and wait for the settle time.
  const auto settle = settleTime(*cfg);
  awgKickHandshake(*built->tnet, *cfg);
  const bool ok = co_await awgWaitHandshake(built->dev, *env_.clock, settle);
  // 7. Proven, or parked.
  if (ok) {
    bool same;
    {
      std::unique_lock lock(mu_);
      same = dev_ == built->dev && config::reconnect::connectionEpoch().current() == epoch;
      if (same && !fresh.empty()) rebuildCfg_ = fresh;
    }
    for (const auto& l :
         awgRouteSelectionBlock(built->summary, built->firstHop, built->resolvedHost)) {
      line(l);
    }
    awgWipeSecrets(*cfg);
    co_return true;
  }
  awgWipeSecrets(*cfg);
  line("[reconnect] awg device rebuilt but the peer has NOT completed a handshake within " +
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settle).count()) + "s");
  if (!fresh.empty()) {
    std::unique_lock lock(mu_);
    pendingCfg_ = fresh;
  }
  co_return false;
}

}  // namespace config::awg
