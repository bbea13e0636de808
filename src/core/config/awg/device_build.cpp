#include "core/config/awg/device_build.h"

#include <boost/asio/ip/address.hpp>

#include <sstream>

#include "core/config/awg/uapi.h"
#include "core/stack/lwip_stack.h"
#include "core/stack/udp_socket.h"
#include "engines/awg/crypto.h"
#include "engines/awg/tunnel_dns.h"
#include "net/stream.h"

namespace config::awg {

namespace asio = boost::asio;

namespace {

constexpr auto kNameTTL = std::chrono::seconds(300);
constexpr std::size_t kBufferNormalKiB = 512, kBufferCrowdedKiB = 128;
constexpr std::int64_t kCrowdedFlows = 16;

struct ParsedAddress {
  asio::ip::address addr;
  int prefix = -1;
};

std::optional<ParsedAddress> parseAddress(std::string text) {
  const auto b = text.find_first_not_of(" \t");
  const auto e = text.find_last_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  text = text.substr(b, e - b + 1);
  ParsedAddress out;
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    out.prefix = std::atoi(text.c_str() + slash + 1);
    text = text.substr(0, slash);
  }
  boost::system::error_code ec;
  out.addr = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return out;
}

bool isIPHost(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::shared_ptr<stack::DeviceInterface> awgNetstack::iface() const {
  auto d = device.lock();
  return d ? d->tunnel() : nullptr;
}

util::Task<util::Result<std::vector<asio::ip::address_v4>>> awgNetstack::lookup(
    std::string host, util::Clock& clock, util::Duration timeout) const {
  co_return co_await engines::awg::awgLookupInTunnel(iface(), dns, std::move(host), clock, timeout);
}

void awgWipeSecrets(awgConfig& cfg) {
  auto wipe = [](std::string& s) {
    engines::awg::awgWipe({reinterpret_cast<std::uint8_t*>(s.data()), s.size()});
    s.clear();
  };
  wipe(cfg.PrivateKey);
  wipe(cfg.HeaderProtectionKey);
  for (auto& p : cfg.Peers) wipe(p.PresharedKey);
}

void awgCloser::Close() {
  std::call_once(once, [this] {
    if (release) {
      release();
    } else if (dev) {
      dev->Close();
    }
  });
}

util::Task<util::Result<std::string>> awgResolveEndpoint(std::string endpoint,
                                                         std::string lastKnown, net::Env env,
                                                         awgLineSink sink) {
  auto hp = net::splitHostPort(endpoint);
  if (!hp) {
    co_return util::fail("awg: cannot resolve peer endpoint \"" + endpoint +
                         "\" (the AmneziaWG bind accepts only IP literals)");
  }
  const auto& [host, port] = *hp;
  if (isIPHost(host)) co_return net::joinHostPort(host, port);
  if (env.resolver) {
    auto ips = co_await env.resolver->Resolve(util::Context::background(), host);
    if (ips && !ips->empty()) co_return net::joinHostPort(ips->front().to_string(), port);
  }
  if (auto last = net::splitHostPort(lastKnown); last && isIPHost(last->first)) {
    const std::string reused = net::joinHostPort(last->first, port);
    if (sink) sink("[awg] peer endpoint re-resolve failed — reusing the last-known IP " + reused);
    co_return reused;
  }
  co_return util::fail("awg: cannot resolve peer endpoint \"" + endpoint +
                       "\" (the AmneziaWG bind accepts only IP literals)");
}

util::Task<util::Result<awgBuild>> buildAWGDevice(awgConfig cfg, std::int64_t openFlows,
                                                  std::string lastKnown, net::Env env,
                                                  awgLineSink sink) {
  // 1. Addresses and DNS servers.
  auto tnet = std::make_shared<awgNetstack>();
  for (const auto& a : cfg.Address) {
    auto p = parseAddress(a);
    if (p && p->addr.is_v4()) tnet->addresses.push_back(p->addr.to_v4());
  }
  if (tnet->addresses.empty()) {
    co_return util::fail(
        "create awg netstack: the tunnel has no IPv4 address (this build's "
        "in-tunnel stack carries IPv4)");
  }
  for (const auto& d : cfg.DNS) {
    auto p = parseAddress(d);
    if (p && p->prefix < 0 && p->addr.is_v4()) tnet->dns.push_back(p->addr.to_v4());
  }
  if (tnet->dns.empty()) {
    tnet->dns = {asio::ip::make_address_v4("1.1.1.1"), asio::ip::make_address_v4("8.8.8.8")};
  }
  // 2. MTU and the path notes.
  std::int64_t mtu = cfg.MTU > 0 ? cfg.MTU : kAWGDefaultMTU;
  if (mtu > kAWGMaxMTU) {
    if (sink) {
      sink("[awg] mtu=" + std::to_string(mtu) +
           " is more than this build's device carries in one datagram — the in-tunnel MTU is "
           "capped at " +
           std::to_string(kAWGMaxMTU) + " (larger packets would be truncated by the device)");
    }
    mtu = kAWGMaxMTU;
  }
  tnet->mtu = static_cast<std::uint16_t>(mtu);
  for (const auto& n : awgPathMTUNotes(cfg)) {
    if (sink) sink(n);
  }
  // 3. Buffers.
  tnet->tcpBufferKiB = openFlows > kCrowdedFlows ? kBufferCrowdedKiB : kBufferNormalKiB;
  // 4. The stack: the process's, or a new one the TUN will join.
  util::Result<std::shared_ptr<stack::LwipStack>> st = stack::CurrentStack();
  if (!*st) st = stack::NewLWIPStack(env.executor, *env.clock);
  if (!st) co_return util::fail(util::Error::wrap("create awg netstack", st.error()));
  tnet->stack = *st;

  // 5. The device and its logger.
  awgBuild b;
  b.uplink = std::make_shared<awgUplinkNote>();
  b.logger = std::make_shared<awgLoggerNoted>(cfg.legName, *env.clock, b.uplink, sink);
  engines::awg::awgDeviceOptions o;
  o.env = env;
  o.stack = tnet->stack;
  for (const auto& a : tnet->addresses) o.addresses.push_back({a});
  o.mtu = tnet->mtu;
  o.logger = b.logger->deviceLogger();
  auto created = engines::awg::awgDevice::create(std::move(o));
  if (!created) co_return util::fail(util::Error::wrap("create awg netstack", created.error()));
  std::shared_ptr<engines::awg::awgDevice> dev = std::move(*created);
  tnet->device = dev;
  struct CloseOnFailure {
    std::shared_ptr<engines::awg::awgDevice> d;
    bool done = false;
    ~CloseOnFailure() {
      if (!done) d->Close();
    }
  } guard{dev};

  // 6. The peer endpoint, resolved outside the tunnel.
  const std::string endpoint = cfg.Peers.empty() ? "" : cfg.Peers[0].Endpoint;
  auto resolved = co_await awgResolveEndpoint(endpoint, lastKnown, env, sink);
  if (!resolved) co_return util::fail(resolved.error());
  // 7. Configuration, pass-through keys, up.
  auto text = awgIPC(cfg, *resolved);
  if (!text) co_return util::fail(util::Error::wrap("apply awg config", text.error()));
  if (auto ok = dev->IpcSet(*text); !ok) {
    co_return util::fail(util::Error::wrap("apply awg config", ok.error()));
  }
  awgApplyExtraUAPI([&](std::string_view t) { return dev->IpcSet(t); }, cfg,
                    [&](std::string_view line) {
                      if (sink) sink(line);
                    });
  if (auto ok = dev->Up(); !ok)
    co_return util::fail(util::Error::wrap("start awg device", ok.error()));
  // 8. Remember what a name resolved to.
  auto hp = net::splitHostPort(endpoint);
  if (hp && !isIPHost(hp->first)) {
    b.resolvedHost = hp->first;
    b.resolvedEndpoint = *resolved;
    awgResolvedEndpoints::process().put(hp->first, *resolved);
  }
  guard.done = true;
  b.dev = dev;
  b.tnet = tnet;
  b.closer = std::make_shared<awgCloser>();
  b.closer->dev = dev;
  b.firstHop = *resolved;
  b.summary = awgSummarize(cfg);
  awgWipeSecrets(cfg);
  co_return b;
}

std::optional<std::chrono::system_clock::time_point> awgLastHandshake(
    const engines::awg::awgDevice& dev) {
  std::istringstream in(dev.IpcGet());
  std::int64_t sec = 0, nsec = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("last_handshake_time_sec=", 0) == 0) sec = std::atoll(line.c_str() + 24);
    if (line.rfind("last_handshake_time_nsec=", 0) == 0) nsec = std::atoll(line.c_str() + 25);
  }
  if (sec == 0 && nsec == 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
}

util::Task<bool> awgWaitHandshake(std::shared_ptr<engines::awg::awgDevice> dev, util::Clock& clock,
                                  util::Duration limit, util::Duration poll,
                                  std::optional<std::chrono::system_clock::time_point> since) {
  const auto end = clock.now() + limit;
  const auto ctx = util::Context::background();
  for (int i = 0; i < 100000; ++i) {
    auto last = awgLastHandshake(*dev);
    if (last && (!since || *last > *since)) co_return true;
    if (clock.now() >= end) co_return false;
    auto slept = co_await clock.sleep(ctx, std::min(poll, end - clock.now()));
    if (!slept) co_return false;
  }
  co_return false;
}

bool awgKickHandshake(const awgNetstack& tnet, const awgConfig& cfg) {
  auto iface = tnet.iface();
  if (!iface) return false;
  std::optional<asio::ip::address_v4> target;
  if (!cfg.Peers.empty()) {
    for (const auto& a : cfg.Peers[0].AllowedIPs) {
      auto p = parseAddress(a);
      if (!p || !p->addr.is_v4()) continue;
      if (p->prefix == 0) continue;  // 0.0.0.0/0 names no host
      target = p->addr.to_v4();
      break;
    }
  }
  if (!target && !tnet.dns.empty()) target = tnet.dns.front();
  if (!target) return false;
  auto sock = iface->ListenUdp();
  if (!sock) return false;
  const std::uint8_t zero[1] = {0};
  auto sent = (*sock)->SendTo(zero, {*target, 53});
  (*sock)->Close();
  return sent.has_value();
}

awgNameCache& awgNameCache::process() {
  static auto* c = new awgNameCache();
  return *c;
}

std::optional<asio::ip::address_v4> awgNameCache::get(const std::string& host,
                                                      util::TimePoint now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  if (it == entries_.end()) return std::nullopt;
  if (now - it->second.second >= kNameTTL) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.first;
}

void awgNameCache::put(const std::string& host, asio::ip::address_v4 ip, util::TimePoint now) {
  std::lock_guard lock(mu_);
  entries_[host] = {ip, now};
}

void awgNameCache::drop(const std::string& host) {
  std::lock_guard lock(mu_);
  entries_.erase(host);
}

awgResolvedEndpoints& awgResolvedEndpoints::process() {
  static auto* m = new awgResolvedEndpoints();
  return *m;
}

std::string awgResolvedEndpoints::get(const std::string& host) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(host);
  return it == entries_.end() ? std::string() : it->second;
}

void awgResolvedEndpoints::put(const std::string& host, const std::string& endpoint) {
  std::lock_guard lock(mu_);
  entries_[host] = endpoint;
}

std::string awgKeyId(const std::string& privateKey) {
  auto bytes = awgKeyBytes(privateKey);
  engines::awg::Key32 k{};
  if (bytes) k = *bytes;
  // A one-way name: the registry, its log lines and its keys never hold the key itself.
  static const std::string label = "awg key registry";
  auto h = engines::awg::awgHash(
      {engines::awg::ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()),
       engines::awg::ByteView(k.data(), k.size())});
  engines::awg::awgWipe(k);
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 12; ++i) {
    out += d[h[i] >> 4];
    out += d[h[i] & 15];
  }
  return out;
}

awgKeyRegistry& awgKeyRegistry::process() {
  static auto* r = new awgKeyRegistry();
  return *r;
}

std::optional<awgBuild> awgKeyRegistry::ride(const std::string& key) {
  const std::string id = awgKeyId(key);
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !it->second.leg) return std::nullopt;
  ++it->second.claims;
  awgBuild b = it->second.build;
  b.closer = std::make_shared<awgCloser>();
  b.closer->dev = b.dev;
  b.closer->release = [this, id, serial = it->second.serial, dev = b.dev] {
    release(id, serial, dev);
  };
  return b;
}

void awgKeyRegistry::add(const std::string& key, awgBuild& b, bool leg) {
  const std::string id = awgKeyId(key);
  std::uint64_t serial;
  std::shared_ptr<engines::awg::awgDevice> stale;
  {
    std::lock_guard lock(mu_);
    serial = ++nextSerial_;
    Entry& e = entries_[id];
    // One device per key: an older standalone device for it is stale now (the peer would follow
    // whichever of the two spoke last).
    if (e.build.dev && !e.leg && e.build.dev != b.dev) stale = e.build.dev;
    e.build = b;
    e.build.closer.reset();
    e.claims = 1;
    e.leg = leg;
    e.serial = serial;
  }
  b.closer = std::make_shared<awgCloser>();
  b.closer->dev = b.dev;
  b.closer->release = [this, id, serial, dev = b.dev] { release(id, serial, dev); };
  if (stale) stale->Close();
}

std::size_t awgKeyRegistry::claims(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(awgKeyId(key));
  return it == entries_.end() ? 0 : static_cast<std::size_t>(it->second.claims);
}

void awgKeyRegistry::release(const std::string& id, std::uint64_t serial,
                             const std::shared_ptr<engines::awg::awgDevice>& dev) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.serial == serial) {
      if (--it->second.claims > 0) return;
      entries_.erase(it);
    }
    // Not (or no longer) the registered build: its closer is its only owner.
  }
  if (dev) dev->Close();
}

}  // namespace config::awg
