#include "platform/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {

namespace {

mnl_socket* S(void* p) { return static_cast<mnl_socket*>(p); }

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

std::uint32_t maskOf(int len) { return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len); }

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
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return util::fail("invalid IPv4 address \"" + text + "\"");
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
  if (mnl_socket_sendto(S(sock_), nlh, nlh->nlmsg_len) < 0) return util::fail(sysError(what, errno));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int i = 0; i < 64; ++i) {
    ssize_t n = mnl_socket_recvfrom(S(sock_), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError(what, errno));
    int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, nullptr, nullptr);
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
  auto idx = linkIndex(ifname);
  if (!idx) return util::fail(idx.error());
  Buffer b;
  auto* nlh = b.header(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq_++);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(address.len);
  ifa->ifa_index = static_cast<unsigned>(*idx);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const std::uint32_t a = htonl(address.addr);
  mnl_attr_put_u32(nlh, IFA_LOCAL, a);
  mnl_attr_put_u32(nlh, IFA_ADDRESS, a);
  return request(nlh, "add address");
}

namespace {
void putRoute(nlmsghdr* nlh, std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind, int oif) {
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  rtm->rtm_dst_len = static_cast<unsigned char>(dst.len);
  rtm->rtm_table = table < 256 ? static_cast<unsigned char>(table) : RT_TABLE_UNSPEC;
  rtm->rtm_protocol = RTPROT_STATIC;
  rtm->rtm_scope = kind == RouteKind::kUnicast ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
  rtm->rtm_type = kind == RouteKind::kUnicast ? RTN_UNICAST
                  : kind == RouteKind::kThrow ? RTN_THROW
                                              : RTN_UNREACHABLE;
  mnl_attr_put_u32(nlh, RTA_TABLE, table);
  if (dst.len > 0) mnl_attr_put_u32(nlh, RTA_DST, htonl(dst.addr));
  if (oif > 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(oif));
}
}  // namespace

util::Result<void> Netlink::addRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind,
                                     const std::string& ifname) {
  int oif = 0;
  if (kind == RouteKind::kUnicast) {
    auto idx = linkIndex(ifname);
    if (!idx) return util::fail(idx.error());
    oif = *idx;
  }
  Buffer b;
  auto* nlh = b.header(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq_++);
  putRoute(nlh, table, dst, kind, oif);
  return request(nlh, "add route");
}

util::Result<void> Netlink::deleteRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind) {
  Buffer b;
  auto* nlh = b.header(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, seq_++);
  putRoute(nlh, table, dst, kind, 0);
  auto r = request(nlh, "delete route");
  if (!r && r.error().code() == std::error_code(ESRCH, std::system_category())) return {};
  return r;
}

namespace {
fib_rule_hdr* putRule(nlmsghdr* nlh, std::uint32_t priority) {
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = AF_INET;
  frh->action = FR_ACT_TO_TBL;
  mnl_attr_put_u32(nlh, FRA_PRIORITY, priority);
  return frh;
}
}  // namespace

util::Result<void> Netlink::addMarkRule(std::uint32_t mark, std::uint32_t table, std::uint32_t priority) {
  Buffer b;
  auto* nlh = b.header(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq_++);
  auto* frh = putRule(nlh, priority);
  frh->flags = FIB_RULE_INVERT;
  frh->table = table < 256 ? static_cast<unsigned char>(table) : RT_TABLE_UNSPEC;
  mnl_attr_put_u32(nlh, FRA_TABLE, table);
  mnl_attr_put_u32(nlh, FRA_FWMARK, mark);
  mnl_attr_put_u32(nlh, FRA_FWMASK, 0xffffffff);
  return request(nlh, "add rule");
}

util::Result<void> Netlink::addSuppressMainRule(std::uint32_t priority) {
  Buffer b;
  auto* nlh = b.header(RTM_NEWRULE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq_++);
  auto* frh = putRule(nlh, priority);
  frh->table = RT_TABLE_MAIN;
  mnl_attr_put_u32(nlh, FRA_TABLE, RT_TABLE_MAIN);
  mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, 0);
  return request(nlh, "add rule");
}

util::Result<void> Netlink::deleteRules(std::uint32_t priority) {
  // A rule is deleted by matching its attributes; priority alone names ours. Repeat until none.
  for (int i = 0; i < 16; ++i) {
    Buffer b;
    auto* nlh = b.header(RTM_DELRULE, NLM_F_REQUEST | NLM_F_ACK, seq_++);
    auto* frh = putRule(nlh, priority);
    frh->action = FR_ACT_UNSPEC;
    auto r = request(nlh, "delete rule");
    if (!r) {
      const auto code = r.error().code();
      if (code == std::error_code(ENOENT, std::system_category()) ||
          code == std::error_code(ESRCH, std::system_category())) {
        return {};
      }
      return r;
    }
  }
  return {};
}

util::Result<void> Netlink::flushTable(std::uint32_t table) {
  struct Found {
    std::uint32_t table;
    std::vector<std::pair<Ipv4Prefix, RouteKind>> routes;
  } found{table, {}};
  Buffer b;
  auto* nlh = b.header(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, seq_++);
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET;
  if (mnl_socket_sendto(S(sock_), nlh, nlh->nlmsg_len) < 0) return util::fail(sysError("dump routes", errno));
  auto cb = [](const nlmsghdr* cm, void* data) -> int {
    auto* m = const_cast<nlmsghdr*>(cm);  // libmnl's iteration macro wants a mutable header
    auto* f = static_cast<Found*>(data);
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    std::uint32_t t = r->rtm_table;
    std::uint32_t dst = 0;
    auto* tail = static_cast<char*>(mnl_nlmsg_get_payload_tail(m));
    for (auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(m, sizeof(*r)));
         mnl_attr_ok(attr, static_cast<int>(tail - reinterpret_cast<char*>(attr)));
         attr = mnl_attr_next(attr)) {
      if (mnl_attr_get_type(attr) == RTA_TABLE) t = mnl_attr_get_u32(attr);
      if (mnl_attr_get_type(attr) == RTA_DST) dst = ntohl(mnl_attr_get_u32(attr));
    }
    if (t != f->table) return MNL_CB_OK;
    RouteKind k = r->rtm_type == RTN_THROW         ? RouteKind::kThrow
                  : r->rtm_type == RTN_UNREACHABLE ? RouteKind::kUnreachable
                                                   : RouteKind::kUnicast;
    f->routes.push_back({Ipv4Prefix{dst, r->rtm_dst_len}, k});
    return MNL_CB_OK;
  };
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (int i = 0; i < 4096; ++i) {
    ssize_t n = mnl_socket_recvfrom(S(sock_), buf.data(), buf.size());
    if (n < 0) return util::fail(sysError("dump routes", errno));
    int rc = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), nlh->nlmsg_seq, portid_, cb, &found);
    if (rc == MNL_CB_ERROR) return util::fail(sysError("dump routes", errno));
    if (rc == MNL_CB_STOP) break;
  }
  for (const auto& [dst, kind] : found.routes) {
    if (auto r = deleteRoute(table, dst, kind); !r) return r;
  }
  return {};
}

}  // namespace platform
