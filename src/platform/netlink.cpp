#include "platform/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

mnl_socket* S(void* p) {
  return static_cast<mnl_socket*>(p);
}

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

std::uint32_t maskOf(int len) {
  return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
}

struct Buffer {
  std::vector<char> data = std::vector<char>(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header(std::uint16_t type, std::uint16_t flags, unsigned seq) {
    std::memset(data.data(), 0, data.size());
    auto* nlh = mnl_nlmsg_put_header(data.data());
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = flags;
    nlh->nlmsg_seq = seq;
    return nlh;
  }
};

}  // namespace

util::Result<Ipv4Prefix> Ipv4Prefix::parse(const std::string& text, bool allowHostBits) {
  auto slash = text.find('/');
  std::string host = text.substr(0, slash);
  int len = 32;
  if (slash != std::string::npos) {
    const std::string l = text.substr(slash + 1);
    if (l.empty() || l.size() > 2 || l.find_first_not_of("0123456789") != std::string::npos) {
      return util::fail("invalid prefix length in \"" + text + "\"");
    }
    len = std::stoi(l);
    if (len > 32) return util::fail("invalid prefix length in \"" + text + "\"");
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1)
    return util::fail("invalid IPv4 address \"" + text + "\"");
  Ipv4Prefix p{ntohl(a.s_addr), len};
  if (!allowHostBits && (p.addr & ~maskOf(len)) != 0) {
    return util::fail("host bits set in \"" + text + "\"");
  }
  return p;
}

std::string Ipv4Prefix::text() const {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(len);
}

IpPrefix IpPrefix::v4(const Ipv4Prefix& p) {
  IpPrefix out;
  out.family = AF_INET;
  out.len = p.len;
  const std::uint32_t n = htonl(p.addr);
  std::memcpy(out.bytes.data(), &n, 4);
  return out;
}

namespace {
// Clears the bits past `len`; returns whether any was set.
bool clearHostBits(IpPrefix& p) {
  bool had = false;
  const int total = p.maxLen() / 8;
  for (int i = 0; i < total; ++i) {
    const int keep = std::clamp(p.len - i * 8, 0, 8);
    const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    if (p.bytes[i] & ~mask) had = true;
    p.bytes[i] &= mask;
  }
  return had;
}

bool parseAddress(const std::string& text, IpPrefix& out) {
  in_addr a4{};
  in6_addr a6{};
  out.bytes.fill(0);
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out.family = AF_INET;
    std::memcpy(out.bytes.data(), &a4, 4);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), &a6, 16);
    return true;
  }
  return false;
}
}  // namespace

util::Result<IpPrefix> IpPrefix::parse(const std::string& text, bool allowHostBits) {
  const auto slash = text.find('/');
  IpPrefix p;
  if (!parseAddress(text.substr(0, slash), p))
    return util::fail("invalid IP address \"" + text + "\"");
  p.len = p.maxLen();
  if (slash != std::string::npos) {
    const std::string l = text.substr(slash + 1);
    if (l.empty() || l.size() > 3 || l.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(l) > p.maxLen()) {
      return util::fail("invalid prefix length in \"" + text + "\"");
    }
    p.len = std::stoi(l);
  }
  IpPrefix masked = p;
  if (clearHostBits(masked) && !allowHostBits)
    return util::fail("host bits set in \"" + text + "\"");
  return p;
}

util::Result<IpPrefix> IpPrefix::network(const std::string& address, int len, int family) {
  IpPrefix p;
  if (!parseAddress(address, p) || p.family != family) {
    std::string msg = family == AF_INET6 ? "invalid IPv6 address \"" : "invalid IPv4 address \"";
    msg += address;
    msg += '"';
    return util::fail(std::move(msg));
  }
  if (len < 0 || len > p.maxLen()) {
    return util::fail("invalid prefix length " + std::to_string(len) + " for \"" + address + "\"");
  }
  p.len = len;
  clearHostBits(p);
  return p;
}

std::string IpPrefix::addressText() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(isV6() ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string IpPrefix::text() const {
  return addressText() + "/" + std::to_string(len);
}

bool IpPrefix::operator<(const IpPrefix& o) const {
  if (family != o.family) return family < o.family;
  if (bytes != o.bytes) return bytes < o.bytes;
  return len < o.len;
}

util::Result<Netlink> Netlink::open() {
  mnl_socket* s = mnl_socket_open(NETLINK_ROUTE);
  if (!s) return util::fail(sysError("netlink socket", errno));
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    int err = errno;
    mnl_socket_close(s);
    return util::fail(sysError("netlink bind", err));
  }
  return Netlink(s, mnl_socket_get_portid(s));
}

Netlink::Netlink(Netlink&& o) noexcept : sock_(o.sock_), portid_(o.portid_), seq_(o.seq_) {
  o.sock_ = nullptr;
}

Netlink::~Netlink() {
  if (sock_) mnl_socket_close(S(sock_));
}

util::Result<void> Netlink::request(void* p, const char* what) {
  auto* nlh = static_cast<nlmsghdr*>(p);
  if (mnl_socket_sendto(S(sock_), nlh, nlh->nlmsg_len) < 0)
    return util::fail(sysError(what, errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int i = 0; i < 64; ++i) {
    ssize_t n = mnl_socket_recvfrom(S(sock_), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError(what, errno));
    int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, nullptr,
                        nullptr);
    if (rc == MNL_CB_ERROR) return util::fail(sysError(what, errno));
    if (rc == MNL_CB_STOP) return {};
  }
  return util::fail(std::string(what) + ": no acknowledgement");
}

util::Result<int> Netlink::linkIndex(const std::string& ifname) const {
  unsigned idx = ::if_nametoindex(ifname.c_str());
  if (idx == 0) return util::fail(sysError("interface " + ifname, errno));
  return static_cast<int>(idx);
}

util::Result<void> Netlink::setLink(const std::string& ifname, bool up, int mtu) {
  auto idx = linkIndex(ifname);
  if (!idx) return util::fail(idx.error());
  Buffer b;
  auto* nlh = b.header(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq_++);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = *idx;
  ifi->ifi_change = IFF_UP;
  ifi->ifi_flags = up ? IFF_UP : 0;
  if (mtu > 0) mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<std::uint32_t>(mtu));
  return request(nlh, "set link");
}

util::Result<void> Netlink::addAddress(const std::string& ifname, const Ipv4Prefix& address) {
  return addAddress(ifname, IpPrefix::v4(address));
}

namespace {
void putAddress(nlmsghdr* nlh, const IpPrefix& address, int ifindex) {
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<unsigned char>(address.family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(address.len);
  ifa->ifa_index = static_cast<unsigned>(ifindex);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const std::size_t n = address.isV6() ? 16 : 4;
  if (!address.isV6()) mnl_attr_put(nlh, IFA_LOCAL, n, address.bytes.data());
  mnl_attr_put(nlh, IFA_ADDRESS, n, address.bytes.data());
}

bool isCode(const util::Error& e, int code) {
  return e.code() == std::error_code(code, std::system_category());
}
}  // namespace

util::Result<void> Netlink::addAddress(const std::string& ifname, const IpPrefix& address) {
  auto idx = linkIndex(ifname);
  if (!idx) return util::fail(idx.error());
  Buffer b;
  auto* nlh =
      b.header(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq_++);
  putAddress(nlh, address, *idx);
  // A point-to-point tunnel has no neighbours to collide with; a tentative address could not
  // be used as a source until duplicate detection ends.
  if (address.isV6()) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  return request(nlh, ("add address " + address.text()).c_str());
}

util::Result<void> Netlink::deleteAddress(const std::string& ifname, const IpPrefix& address) {
  unsigned idx = ::if_nametoindex(ifname.c_str());
  if (idx == 0) return {};  // the interface is gone, and its addresses with it
  Buffer b;
  auto* nlh = b.header(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, seq_++);
  putAddress(nlh, address, static_cast<int>(idx));
  auto r = request(nlh, ("delete address " + address.text()).c_str());
  if (!r && (isCode(r.error(), EADDRNOTAVAIL) || isCode(r.error(), ENODEV))) return {};
  return r;
}

namespace {
void putRoute(nlmsghdr* nlh, std::uint32_t table, const IpPrefix& dst, RouteKind kind, int oif,
              std::uint32_t metric) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(dst.family);
  rtm->rtm_dst_len = static_cast<unsigned char>(dst.len);
  rtm->rtm_table =
      table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = kind == RouteKind::kUnicast && !dst.isV6() ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rtm->rtm_type = kind == RouteKind::kUnicast ? RTN_UNICAST
                  : kind == RouteKind::kThrow ? RTN_THROW
                                              : RTN_UNREACHABLE;
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  if (dst.len > 0) mnl_attr_put(nlh, RTA_DST, dst.isV6() ? 16 : 4, dst.bytes.data());
  if (oif > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(oif));
  if (metric > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
}

const char* kindName(RouteKind kind) {
  return kind == RouteKind::kUnicast ? "" : kind == RouteKind::kThrow ? "throw " : "unreachable ";
}
}  // namespace

util::Result<void> Netlink::addRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind,
                                     const std::string& ifname) {
  return addRoute(table, IpPrefix::v4(dst), kind, ifname, 0);
}

util::Result<void> Netlink::addRoute(std::uint32_t table, const IpPrefix& dst, RouteKind kind,
                                     const std::string& ifname, std::uint32_t metric) {
  int oif = 0;
  if (kind == RouteKind::kUnicast) {
    auto idx = linkIndex(ifname);
    if (!idx) return util::fail(idx.error());
    oif = *idx;
  }
  Buffer b;
  auto* nlh =
      b.header(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq_++);
  putRoute(nlh, table, dst, kind, oif, metric);
  const std::string what = std::string("add route ") + kindName(kind) + dst.text();
  return request(nlh, what.c_str());
}

util::Result<void> Netlink::deleteRoute(std::uint32_t table, const Ipv4Prefix& dst,
                                        RouteKind kind) {
  return deleteRoute(table, IpPrefix::v4(dst), kind, 0);
}

util::Result<void> Netlink::deleteRoute(std::uint32_t table, const IpPrefix& dst, RouteKind kind,
                                        std::uint32_t metric) {
  Buffer b;
  auto* nlh = b.header(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, seq_++);
  putRoute(nlh, table, dst, kind, 0, metric);
  const std::string what = std::string("delete route ") + kindName(kind) + dst.text();
  auto r = request(nlh, what.c_str());
  if (!r && (isCode(r.error(), ESRCH) || isCode(r.error(), ENOENT))) return {};
  return r;
}

namespace {
fib_rule_hdr* putRule(nlmsghdr* nlh, std::uint32_t priority, int family) {
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<unsigned char>(family);
  frh->action = FR_ACT_TO_TBL;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, priority);
  return frh;
}
}  // namespace

util::Result<void> Netlink::addMarkRule(std::uint32_t mark, std::uint32_t table,
                                        std::uint32_t priority, int family) {
  Buffer b;
  auto* nlh = b.header(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq_++);
  auto* frh = putRule(nlh, priority, family);
  frh->flags = FIB_RULE_INVERT;
  frh->table =
      table < 256 ? static_cast<unsigned char>(table) : static_cast<unsigned char>(RT_TABLE_UNSPEC);
  mnl_attr_put_u32(nlh, FRA_TABLE, table);
  mnl_attr_put_u32(nlh, FRA_FWMARK, mark);
  mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffff);
  return request(nlh, family == AF_INET6 ? "add IPv6 rule" : "add rule");
}

util::Result<void> Netlink::addSuppressMainRule(std::uint32_t priority, int family) {
  Buffer b;
  auto* nlh = b.header(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq_++);
  auto* frh = putRule(nlh, priority, family);
  frh->table = RT_TABLE_MAIN;
  mnl_attr_put_u32(nlh, FRA_TABLE, RT_TABLE_MAIN);
  mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  return request(nlh, family == AF_INET6 ? "add IPv6 rule" : "add rule");
}

util::Result<int> Netlink::deleteRulesLike(std::uint32_t priority, int family,
                                           const std::function<void(void* nlh, void* frh)>& fill) {
  // The kernel deletes the first rule that matches every attribute given. Repeat until none
  // (bounded: a priority never holds more than a few of ours, stacked by killed runs).
  int removed = 0;
  for (int i = 0; i < 64; ++i) {
    Buffer b;
    auto* nlh = b.header(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, seq_++);
    auto* frh = putRule(nlh, priority, family);
    frh->action = FR_ACT_UNSPEC;
    if (fill) fill(nlh, frh);
    auto r = request(nlh, family == AF_INET6 ? "delete IPv6 rule" : "delete rule");
    if (!r) {
      if (isCode(r.error(), ENOENT) || isCode(r.error(), ESRCH)) return removed;
      // A kernel without IPv6 has no IPv6 rules to remove.
      if (family == AF_INET6 && isCode(r.error(), EAFNOSUPPORT)) return removed;
      return util::fail(r.error());
    }
    ++removed;
  }
  return removed;
}

util::Result<int> Netlink::deleteRules(std::uint32_t priority, int family) {
  return deleteRulesLike(priority, family, {});
}

util::Result<int> Netlink::deleteMarkRules(std::uint32_t mark, std::uint32_t table,
                                           std::uint32_t priority, int family) {
  return deleteRulesLike(priority, family, [mark, table](void* n, void* f) {
    auto* nlh = static_cast<nlmsghdr*>(n);
    auto* frh = static_cast<fib_rule_hdr*>(f);
    frh->action = FR_ACT_TO_TBL;
    frh->flags = FIB_RULE_INVERT;
    frh->table = table < 256 ? static_cast<unsigned char>(table)
                             : static_cast<unsigned char>(RT_TABLE_UNSPEC);
    mnl_attr_put_u32(nlh, FRA_TABLE, table);
    mnl_attr_put_u32(nlh, FRA_FWMARK, mark);
    mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffff);
  });
}

util::Result<int> Netlink::deleteSuppressMainRules(std::uint32_t priority, int family) {
  return deleteRulesLike(priority, family, [](void* n, void* f) {
    auto* nlh = static_cast<nlmsghdr*>(n);
    auto* frh = static_cast<fib_rule_hdr*>(f);
    frh->action = FR_ACT_TO_TBL;
    frh->table = RT_TABLE_MAIN;
    mnl_attr_put_u32(nlh, FRA_TABLE, RT_TABLE_MAIN);
    mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  });
}

namespace {
// The attributes of one route message, by type.
struct RouteAttrs {
  const nlattr* tb[RTA_MAX + 1] = {};
};

int collectRouteAttr(const nlattr* attr, void* data) {
  auto* a = static_cast<RouteAttrs*>(data);
  const int type = mnl_attr_get_type(attr);
  if (type >= 0 && type <= RTA_MAX) a->tb[type] = attr;
  return MNL_CB_OK;
}

std::uint32_t routeTable(const rtmsg* r, const RouteAttrs& a) {
  return a.tb[RTA_TABLE] && mnl_attr_get_payload_len(a.tb[RTA_TABLE]) >= 4
             ? mnl_attr_get_u32(a.tb[RTA_TABLE])
             : r->rtm_table;
}
}  // namespace

util::Result<std::vector<Netlink::TableRoute>> Netlink::tableRoutes(std::uint32_t table,
                                                                    int family) {
  struct Found {
    std::uint32_t table;
    int family;
    std::vector<TableRoute> routes;
  } found{table, family, {}};
  Buffer b;
  auto* nlh = b.header(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, seq_++);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(family);
  if (mnl_socket_sendto(S(sock_), nlh, nlh->nlmsg_len) < 0)
    return util::fail(sysError("dump routes", errno));
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* f = static_cast<Found*>(data);
    if (m->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (r->rtm_family != f->family || (r->rtm_flags & RTM_F_CLONED)) return MNL_CB_OK;
    RouteAttrs a;
    if (mnl_attr_parse(m, sizeof(*r), collectRouteAttr, &a) < 0) return MNL_CB_OK;
    if (routeTable(r, a) != f->table) return MNL_CB_OK;
    TableRoute e{};
    e.dst.family = f->family;
    e.dst.len = r->rtm_dst_len;
    const std::size_t n = f->family == AF_INET6 ? 16 : 4;
    if (a.tb[RTA_DST] && mnl_attr_get_payload_len(a.tb[RTA_DST]) == n) {
      std::memcpy(e.dst.bytes.data(), mnl_attr_get_payload(a.tb[RTA_DST]), n);
    }
    e.kind = r->rtm_type == RTN_THROW         ? RouteKind::kThrow
             : r->rtm_type == RTN_UNREACHABLE ? RouteKind::kUnreachable
                                              : RouteKind::kUnicast;
    e.metric = a.tb[RTA_PRIORITY] ? mnl_attr_get_u32(a.tb[RTA_PRIORITY]) : 0;
    f->routes.push_back(e);
    return MNL_CB_OK;
  };
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int i = 0;; ++i) {
    if (i == 4096) return util::fail("dump routes: no end");
    ssize_t n = mnl_socket_recvfrom(S(sock_), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError("dump routes", errno));
    int rc =
        mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, cb, &found);
    if (rc == MNL_CB_ERROR) {
      if (family == AF_INET6 && errno == EAFNOSUPPORT) return std::vector<TableRoute>{};
      return util::fail(sysError("dump routes", errno));
    }
    if (rc == MNL_CB_STOP) break;
  }
  return std::move(found.routes);
}

util::Result<int> Netlink::flushTable(std::uint32_t table, int family) {
  auto routes = tableRoutes(table, family);
  if (!routes) return util::fail(routes.error());
  int removed = 0;
  for (const auto& e : *routes) {
    if (auto r = deleteRoute(table, e.dst, e.kind, e.metric); !r) return util::fail(r.error());
    ++removed;
  }
  return removed;
}

std::string RouteLookup::describe() const {
  if (error != 0) return std::strerror(error);
  std::string out = type == RTN_UNICAST       ? "a route"
                    : type == RTN_UNREACHABLE ? "an unreachable route"
                    : type == RTN_BLACKHOLE   ? "a blackhole route"
                    : type == RTN_PROHIBIT    ? "a prohibit route"
                    : type == RTN_LOCAL       ? "a local route"
                                              : "a route of type " + std::to_string(type);
  if (!ifname.empty()) {
    out += " via " + ifname;
  } else if (oif > 0) {
    out += " via interface #" + std::to_string(oif);
  }
  if (table != 0) out += " (table " + std::to_string(table) + ")";
  return out;
}

util::Result<RouteLookup> Netlink::routeGet(const std::string& dst, std::uint32_t mark) {
  auto p = IpPrefix::parse(dst);
  if (!p || p->len != p->maxLen())
    return util::fail("route lookup: invalid address \"" + dst + "\"");
  Buffer b;
  auto* nlh = b.header(RTM_GETROUTE, NLM_F_REQUEST, seq_++);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<unsigned char>(p->family);
  rtm->rtm_dst_len = static_cast<unsigned char>(p->len);
  rtm->rtm_flags = RTM_F_LOOKUP_TABLE;  // the answer names the table that decided
  mnl_attr_put(nlh, RTA_DST, p->isV6() ? 16 : 4, p->bytes.data());
  if (mark != 0) mnl_attr_put_u32(nlh, RTA_MARK, mark);
  if (mnl_socket_sendto(S(sock_), nlh, nlh->nlmsg_len) < 0)
    return util::fail(sysError("route lookup", errno));

  struct Answer {
    bool got = false;
    RouteLookup lookup;
  } answer;
  auto cb = [](const nlmsghdr* m, void* data) -> int {
    auto* ans = static_cast<Answer*>(data);
    if (m->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    RouteAttrs a;
    if (mnl_attr_parse(m, sizeof(*r), collectRouteAttr, &a) < 0) return MNL_CB_ERROR;
    ans->got = true;
    ans->lookup.type = r->rtm_type;
    ans->lookup.table = routeTable(r, a);
    if (a.tb[RTA_OIF] && mnl_attr_get_payload_len(a.tb[RTA_OIF]) >= 4) {
      ans->lookup.oif = static_cast<int>(mnl_attr_get_u32(a.tb[RTA_OIF]));
    }
    return MNL_CB_STOP;
  };
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int i = 0; i < 64 && !answer.got; ++i) {
    ssize_t n = mnl_socket_recvfrom(S(sock_), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError("route lookup", errno));
    int rc =
        mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, cb, &answer);
    if (rc == MNL_CB_ERROR) {
      const int err = errno;
      // The kernel's "no route" answers; anything else is a failed lookup, not a verdict.
      if (err == ENETUNREACH || err == EHOSTUNREACH || err == EACCES || err == ESRCH) {
        answer.lookup.error = err;
        return answer.lookup;
      }
      return util::fail(sysError("route lookup for " + dst, err));
    }
    if (rc == MNL_CB_STOP && !answer.got)
      return util::fail("route lookup for " + dst + ": no answer");
  }
  if (!answer.got) return util::fail("route lookup for " + dst + ": no answer");
  if (answer.lookup.oif > 0) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(answer.lookup.oif), name))
      answer.lookup.ifname = name;
  }
  return answer.lookup;
}

}  // namespace platform
