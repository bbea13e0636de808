#include "core/config/xray/resolve_servers.h"

#include "util/duration_text.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <set>
#include <utility>

#include "core/config/xray/keys.h"
#include "core/config/xray/legs.h"
#include "util/fault.h"

namespace config::xray {

namespace asio = boost::asio;

namespace {

// Protocols whose settings may themselves be the server entry ("address" beside the user fields).
const std::set<std::string, std::less<>> kFlatServerProtocols = {
    "vless", "vmess", "trojan", "shadowsocks", "socks", "http", "hysteria"};

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

// The first spelling of `name` holding a string, trimmed; empty when there is none.
std::string stringField(const Json& obj, std::string_view name) {
  const std::string* s = spellingString(obj, name);
  return s ? trimmed(*s) : std::string();
}

std::string lowerField(const Json& obj, std::string_view name) {
  return lowerASCII(stringField(obj, name));
}

const Json* objectField(const Json& obj, std::string_view name) {
  const Json* v = spellingValue(obj, name);
  return v && v->is_object() ? v : nullptr;
}

Json* objectField(Json& obj, std::string_view name) {
  return const_cast<Json*>(objectField(std::as_const(obj), name));
}

// The object under `name` (its first spelling), created when absent or null; null when another
// kind of value is there, which is left for the engine to refuse.
Json* objectAtOrMake(Json& parent, std::string_view name) {
  if (!parent.is_object()) return nullptr;
  auto keys = xrayGuardKeys(parent, name);
  Json& v = parent[keys.empty() ? std::string(name) : keys.front()];
  if (v.is_null()) v = Json::object();
  return v.is_object() ? &v : nullptr;
}

// Sets `name` to `value` unless some spelling of it already holds something; null and a blank
// string count as nothing (the engine would fall back to the address, now an IP).
bool setIfAbsent(Json& obj, std::string_view name, const std::string& value) {
  auto keys = xrayGuardKeys(obj, name);
  for (const auto& k : keys) {
    const Json& v = obj.at(k);
    if (v.is_null()) continue;
    if (v.is_string() && trimSpace(v.get_ref<const std::string&>()).empty()) continue;
    return false;
  }
  obj[keys.empty() ? std::string(name) : keys.front()] = value;
  return true;
}

bool isIPLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  return !ec;
}

std::string portText(const Json& v) {
  if (v.is_number()) return xrayJSONNumber(v.get<double>());
  if (v.is_string()) return trimmed(v.get_ref<const std::string&>());
  return {};
}

const Json* streamSettingsOf(const Json& ob) {
  return objectField(ob, "streamSettings");
}

const Json* sockoptOf(const Json& ss) {
  return objectField(ss, "sockopt");
}

// An outbound chained to another outbound of the configuration.
bool chainedToExisting(const Json& ob, const XrayOutboundIndex& index) {
  std::string next = xrayChainNext(ob);
  return !next.empty() && index.find(next) != nullptr;
}

// The chain runs below the proxy protocol (the hop carries our connection, not our protocol).
bool chainedAtTransportLayer(const Json& ob) {
  if (const Json* ss = streamSettingsOf(ob)) {
    if (const Json* so = sockoptOf(*ss); so && !stringField(*so, "dialerProxy").empty()) {
      return true;
    }
  }
  const Json* ps = objectField(ob, "proxySettings");
  const Json* tl = ps ? spellingValue(*ps, "transportLayer") : nullptr;
  return tl && tl->is_boolean() && tl->get<bool>();
}

// The outbound's sockopt resolves names itself before dialing through its hop.
bool sockoptResolvesLocally(const Json& ob) {
  const Json* ss = streamSettingsOf(ob);
  const Json* so = ss ? sockoptOf(*ss) : nullptr;
  if (!so) return false;
  std::string strategy = stringField(*so, "domainStrategy");
  return !strategy.empty() && !equalFoldASCII(strategy, "AsIs");
}

bool xhttpNetwork(const std::string& net) {
  return net == "xhttp" || net == "splithttp";
}

// The XHTTP settings block that carries the Host: splithttpSettings when present, else
// xhttpSettings.
const Json* xhttpBlock(const Json& ss) {
  if (const Json* b = objectField(ss, "splithttpSettings")) return b;
  return objectField(ss, "xhttpSettings");
}

// The downloadSettings of an XHTTP outbound: from the settings block's "extra" object when it has
// them there, else from the block itself.
Json* downloadSettingsOf(Json& ob) {
  Json* ss = objectField(ob, "streamSettings");
  if (!ss || !xhttpNetwork(lowerField(*ss, "network"))) return nullptr;
  for (const char* blockName : {"splithttpSettings", "xhttpSettings"}) {
    Json* block = objectField(*ss, blockName);
    if (!block) continue;
    if (Json* extra = objectField(*block, "extra")) {
      if (Json* ds = objectField(*extra, "downloadSettings")) return ds;
    }
    if (Json* ds = objectField(*block, "downloadSettings")) return ds;
  }
  return nullptr;
}

// The download leg dials through another outbound of its own; "penetrate" on the outbound's
// sockopt makes that sockopt the download leg's too.
bool downloadHasDialerProxy(const Json& ob, const Json& ds) {
  const Json* own = sockoptOf(ds);
  if (const Json* ss = streamSettingsOf(ob)) {
    if (const Json* outer = sockoptOf(*ss)) {
      const Json* p = spellingValue(*outer, "penetrate");
      if (p && p->is_boolean() && p->get<bool>()) own = outer;
    }
  }
  return own && !stringField(*own, "dialerProxy").empty();
}

// Whether the name survives the address becoming an IP: TLS keeps it as the server name, an XHTTP
// block as the Host header.
bool downloadNamePinnable(const Json& ds) {
  std::string sec = lowerField(ds, "security");
  if (sec == "tls") return true;
  if (sec == "reality") return objectField(ds, "realitySettings") != nullptr;
  if (sec.empty() || sec == "none") return xhttpBlock(ds) != nullptr;
  return false;
}

// The string value of "address" in a server entry (its first spelling holding a string).
Json* addressValue(Json& entry) {
  for (const auto& k : xrayGuardKeys(entry, "address")) {
    Json& v = entry[k];
    if (v.is_string()) return &v;
  }
  return nullptr;
}

// An address to dial: the first IPv4 one, else the first.
std::optional<std::string> pickAddress(const std::vector<asio::ip::address>& addrs) {
  for (const auto& a : addrs) {
    if (a.is_v4()) return a.to_string();
  }
  if (addrs.empty()) return std::nullopt;
  return addrs.front().to_string();
}

// Results of the lookup tasks. A slot is settled once: by its task's answer, or with no answer
// when its context ends first (a resolver that ignores cancellation cannot hold the build).
struct LookupJoin {
  std::mutex mu;
  std::vector<std::optional<std::optional<std::string>>> slots;
  std::size_t pending = 0;
  std::shared_ptr<util::Signal> waiter;

  void settle(std::size_t i, std::optional<std::string> ip) {
    std::shared_ptr<util::Signal> w;
    {
      std::lock_guard lock(mu);
      if (slots[i]) return;
      slots[i] = std::move(ip);
      --pending;
      w = std::move(waiter);
    }
    if (w) w->fire();
  }
};

util::Task<void> lookupOne(std::shared_ptr<LookupJoin> join, std::size_t slot,
                           std::shared_ptr<net::Resolver> resolver, util::Context ctx,
                           std::string name) {
  std::optional<std::string> ip;
  try {
    auto resolving = resolver->Resolve(ctx, name);
    auto got = co_await std::move(resolving);
    if (got) ip = pickAddress(*got);
  } catch (...) {
    util::FaultLogger::global().report(
        "xray.resolveServers", "recovered panic in a server-name lookup",
        {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
    ip.reset();
  }
  join->settle(slot, std::move(ip));
}

struct ServerTarget {
  std::size_t outbound;
  std::string key;
};
struct DownloadTarget {
  std::size_t outbound;
  std::string key;
};
struct NameJob {
  std::string name;  // as served, trimmed
  bool server = false;
  bool download = false;
};

}  // namespace

// --- Server address ------------------------------------------------------------------------------

const Json* xrayServerEntry(const Json& outbound) {
  const Json* s = objectField(outbound, "settings");
  if (!s) return nullptr;
  if (kFlatServerProtocols.count(xrayOutboundProtocol(outbound)) &&
      !stringField(*s, "address").empty()) {
    return s;
  }
  for (const char* list : {"vnext", "servers"}) {
    const Json* l = spellingValue(*s, list);
    if (!l || !l->is_array()) continue;
    for (const auto& e : *l) {
      if (e.is_object()) return &e;
    }
  }
  return nullptr;
}

Json* xrayServerEntry(Json& outbound) {
  return const_cast<Json*>(xrayServerEntry(std::as_const(outbound)));
}

std::string xrayServerHostPort(const Json& outbound) {
  if (xrayIsAWGOutbound(outbound)) return xrayLegAddr(outbound);
  const Json* entry = xrayServerEntry(outbound);
  if (!entry) return {};
  std::string host = stringField(*entry, "address");
  if (host.empty()) return {};
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  const Json* port = spellingValue(*entry, "port");
  std::string p = port ? portText(*port) : std::string();
  return p.empty() ? host : host + ":" + p;
}

// --- Pinning -------------------------------------------------------------------------------------

bool xrayPinDomain(Json& outbound, const std::string& name) {
  Json* ss = objectField(outbound, "streamSettings");
  if (!ss) return false;
  const std::string sec = lowerField(*ss, "security");
  const std::string net = lowerField(*ss, "network");
  bool changed = false;
  if (sec == "tls" || sec == "reality") {
    if (Json* t = objectAtOrMake(*ss, sec == "tls" ? "tlsSettings" : "realitySettings")) {
      changed |= setIfAbsent(*t, "serverName", name);
    }
  }
  if (net == "ws" || net == "websocket") {
    if (Json* ws = objectAtOrMake(*ss, "wsSettings")) {
      bool hostHeader = false;
      if (const Json* headers = objectField(*ws, "headers")) {
        for (const auto& [k, v] : headers->items()) hostHeader |= equalFoldASCII(k, "host");
      }
      if (!hostHeader) changed |= setIfAbsent(*ws, "host", name);
    }
  } else if (net == "grpc" || net == "gun") {
    if (Json* g = objectAtOrMake(*ss, "grpcSettings")) {
      changed |= setIfAbsent(*g, "authority", name);
    }
  } else if (net == "httpupgrade") {
    if (Json* h = objectAtOrMake(*ss, "httpupgradeSettings")) {
      changed |= setIfAbsent(*h, "host", name);
    }
  } else if (xhttpNetwork(net)) {
    Json* block = objectField(*ss, "splithttpSettings");
    if (!block) block = objectAtOrMake(*ss, "xhttpSettings");
    if (block) changed |= setIfAbsent(*block, "host", name);
  }
  return changed;
}

bool xrayPinDownloadDomain(Json& downloadSettings, const std::string& name) {
  if (!downloadSettings.is_object()) return false;
  const std::string sec = lowerField(downloadSettings, "security");
  Json* target = nullptr;
  const char* field = "serverName";
  if (sec == "tls") {
    target = objectAtOrMake(downloadSettings, "tlsSettings");
  } else if (sec == "reality") {
    target = objectField(downloadSettings, "realitySettings");
  } else {
    target = const_cast<Json*>(xhttpBlock(downloadSettings));
    field = "host";
  }
  return target && setIfAbsent(*target, field, name);
}

// --- Memo and last-known addresses ---------------------------------------------------------------

bool XrayDownloadLookupMemo::recentlyFailed(const std::string& name, util::TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = failedAt_.find(name);
  return it != failedAt_.end() && now - it->second < kXrayDownloadFailMemo;
}

void XrayDownloadLookupMemo::noteFailed(const std::string& name, util::TimePoint now) {
  std::lock_guard lock(mu_);
  // Expired entries go, so names that came and went do not pile up.
  std::erase_if(failedAt_, [&](const auto& e) { return now - e.second >= kXrayDownloadFailMemo; });
  failedAt_[name] = now;
}

void XrayDownloadLookupMemo::noteAnswered(const std::string& name) {
  std::lock_guard lock(mu_);
  failedAt_.erase(name);
}

void XrayLastKnownAddrs::remember(const std::string& name, const std::string& ip) {
  std::lock_guard lock(mu_);
  byName_[name] = ip;
}

std::optional<std::string> XrayLastKnownAddrs::find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  return it->second;
}

// --- Resolution ----------------------------------------------------------------------------------

util::Task<XrayResolveResult> xrayResolveServersIn(util::Context ctx, std::string json,
                                                   XrayResolveDeps deps) {
  XrayResolveResult out;
  out.json = std::move(json);
  if (!deps.resolver || !deps.clock) co_return out;
  auto decoded = xrayJSONReadValue(out.json);
  if (!decoded || !decoded->value.is_object()) co_return out;
  Json root = std::move(decoded->value);
  auto obsIt = root.find("outbounds");
  if (obsIt == root.end() || !obsIt->is_array()) co_return out;
  Json& obs = *obsIt;
  util::Clock& clock = *deps.clock;

  // Targets: server names, and download-leg names that can be pinned.
  std::vector<ServerTarget> servers;
  std::vector<DownloadTarget> downloads;
  std::map<std::string, NameJob> jobs;  // by lower-cased name
  std::set<std::string> unpinnable;
  {
    const XrayOutboundIndex index(root);
    for (std::size_t i = 0; i < obs.size(); ++i) {
      Json& ob = obs[i];
      if (!ob.is_object()) continue;
      const bool chained = chainedToExisting(ob, index);
      if (!xrayIsAWGOutbound(ob)) {
        const Json* entry = xrayServerEntry(ob);
        std::string addr = entry ? stringField(*entry, "address") : std::string();
        const bool farEnd = chained && !(chainedAtTransportLayer(ob) && sockoptResolvesLocally(ob));
        if (!addr.empty() && !isIPLiteral(addr) && !farEnd) {
          std::string key = lowerASCII(addr);
          auto& job = jobs[key];
          if (job.name.empty()) job.name = addr;
          job.server = true;
          servers.push_back({i, key});
        }
      }
      if (chained && !chainedAtTransportLayer(ob)) continue;  // the far end dials the download leg
      const Json* ds = downloadSettingsOf(ob);
      if (!ds) continue;
      std::string addr = stringField(*ds, "address");
      if (addr.empty() || isIPLiteral(addr) || downloadHasDialerProxy(ob, *ds)) continue;
      std::string key = lowerASCII(addr);
      if (!downloadNamePinnable(*ds)) {
        // Only the plain case is said: other securities that cannot carry the name are broken
        // configurations the engine reports itself.
        std::string sec = lowerField(*ds, "security");
        if (sec.empty() || sec == "none") unpinnable.insert(key);
        continue;
      }
      auto& job = jobs[key];
      if (job.name.empty()) job.name = addr;
      job.download = true;
      downloads.push_back({i, key});
    }
  }

  // Download-only names that failed lately are not asked again.
  const util::TimePoint started = clock.now();
  std::set<std::string> memoSkipped;
  if (deps.downloadMemo) {
    for (auto it = jobs.begin(); it != jobs.end();) {
      const auto& [key, job] = *it;
      if (!job.server && deps.downloadMemo->recentlyFailed(key, started)) {
        memoSkipped.insert(key);
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // One lookup per distinct name, all at once, joined within the deadline.
  std::map<std::string, std::optional<std::string>> answers;
  if (!jobs.empty()) {
    auto ex = co_await asio::this_coro::executor;
    auto group = util::Context::withTimeout(ctx, clock, kXrayResolveDeadline);
    // Lookups still running when the join ends are cancelled with it.
    struct CancelOnExit {
      util::Context c;
      ~CancelOnExit() { c.cancel(); }
    } cancelOnExit{group};
    auto join = std::make_shared<LookupJoin>();
    join->slots.resize(jobs.size());
    join->pending = jobs.size();
    std::vector<std::string> order;
    std::vector<util::CancelRegistration> ends;
    std::size_t slot = 0;
    for (const auto& [key, job] : jobs) {
      // Server names have the whole deadline (a re-dial lookup its own limit within it);
      // download legs only a short lookup.
      util::Context lookupCtx =
          !job.server   ? util::Context::withTimeout(group, clock, kXrayDownloadLookupLimit)
          : deps.redial ? util::Context::withTimeout(group, clock, kXrayRedialLookupLimit)
                        : util::Context::withCancel(group);
      ends.push_back(lookupCtx.onCancel(
          [join, slot](const util::Error&) { join->settle(slot, std::nullopt); }));
      asio::co_spawn(ex, lookupOne(join, slot, deps.resolver, lookupCtx, job.name), asio::detached);
      order.push_back(key);
      ++slot;
    }
    for (;;) {
      std::shared_ptr<util::Signal> sig;
      {
        std::lock_guard lock(join->mu);
        if (join->pending == 0) break;
        sig = util::Signal::make(ex);
        join->waiter = sig;
      }
      auto waiting = sig->wait();
      co_await std::move(waiting);
    }
    std::lock_guard lock(join->mu);
    for (std::size_t i = 0; i < order.size(); ++i) {
      answers[order[i]] = join->slots[i] ? *join->slots[i] : std::nullopt;
    }
  }

  // Outcomes per name: fresh answers are remembered; a re-dial falls back to the last-known
  // address of a server name; failed download lookups go to the memo.
  int reused = 0, downloadUnanswered = 0;
  std::map<std::string, std::string> addrOf;
  for (const auto& [key, answer] : answers) {
    const NameJob& job = jobs.at(key);
    if (answer) {
      addrOf[key] = *answer;
      if (job.server && deps.lastKnown) deps.lastKnown->remember(key, *answer);
      if (job.download && deps.downloadMemo) deps.downloadMemo->noteAnswered(key);
      continue;
    }
    if (job.download && deps.downloadMemo) deps.downloadMemo->noteFailed(key, clock.now());
    std::optional<std::string> known;
    if (job.server && deps.redial && deps.lastKnown) known = deps.lastKnown->find(key);
    if (known) {
      addrOf[key] = *known;
      ++reused;
    } else if (job.download) {
      ++downloadUnanswered;
    }
  }
  for (const auto& [key, job] : jobs) {
    if (!job.server) continue;
    if (addrOf.count(key)) {
      ++out.serverNamesResolved;
    } else {
      ++out.serverNamesLeft;
    }
  }

  // Addresses in, names pinned.
  bool changed = false;
  for (const auto& t : servers) {
    auto it = addrOf.find(t.key);
    if (it == addrOf.end()) continue;
    Json& ob = obs[t.outbound];
    Json* entry = xrayServerEntry(ob);
    Json* addr = entry ? addressValue(*entry) : nullptr;
    if (!addr) continue;
    const std::string name = trimmed(addr->get_ref<const std::string&>());
    *addr = it->second;
    xrayPinDomain(ob, name);
    changed = true;
  }
  int preResolved = 0;
  for (const auto& t : downloads) {
    auto it = addrOf.find(t.key);
    if (it == addrOf.end()) continue;
    Json* ds = downloadSettingsOf(obs[t.outbound]);
    Json* addr = ds ? addressValue(*ds) : nullptr;
    if (!addr) continue;
    const std::string name = trimmed(addr->get_ref<const std::string&>());
    *addr = it->second;
    xrayPinDownloadDomain(*ds, name);
    changed = true;
    ++preResolved;
  }

  // Notes for the route log.
  if (preResolved > 0) {
    out.notes.push_back("[xray] pre-resolved " + std::to_string(preResolved) +
                        " XHTTP downloadSettings address(es): the download leg dials its own "
                        "address");
  }
  if (!unpinnable.empty()) {
    out.notes.push_back("[xray] " + std::to_string(unpinnable.size()) +
                        " XHTTP downloadSettings domain(s) left for Xray's own resolver: security "
                        "none and no xhttpSettings block to keep the Host header on");
  }
  if (downloadUnanswered > 0) {
    out.notes.push_back("[xray] " + std::to_string(downloadUnanswered) +
                        " XHTTP downloadSettings lookup(s) did not answer within " +
                        util::formatDurationText(kXrayDownloadLookupLimit) +
                        ": left for Xray's own resolver on this build");
  }
  if (!memoSkipped.empty()) {
    out.notes.push_back("[xray] " + std::to_string(memoSkipped.size()) +
                        " XHTTP downloadSettings domain(s) left for Xray's own resolver without a "
                        "lookup: it failed or timed out less than " +
                        util::formatDurationText(kXrayDownloadFailMemo) + " ago");
  }
  if (reused > 0) {
    out.notes.push_back("[xray] " + std::to_string(reused) +
                        " server domain(s) could not be re-resolved — reusing the last-known "
                        "IP(s)");
  }

  // Re-encoded only when something changed.
  if (changed) {
    out.json = xrayJSONEncode(root);
    out.changed = true;
  }
  co_return out;
}

}  // namespace config::xray
