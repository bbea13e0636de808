// The tunnel's network settings applied with rtnetlink (libmnl): interface addresses, MTU and
// state, routes in the tunnel's own table (unicast through the TUN, "throw" for excluded
// destinations, "unreachable" to fail closed) and the policy rules that send unmarked traffic to
// that table while the core's marked sockets keep the main table. IPv4 and IPv6 alike. Every call
// acts in the network namespace of the calling thread.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace platform {

struct Ipv4Prefix {
  std::uint32_t addr = 0;  // host order
  int len = 0;
  // "a.b.c.d/n" or "a.b.c.d" (/32); the host bits must be zero unless `allowHostBits`.
  static util::Result<Ipv4Prefix> parse(const std::string& text, bool allowHostBits = false);
  std::string text() const;
};

// An IPv4 or IPv6 address with a prefix length; bytes in network order (IPv4 in the first four).
struct IpPrefix {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};
  int len = 0;

  static IpPrefix v4(const Ipv4Prefix& p);
  // "addr/n" or "addr" (a host: /32 or /128), either family; host bits must be zero unless
  // `allowHostBits`.
  static util::Result<IpPrefix> parse(const std::string& text, bool allowHostBits = false);
  // `address` with `len`, any host bits cleared.
  static util::Result<IpPrefix> network(const std::string& address, int len, int family);
  int maxLen() const { return family == AF_INET6 ? 128 : 32; }
  bool isV6() const { return maxLen() == 128; }
  std::string addressText() const;
  std::string text() const;  // "addr/len"
  bool operator==(const IpPrefix&) const = default;
  bool operator<(const IpPrefix& o) const;
};

enum class RouteKind { kUnicast, kThrow, kUnreachable };

// What the kernel answered to a route lookup.
struct RouteLookup {
  int error = 0;  // errno of a refused lookup (ENETUNREACH, EHOSTUNREACH, ...), 0 for a route
  int type = 0;   // RTN_* of the route found
  int oif = 0;    // output interface index, 0 when none
  std::uint32_t table = 0;
  std::string ifname;  // name of `oif`, empty when none
  std::string describe() const;
};

class Netlink {
 public:
  static util::Result<Netlink> open();
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  util::Result<int> linkIndex(const std::string& ifname) const;
  util::Result<void> setLink(const std::string& ifname, bool up, int mtu = 0);
  util::Result<void> addAddress(const std::string& ifname, const Ipv4Prefix& address);
  // Adds (or refreshes) an address of either family; IPv6 ones skip duplicate detection.
  util::Result<void> addAddress(const std::string& ifname, const IpPrefix& address);
  // Missing address or interface is not an error.
  util::Result<void> deleteAddress(const std::string& ifname, const IpPrefix& address);
  // A route to `dst` in `table`: through `ifname` (unicast), or of the given kind (no device).
  // An existing route with the same destination and metric is replaced.
  util::Result<void> addRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind,
                              const std::string& ifname = {});
  util::Result<void> addRoute(std::uint32_t table, const IpPrefix& dst, RouteKind kind,
                              const std::string& ifname, std::uint32_t metric);
  // Missing is not an error.
  util::Result<void> deleteRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind);
  util::Result<void> deleteRoute(std::uint32_t table, const IpPrefix& dst, RouteKind kind,
                                 std::uint32_t metric);
  // "not fwmark MARK lookup TABLE" at `priority`. An equal rule already there is refused (EEXIST).
  util::Result<void> addMarkRule(std::uint32_t mark, std::uint32_t table, std::uint32_t priority,
                                 int family = AF_INET);
  // "lookup main suppress_prefixlength 0" at `priority`: the main table's specific routes first.
  util::Result<void> addSuppressMainRule(std::uint32_t priority, int family = AF_INET);
  // Removes every rule of `family` at `priority`, whoever added it; returns how many went.
  util::Result<int> deleteRules(std::uint32_t priority, int family = AF_INET);
  // Remove only rules equal to what addMarkRule / addSuppressMainRule add (priority, table,
  // mark and mask, or the suppressed prefix length), so another tool's rules at the same or a
  // neighbouring priority stay. The kernel does not compare the "not" flag: a plain
  // "fwmark MARK lookup TABLE" at the same priority would match too. Return how many went.
  util::Result<int> deleteMarkRules(std::uint32_t mark, std::uint32_t table, std::uint32_t priority,
                                    int family = AF_INET);
  util::Result<int> deleteSuppressMainRules(std::uint32_t priority, int family = AF_INET);
  struct TableRoute {
    IpPrefix dst;
    RouteKind kind;
    std::uint32_t metric;
  };
  // The routes of `table` in `family` (none on a kernel without that family).
  util::Result<std::vector<TableRoute>> tableRoutes(std::uint32_t table, int family = AF_INET);
  // Removes every route of `table` in `family`; returns how many went.
  util::Result<int> flushTable(std::uint32_t table, int family = AF_INET);
  // The kernel's route for a packet to `dst` carrying `mark` (0: unmarked), like
  // "ip route get DST mark MARK". A refused lookup is an answer (error set), not a failure.
  util::Result<RouteLookup> routeGet(const std::string& dst, std::uint32_t mark);

 private:
  explicit Netlink(void* sock, unsigned portid) : sock_(sock), portid_(portid) {}
  // Sends one request and waits for its acknowledgement.
  util::Result<void> request(void* nlh, const char* what);
  // Repeats a rule delete that `fill` completes (after the priority) until none is left.
  util::Result<int> deleteRulesLike(std::uint32_t priority, int family,
                                    const std::function<void(void* nlh, void* frh)>& fill);

  void* sock_ = nullptr;  // struct mnl_socket*
  unsigned portid_ = 0;
  unsigned seq_ = 1;
};

}  // namespace platform
