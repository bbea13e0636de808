#include "platform/route_manager.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/netlink.h"
#include "platform/program.h"
#include "platform/reply_marks.h"
#include "util/log.h"
#include "util/nofollow_file.h"

namespace platform {

namespace {

constexpr const char* kRecordName = "routing-record.json";
constexpr std::size_t kMaxRecord = 64 * 1024;
// The kernel's metric for IPv6 routes added without one; IPv4's is 0.
constexpr std::uint32_t kV6Metric = 1024;
// Worse than the tunnel's own default route in either family, so it only answers once the TUN
// (and with it every route through it) is gone.
constexpr std::uint32_t kFailClosedMetric = 4096;
constexpr int kDefaultMtu = 1500;
// Well-known IPv6 resolver used to prove the IPv6 side when the probe is IPv4.
constexpr const char* kV6Probe = "2606:4700:4700::1111";

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

struct RouteEntry {
  IpPrefix dst;
  RouteKind kind;
  std::uint32_t metric;
  bool operator<(const RouteEntry& o) const {
    if (!(dst == o.dst)) return dst < o.dst;
    if (kind != o.kind) return kind < o.kind;
    return metric < o.metric;
  }
  bool operator==(const RouteEntry& o) const {
    return dst == o.dst && kind == o.kind && metric == o.metric;
  }
};

std::uint32_t metricFor(const IpPrefix& p) {
  return p.isV6() ? kV6Metric : 0;
}

// The settings turned into what the kernel gets, checked before anything is changed.
struct Plan {
  int mtu = kDefaultMtu;
  std::vector<IpPrefix> addresses;
  std::vector<RouteEntry> routes;
  bool defaultV4 = false;
  bool defaultV6 = false;
  std::optional<DNSSettings> dns;
};

// IPv6 settings are left out on a kernel without IPv6 (booted with ipv6.disable=1): there is no
// IPv6 traffic to route or to keep from leaking.
util::Result<Plan> buildPlan(const PacketTunnelNetworkSettings& settings, bool ipv6) {
  Plan plan;
  if (settings.mtu) {
    if (*settings.mtu < 576 || *settings.mtu > 65535) {
      return util::fail("invalid MTU " + std::to_string(*settings.mtu));
    }
    plan.mtu = *settings.mtu;
  }
  // A destination named twice keeps one route; an excluded one wins over an included one.
  std::vector<RouteEntry> included;
  std::vector<RouteEntry> excluded;
  auto add = [](std::vector<RouteEntry>& to, const IpPrefix& dst, RouteKind kind) {
    for (const auto& r : to) {
      if (r.dst == dst) return;
    }
    to.push_back({dst, kind, metricFor(dst)});
  };
  if (const auto& v4 = settings.ipv4Settings) {
    if (v4->addresses.size() != v4->subnetMasks.size()) {
      return util::fail("IPv4 settings: " + std::to_string(v4->addresses.size()) +
                        " addresses but " + std::to_string(v4->subnetMasks.size()) +
                        " subnet masks");
    }
    for (std::size_t i = 0; i < v4->addresses.size(); ++i) {
      auto len = maskPrefixLength(v4->subnetMasks[i]);
      if (!len) return util::fail(len.error());
      auto a = IpPrefix::parse(v4->addresses[i] + "/" + std::to_string(*len), true);
      if (!a || a->isV6()) return util::fail("invalid IPv4 address \"" + v4->addresses[i] + "\"");
      plan.addresses.push_back(*a);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const auto& list = pass == 0 ? v4->includedRoutes : v4->excludedRoutes;
      for (const auto& r : list) {
        auto len = maskPrefixLength(r.destinationSubnetMask);
        if (!len) return util::fail(len.error());
        // Host bits past the mask are dropped, as a route to the masked network is meant.
        auto dst = IpPrefix::network(r.destinationAddress, *len, AF_INET);
        if (!dst) return util::fail(dst.error());
        if (pass == 0) {
          add(included, *dst, RouteKind::kUnicast);
          if (dst->len == 0) plan.defaultV4 = true;
        } else {
          add(excluded, *dst, RouteKind::kThrow);
        }
      }
    }
  }
  if (const auto& v6 = settings.ipv6Settings; v6 && ipv6) {
    if (v6->addresses.size() != v6->networkPrefixLengths.size()) {
      return util::fail("IPv6 settings: " + std::to_string(v6->addresses.size()) +
                        " addresses but " + std::to_string(v6->networkPrefixLengths.size()) +
                        " prefix lengths");
    }
    if (!v6->addresses.empty() && plan.mtu < 1280) {
      return util::fail("MTU " + std::to_string(plan.mtu) + " is too small for IPv6");
    }
    for (std::size_t i = 0; i < v6->addresses.size(); ++i) {
      const int len = v6->networkPrefixLengths[i];
      if (len < 0 || len > 128) {
        return util::fail("invalid IPv6 prefix length " + std::to_string(len) + " for \"" +
                          v6->addresses[i] + "\"");
      }
      auto a = IpPrefix::parse(v6->addresses[i] + "/" + std::to_string(len), true);
      if (!a || !a->isV6()) return util::fail("invalid IPv6 address \"" + v6->addresses[i] + "\"");
      plan.addresses.push_back(*a);
    }
    for (int pass = 0; pass < 2; ++pass) {
      const auto& list = pass == 0 ? v6->includedRoutes : v6->excludedRoutes;
      for (const auto& r : list) {
        auto dst = IpPrefix::network(r.destinationAddress, r.networkPrefixLength, AF_INET6);
        if (!dst) return util::fail(dst.error());
        if (pass == 0) {
          add(included, *dst, RouteKind::kUnicast);
          if (dst->len == 0) plan.defaultV6 = true;
        } else {
          add(excluded, *dst, RouteKind::kThrow);
        }
      }
    }
  }
  plan.routes = excluded;
  for (const auto& r : included) {
    bool shadowed = false;
    for (const auto& e : excluded) shadowed = shadowed || e.dst == r.dst;
    if (!shadowed) plan.routes.push_back(r);
  }
  if (settings.dnsSettings) {
    if (auto c = dns::checkServers(settings.dnsSettings->servers); !c) return util::fail(c.error());
    for (const auto& d : settings.dnsSettings->matchDomains) {
      if (!dns::validDomain(d)) return util::fail("invalid DNS match domain \"" + d + "\"");
    }
    plan.dns = settings.dnsSettings;
  }
  return plan;
}

// Values that would let this host touch the system's own routing (the main or local table, the
// local rule at priority 0) or mark nothing are refused.
util::Result<void> checkOptions(const HostRoutingOptions& o) {
  if (!dns::validInterfaceName(o.ifname))
    return util::fail("invalid interface name \"" + o.ifname + "\"");
  if (o.table == 0 || (o.table >= 253 && o.table <= 255)) {
    return util::fail("routing table " + std::to_string(o.table) + " is reserved for the system");
  }
  if (o.rulePriority < 2 || o.rulePriority > 32765) {
    return util::fail("rule priority " + std::to_string(o.rulePriority) + " is outside 2..32765");
  }
  if (o.mark == 0) return util::fail("the socket mark must not be 0");
  if (o.stateDir.empty() || o.stateDir[0] != '/') {
    return util::fail("state folder \"" + o.stateDir + "\" is not an absolute path");
  }
  if (o.resolvConfPath.empty() || o.resolvConfPath[0] != '/') {
    return util::fail("resolv.conf path \"" + o.resolvConfPath + "\" is not absolute");
  }
  return {};
}

// The state folder must be a real folder of this user that nobody else can write to. With
// `create`, a missing one is made (0700). Returns false when it is missing and not created.
util::Result<bool> checkStateDir(const std::string& dir, bool create) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::fail(sysError("state folder " + dir, errno));
    if (!create) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return util::fail(sysError("create state folder " + dir, errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return util::fail(sysError("state folder " + dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return util::fail("state folder " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return util::fail("state folder " + dir + " is not a folder");
  if (st.st_uid != ::geteuid())
    return util::fail("state folder " + dir + " is not owned by this user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return util::fail("state folder " + dir + " is writable by group or others");
  }
  return true;
}

std::string recordPath(const std::string& dir) {
  return dir + "/" + kRecordName;
}

// True when IPv6 is switched off on the interface (net.ipv6.conf.IF.disable_ipv6).
bool tunIpv6Disabled(const std::string& ifname) {
  std::FILE* f = std::fopen(("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6").c_str(), "r");
  if (!f) return false;
  const int c = std::fgetc(f);
  std::fclose(f);
  return c == '1';
}

// The TUN cannot carry IPv6: its IPv6 addresses are left out and what was to go into the tunnel
// is refused instead (unreachable), never sent outside it.
void refuseIpv6ThroughTun(Plan& plan) {
  bool changed = false;
  std::erase_if(plan.addresses,
                [&changed](const IpPrefix& a) { return a.isV6() && (changed = true); });
  for (auto& r : plan.routes) {
    if (r.dst.isV6() && r.kind == RouteKind::kUnicast) {
      r.kind = RouteKind::kUnreachable;
      changed = true;
    }
  }
  plan.defaultV6 = false;
  if (changed)
    util::log::warn("IPv6 is off on the tunnel interface; IPv6 meant for the tunnel is refused");
}

// True when the calling thread's network namespace has IPv6 (/proc/sys/net follows it).
bool ipv6Enabled() {
  return ::access("/proc/sys/net/ipv6", F_OK) == 0;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string hexMark(std::uint32_t mark) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mark);
  return buf;
}

// Removes our two rules (and copies a killed run stacked) in both families, each by its full
// match: other tools' rules at these or neighbouring priorities stay. Returns how many went.
util::Result<int> deleteOurRules(Netlink& nl, const HostRoutingOptions& o) {
  int n = 0;
  for (int family : {AF_INET, AF_INET6}) {
    auto mark = nl.deleteMarkRules(o.mark, o.table, o.rulePriority, family);
    if (!mark) return util::fail(mark.error());
    auto main = nl.deleteSuppressMainRules(o.rulePriority - 1, family);
    if (!main) return util::fail(main.error());
    n += *mark + *main;
  }
  return n;
}

util::Result<int> flushOurTable(Netlink& nl, const HostRoutingOptions& o) {
  int n = 0;
  for (int family : {AF_INET, AF_INET6}) {
    auto r = nl.flushTable(o.table, family);
    if (!r) return util::fail(r.error());
    n += *r;
  }
  return n;
}

util::Result<HostRoutingOptions> readRecord(const std::string& stateDir) {
  auto text = util::readStateFileNoFollowOwnerOnly(recordPath(stateDir), kMaxRecord);
  if (!text) return util::fail(text.error());
  return parseRoutingRecord(*text);
}

// A record a killed run left under other places (another table or priority) would be lost when
// ours replaces it, and its rules would stay in front of ours: those go first. The saved
// resolv.conf original stays, it is still the real one. A record of the same places is simply
// taken over.
util::Result<void> dropOtherLeftovers(const HostRoutingOptions& o) {
  if (!pathExists(recordPath(o.stateDir))) return {};
  auto old = readRecord(o.stateDir);
  if (!old) {
    util::log::warn("a leftover routing record could not be read; it is replaced",
                    {{"err", old.error()}});
    return {};
  }
  if (old->resolvConfPath != o.resolvConfPath) {
    // The saved original belongs to the other file; ours would otherwise never be saved.
    if (auto r = dns::restoreResolvConf(o.stateDir); !r) return util::fail(r.error());
  }
  if (old->table == o.table && old->rulePriority == o.rulePriority) return {};
  if (auto r = replymarks::remove(old->table); !r) {
    util::log::warn("the reply marks a killed run left could not be removed", {{"err", r.error()}});
  }
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  auto rules = deleteOurRules(*nl, *old);
  if (!rules) return util::fail(rules.error());
  auto routes = flushOurTable(*nl, *old);
  if (!routes) return util::fail(routes.error());
  util::log::info("removed the routing a killed run left",
                  {{"table", old->table}, {"rules", *rules}, {"routes", *routes}});
  return {};
}

}  // namespace

util::Result<DnsMode> parseDnsMode(const std::string& text) {
  if (text == "auto") return DnsMode::kAuto;
  if (text == "resolved") return DnsMode::kResolved;
  if (text == "resolvconf") return DnsMode::kResolvConf;
  if (text == "none") return DnsMode::kNone;
  return util::fail("unknown DNS mode \"" + text + "\" (auto, resolved, resolvconf or none)");
}

const char* dnsModeName(DnsMode mode) {
  switch (mode) {
    case DnsMode::kAuto:
      return "auto";
    case DnsMode::kResolved:
      return "resolved";
    case DnsMode::kResolvConf:
      return "resolvconf";
    case DnsMode::kNone:
      return "none";
  }
  return "auto";
}

util::Result<int> maskPrefixLength(const std::string& mask) {
  in_addr a{};
  if (::inet_pton(AF_INET, mask.c_str(), &a) != 1)
    return util::fail("invalid subnet mask \"" + mask + "\"");
  const std::uint32_t m = ntohl(a.s_addr);
  // Contiguous: the inverted mask plus one is a power of two (or zero for 255.255.255.255).
  const std::uint32_t inv = ~m;
  if ((inv & (inv + 1)) != 0) return util::fail("subnet mask \"" + mask + "\" is not contiguous");
  int len = 0;
  for (std::uint32_t b = m; b != 0; b <<= 1) ++len;
  return len;
}

std::string routingRecordText(const HostRoutingOptions& o) {
  nlohmann::json j = {{"version", 1},
                      {"ifname", o.ifname},
                      {"table", o.table},
                      {"mark", o.mark},
                      {"rulePriority", o.rulePriority},
                      {"includeAllNetworks", o.includeAllNetworks},
                      {"dns", dnsModeName(o.dns)},
                      {"resolvConfPath", o.resolvConfPath},
                      {"srcValidMarkBefore", o.srcValidMarkBefore}};
  return j.dump(2) + "\n";
}

util::Result<HostRoutingOptions> parseRoutingRecord(const std::string& text) {
  HostRoutingOptions o;
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return util::fail("leftover record: not a JSON object");
    if (j.value("version", 0) != 1) return util::fail("leftover record: unknown version");
    o.ifname = j.at("ifname").get<std::string>();
    // nlohmann converts a negative or huge number silently; only a plain unsigned 32-bit counts.
    auto u32 = [&j](const char* key) -> std::optional<std::uint32_t> {
      const auto& v = j.at(key);
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xffffffffu) return std::nullopt;
      return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    };
    const auto table = u32("table");
    const auto mark = u32("mark");
    const auto priority = u32("rulePriority");
    if (!table || !mark || !priority) {
      return util::fail(
          "leftover record: malformed (table, mark and rulePriority must be unsigned 32-bit "
          "numbers)");
    }
    o.table = *table;
    o.mark = *mark;
    o.rulePriority = *priority;
    o.includeAllNetworks = j.at("includeAllNetworks").get<bool>();
    auto mode = parseDnsMode(j.at("dns").get<std::string>());
    if (!mode) return util::fail(util::Error::wrap("leftover record", mode.error()));
    o.dns = *mode;
    o.resolvConfPath = j.at("resolvConfPath").get<std::string>();
    // Records of older runs have no such key: nothing to put back.
    if (const auto it = j.find("srcValidMarkBefore"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < -1 || it->get<std::int64_t>() > 1) {
        return util::fail("leftover record: malformed (srcValidMarkBefore must be -1, 0 or 1)");
      }
      o.srcValidMarkBefore = it->get<int>();
    }
  } catch (const nlohmann::json::exception& e) {
    return util::fail(std::string("leftover record: malformed (") + e.what() + ")");
  }
  o.stateDir = "/";  // the caller's; only checked for form here
  if (auto c = checkOptions(o); !c)
    return util::fail(util::Error::wrap("leftover record", c.error()));
  return o;
}

struct RouteManager::State {
  bool recorded = false;
  bool adopted = false;         // the table's routes from before this run are known (in `routes`)
  bool replyMarks = false;      // the nftables table is in place
  int srcValidMarkBefore = -1;  // as recorded
  bool rulesInstalled = false;
  std::optional<DnsMode> dnsMode;  // the mode chosen at the first apply (never kAuto)
  bool dnsActive = false;
  std::vector<std::string> dnsServers;  // what the swap wrote, for putting it back
  bool defaultV4 = false;
  bool defaultV6 = false;
  std::set<RouteEntry> routes;  // in the table now, failing-closed ones included
  std::set<IpPrefix> addresses;
};

RouteManager::RouteManager(HostRoutingOptions options)
    : options_(std::move(options)), state_(std::make_unique<State>()) {}

RouteManager::~RouteManager() = default;

util::Result<void> RouteManager::apply(const PacketTunnelNetworkSettings& settings) {
  if (auto c = checkOptions(options_); !c) return c;
  const bool ipv6 = ipv6Enabled();
  if (!ipv6 && settings.ipv6Settings) {
    util::log::warn("this host has no IPv6; the tunnel's IPv6 settings are left out");
  }
  auto plan = buildPlan(settings, ipv6);
  if (!plan) return util::fail(plan.error());
  if (ipv6 && tunIpv6Disabled(options_.ifname)) refuseIpv6ThroughTun(*plan);
  State& st = *state_;
  if (!st.dnsMode) {
    st.dnsMode = options_.dns;
    if (options_.dns == DnsMode::kResolved &&
        !dns::resolvConfPointsAtResolvedStub(options_.resolvConfPath)) {
      util::log::warn(
          "DNS mode resolved: resolv.conf does not point at systemd-resolved's stub, so "
          "applications that read it ask other servers than the tunnel's",
          {{"path", options_.resolvConfPath}});
    }
    if (options_.dns == DnsMode::kAuto) {
      // Per-link servers in resolved only hold when the applications ask resolved: a resolv.conf
      // that names other servers would let their queries past the tunnel's DNS.
      const bool resolved = dns::resolvedAvailable();
      const bool stub = resolved && dns::resolvConfPointsAtResolvedStub(options_.resolvConfPath);
      st.dnsMode = stub ? DnsMode::kResolved : DnsMode::kResolvConf;
      util::log::info(stub ? "DNS mode auto: systemd-resolved (resolv.conf points at its stub)"
                      : resolved ? "DNS mode auto: resolv.conf swap (systemd-resolved runs but "
                                   "resolv.conf does not point at its stub)"
                                 : "DNS mode auto: resolv.conf swap (no systemd-resolved)",
                      {{"path", options_.resolvConfPath}});
    }
  }
  // The record goes first: whatever follows can be undone from it after a crash.
  if (!st.recorded) {
    auto dir = checkStateDir(options_.stateDir, true);
    if (!dir) return util::fail(dir.error());
    // The value before the tunnel: a killed run's record knows it, the sysctl may still hold
    // the value that run set.
    int before = -1;
    if (pathExists(recordPath(options_.stateDir))) {
      if (auto old = readRecord(options_.stateDir)) before = old->srcValidMarkBefore;
    }
    if (before < 0) {
      if (auto now = replymarks::readSrcValidMark()) before = *now;
    }
    if (auto r = dropOtherLeftovers(options_); !r) return r;
    HostRoutingOptions recorded = options_;
    recorded.dns = *st.dnsMode;
    recorded.srcValidMarkBefore = before;
    st.srcValidMarkBefore = before;
    auto w = util::writeStateFileNoFollow(recordPath(options_.stateDir),
                                          routingRecordText(recorded), util::kPrivateStateFileMode);
    if (!w) return util::fail(util::Error::wrap("write the leftover record", w.error()));
    st.recorded = true;
  }
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  std::vector<int> families{AF_INET};
  if (ipv6) families.push_back(AF_INET6);
  if (!st.adopted) {
    // The table is ours by configuration: whatever a crashed run left in it (old split "throw"
    // routes that would keep bypassing the tunnel) counts as stale and goes once the new set is
    // in place, below, so there is no moment without the old fail-closed default either.
    for (int family : families) {
      auto left = nl->tableRoutes(options_.table, family);
      if (!left) return util::fail(left.error());
      for (const auto& r : *left) st.routes.insert({r.dst, r.kind, r.metric});
    }
    st.adopted = true;
  }

  if (auto r = nl->setLink(options_.ifname, true, plan->mtu); !r) return r;
  for (const auto& a : plan->addresses) {
    if (auto r = nl->addAddress(options_.ifname, a); !r) return r;
    st.addresses.insert(a);
  }
  std::set<RouteEntry> wanted;
  for (const auto& route : plan->routes) {
    if (auto r = nl->addRoute(options_.table, route.dst, route.kind, options_.ifname, route.metric);
        !r)
      return r;
    st.routes.insert(route);
    wanted.insert(route);
  }
  if (options_.includeAllNetworks) {
    for (int family : families) {
      IpPrefix any;
      any.family = family;
      const RouteEntry closed{any, RouteKind::kUnreachable, kFailClosedMetric};
      if (auto r = nl->addRoute(options_.table, closed.dst, closed.kind, {}, closed.metric); !r)
        return r;
      st.routes.insert(closed);
      wanted.insert(closed);
    }
  }
  if (!st.rulesInstalled) {
    // Rules a killed run left at our places go first, so ours are not stacked on them.
    if (auto r = deleteOurRules(*nl, options_); !r) return util::fail(r.error());
    for (int family : families) {
      if (auto r = nl->addSuppressMainRule(options_.rulePriority - 1, family); !r) return r;
      if (auto r = nl->addMarkRule(options_.mark, options_.table, options_.rulePriority, family);
          !r)
        return r;
    }
    st.rulesInstalled = true;
  }
  if (!st.replyMarks) {
    // Without these a host with rp_filter=1 drops the proxy's replies, and the tunnel would run
    // without a working connection: there it is an error. A host without a strict filter loses
    // nothing, so there a failure is said and the tunnel goes on.
    auto marks = replymarks::install(options_.table, options_.mark);
    if (marks && st.srcValidMarkBefore == 0) marks = replymarks::writeSrcValidMark(1);
    if (!marks) {
      if (replymarks::strictReversePathFilter(options_.ifname)) {
        return util::fail(util::Error::wrap(
            "rp_filter is strict on this host and the proxy's replies would be dropped",
            marks.error()));
      }
      util::log::warn(
          "the replies of the core's sockets are not marked: a strict rp_filter would drop them",
          {{"err", marks.error()}});
    }
    st.replyMarks = true;
  }
  // Only now, with the new set in place, do the stale routes and addresses go.
  for (auto it = st.routes.begin(); it != st.routes.end();) {
    if (wanted.count(*it)) {
      ++it;
      continue;
    }
    // A route that changed kind was replaced in place; IPv6 deletes by destination and metric
    // alone, so deleting the old kind would take the new route.
    bool replaced = false;
    for (const auto& w : wanted)
      replaced = replaced || (w.dst == it->dst && w.metric == it->metric);
    if (!replaced) {
      if (auto r = nl->deleteRoute(options_.table, it->dst, it->kind, it->metric); !r) return r;
    }
    it = st.routes.erase(it);
  }
  const std::set<IpPrefix> keep(plan->addresses.begin(), plan->addresses.end());
  for (auto it = st.addresses.begin(); it != st.addresses.end();) {
    if (keep.count(*it)) {
      ++it;
      continue;
    }
    if (auto r = nl->deleteAddress(options_.ifname, *it); !r) return r;
    it = st.addresses.erase(it);
  }
  st.defaultV4 = plan->defaultV4;
  st.defaultV6 = plan->defaultV6;

  if (*st.dnsMode != DnsMode::kNone) {
    if (plan->dns && !plan->dns->servers.empty()) {
      util::Result<void> d;
      if (*st.dnsMode == DnsMode::kResolvConf) {
        if (!plan->dns->matchDomains.empty()) {
          util::log::warn(
              "resolv.conf cannot limit DNS to match domains; every query goes to the tunnel's "
              "servers");
        }
        st.dnsActive = true;  // set first: a half-written swap is still undone
        st.dnsServers = plan->dns->servers;
        d = dns::swapResolvConf(options_.resolvConfPath, options_.stateDir, plan->dns->servers);
      } else {
        st.dnsActive = true;
        d = dns::resolvedApply(options_.ifname, plan->dns->servers, plan->dns->matchDomains);
      }
      if (!d) return util::fail(util::Error::wrap("DNS", d.error()));
    } else if (st.dnsActive) {
      // Settings without DNS: the host's own DNS comes back.
      auto d = *st.dnsMode == DnsMode::kResolvConf
                   ? dns::restoreResolvConf(options_.stateDir, true).map([](auto&&) {})
                   : dns::resolvedRevert(options_.ifname);
      if (!d) return util::fail(util::Error::wrap("DNS", d.error()));
      st.dnsActive = false;
    }
  }
  return {};
}

util::Result<void> RouteManager::clear() {
  State& st = *state_;
  std::optional<util::Error> first;
  auto note = [&first](const util::Result<void>& r) {
    if (!r && !first) first = r.error();
  };
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  for (auto it = st.routes.begin(); it != st.routes.end();) {
    if (options_.includeAllNetworks && it->kind == RouteKind::kUnreachable) {
      ++it;
      continue;
    }
    auto r = nl->deleteRoute(options_.table, it->dst, it->kind, it->metric);
    note(r);
    it = r ? st.routes.erase(it) : std::next(it);
  }
  if (!options_.includeAllNetworks && st.rulesInstalled) {
    auto r = deleteOurRules(*nl, options_);
    note(r ? util::Result<void>() : util::fail(r.error()));
    if (r) st.rulesInstalled = false;
  }
  st.defaultV4 = st.defaultV6 = false;
  if (st.dnsActive && st.dnsMode) {
    // The saved copy stays until the stop: a swap after these cleared settings must not take
    // what a DHCP client writes meanwhile for the original.
    auto d = *st.dnsMode == DnsMode::kResolvConf
                 ? dns::restoreResolvConf(options_.stateDir, true).map([](auto&&) {})
                 : dns::resolvedRevert(options_.ifname);
    note(d);
    if (d) st.dnsActive = false;
  }
  if (first) return util::fail(*first);
  return {};
}

util::Result<void> RouteManager::remove() {
  if (auto c = checkOptions(options_); !c) return c;
  State& st = *state_;
  std::optional<util::Error> first;
  auto note = [&first](const util::Error& e) {
    if (!first) first = e;
  };
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  // Rules first: traffic is back on the main table before the tunnel's routes go.
  if (auto r = deleteOurRules(*nl, options_); !r) note(r.error());
  if (auto r = flushOurTable(*nl, options_); !r) note(r.error());
  st.routes.clear();
  st.adopted = false;
  st.rulesInstalled = false;
  if (st.replyMarks) {
    if (auto r = replymarks::remove(options_.table); !r) {
      util::log::warn("the reply marks could not be removed", {{"err", r.error()}});
    }
    st.replyMarks = false;
  }
  if (st.srcValidMarkBefore == 0) {
    if (auto r = replymarks::writeSrcValidMark(0); !r) note(r.error());
  }
  for (const auto& a : st.addresses) {
    if (auto r = nl->deleteAddress(options_.ifname, a); !r) note(r.error());
  }
  st.addresses.clear();
  st.defaultV4 = st.defaultV6 = false;
  if (st.dnsActive && st.dnsMode == DnsMode::kResolved) {
    if (auto r = dns::resolvedRevert(options_.ifname); !r) note(r.error());
  }
  auto dir = checkStateDir(options_.stateDir, false);
  if (!dir) {
    note(dir.error());
  } else if (*dir) {
    // A saved original is put back whatever the mode said: it is only there if we swapped.
    if (auto r = dns::restoreResolvConf(options_.stateDir); !r) note(r.error());
    if (!first && ::unlink(recordPath(options_.stateDir).c_str()) != 0 && errno != ENOENT) {
      note(sysError("remove the leftover record", errno));
    }
  }
  st.dnsActive = false;
  if (first) return util::fail(*first);
  st.recorded = false;
  st.srcValidMarkBefore = -1;
  return {};
}

bool RouteManager::resolvConfSwapped() const {
  return state_->dnsActive && state_->dnsMode == DnsMode::kResolvConf &&
         !state_->dnsServers.empty();
}

util::Result<bool> RouteManager::reassertResolvConf() {
  if (!resolvConfSwapped() || dns::holdsTunnelServers(options_.resolvConfPath)) return false;
  auto d = dns::rewriteResolvConf(options_.resolvConfPath, state_->dnsServers);
  if (!d) return util::fail(util::Error::wrap("DNS: put the tunnel's servers back", d.error()));
  util::log::warn(
      "[dns] resolv.conf was rewritten by another program while the tunnel runs; the tunnel's "
      "servers are put back",
      {{"path", options_.resolvConfPath}});
  return true;
}

util::Result<void> RouteManager::selfCheck(const std::string& probe) const {
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  auto probeAddr = IpPrefix::parse(probe);
  if (!probeAddr || probeAddr->len != probeAddr->maxLen()) {
    return util::fail("self-check: invalid probe address \"" + probe + "\"");
  }
  const unsigned tunIndex = ::if_nametoindex(options_.ifname.c_str());
  std::vector<std::pair<std::string, bool>> probes{
      {probe, probeAddr->isV6() ? state_->defaultV6 : state_->defaultV4}};
  if (!probeAddr->isV6() && state_->defaultV6) probes.push_back({kV6Probe, true});
  for (const auto& [dst, expectTunnel] : probes) {
    auto marked = nl->routeGet(dst, options_.mark);
    if (!marked) return util::fail(util::Error::wrap("self-check", marked.error()));
    const bool intoTun =
        marked->error == 0 && tunIndex != 0 && marked->oif == static_cast<int>(tunIndex);
    if (intoTun) {
      return util::fail("self-check: a socket marked " + hexMark(options_.mark) + " routes to " +
                        dst + " through " + marked->describe() +
                        ", the tunnel itself: its traffic would loop");
    }
    if (!expectTunnel) continue;
    auto plain = nl->routeGet(dst, 0);
    if (!plain) return util::fail(util::Error::wrap("self-check", plain.error()));
    if (plain->error != 0 || tunIndex == 0 || plain->oif != static_cast<int>(tunIndex)) {
      return util::fail("self-check: unmarked traffic to " + dst + " does not enter " +
                        options_.ifname + ": the kernel answers " + plain->describe());
    }
  }
  return {};
}

util::Result<std::string> cleanupLeftovers(const HostRoutingOptions& options) {
  HostRoutingOptions eff = options;
  std::optional<util::Error> recordError;
  bool hadRecord = false;
  bool dirUsable = false;
  if (auto c = checkOptions(options); !c) return util::fail(c.error());
  auto dir = checkStateDir(options.stateDir, false);
  if (!dir) {
    recordError = dir.error();
  } else if (*dir) {
    dirUsable = true;
    const std::string path = recordPath(options.stateDir);
    if (pathExists(path)) {
      hadRecord = true;
      auto text = util::readStateFileNoFollowOwnerOnly(path, kMaxRecord);
      auto parsed = text ? parseRoutingRecord(*text)
                         : util::Result<HostRoutingOptions>(util::fail(text.error()));
      if (parsed) {
        eff = *parsed;
        eff.stateDir = options.stateDir;
      } else {
        recordError = util::Error::wrap("leftover record " + path, parsed.error());
      }
    }
  }
  auto nl = Netlink::open();
  if (!nl) return util::fail(nl.error());
  auto rules = deleteOurRules(*nl, eff);
  if (!rules) return util::fail(rules.error());
  auto routes = flushOurTable(*nl, eff);
  if (!routes) return util::fail(routes.error());
  // Left in place, the reply marks only copy a mark nobody routes by: the DNS below matters more.
  std::string marksLeft;
  if (findProgram("nft")) {
    if (auto r = replymarks::remove(eff.table); !r) marksLeft = r.error().text();
  }
  bool markPutBack = false;
  if (hadRecord && !recordError && eff.srcValidMarkBefore == 0) {
    if (auto r = replymarks::writeSrcValidMark(0); !r) return util::fail(r.error());
    markPutBack = true;
  }
  std::string restored;
  bool reverted = false;
  if (dirUsable) {
    auto r = dns::restoreResolvConf(eff.stateDir);
    if (!r) return util::fail(r.error());
    restored = *r;
  }
  if (eff.dns == DnsMode::kResolved && ::if_nametoindex(eff.ifname.c_str()) != 0 &&
      dns::resolvedAvailable()) {
    if (auto r = dns::resolvedRevert(eff.ifname); !r) return util::fail(r.error());
    reverted = true;
  }
  // A malformed record stays for a person to look at.
  if (hadRecord && !recordError && ::unlink(recordPath(eff.stateDir).c_str()) != 0 &&
      errno != ENOENT) {
    return util::fail(sysError("remove the leftover record", errno));
  }

  std::vector<std::string> parts;
  if (*rules > 0) parts.push_back(std::to_string(*rules) + (*rules == 1 ? " rule" : " rules"));
  if (*routes > 0) parts.push_back(std::to_string(*routes) + (*routes == 1 ? " route" : " routes"));
  std::string account;
  if (!parts.empty()) {
    account = "removed " + parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) account += ", " + parts[i];
  }
  auto append = [&account](const std::string& s) { account += (account.empty() ? "" : ", ") + s; };
  if (!restored.empty()) append("restored " + restored);
  if (reverted) append("reverted the DNS of " + eff.ifname);
  if (markPutBack) append("put src_valid_mark back to 0");
  if (!marksLeft.empty()) append("the reply marks stay (" + marksLeft + ")");
  // The saved original can be lost (the state folder cleared by a reboot) while the file stays.
  if (restored.empty() && eff.dns != DnsMode::kNone &&
      dns::holdsTunnelServers(eff.resolvConfPath)) {
    append(eff.resolvConfPath +
           " still holds the tunnel's DNS servers and no saved original was found");
  }
  if (account.empty())
    account = hadRecord && !recordError ? "removed the leftover record" : "nothing to clean up";
  if (recordError) {
    return util::fail(
        util::Error::wrap("cleaned up with the given settings (" + account + ")", *recordError));
  }
  return account;
}

}  // namespace platform
