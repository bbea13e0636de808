// The tunnel's network settings applied with rtnetlink (libmnl): interface addresses, MTU and
// state, routes in the tunnel's own table (unicast through the TUN, "throw" for excluded
// destinations, "unreachable" to fail closed) and the policy rules that send unmarked traffic to
// that table while the core's marked sockets keep the main table. Every call acts in the network
// namespace of the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace platform {

struct Ipv4Prefix {
  std::uint32_t addr = 0;  // host order
  int len = 0;
  // "a.b.c.d/n" or "a.b.c.d" (/32); the host bits must be zero unless `allowHostBits`.
  static util::Result<Ipv4Prefix> parse(const std::string& text, bool allowHostBits = false);
  std::string text() const;
};

enum class RouteKind { kUnicast, kThrow, kUnreachable };

class Netlink {
 public:
  static util::Result<Netlink> open();
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  util::Result<int> linkIndex(const std::string& ifname) const;
  util::Result<void> setLink(const std::string& ifname, bool up, int mtu = 0);
  util::Result<void> addAddress(const std::string& ifname, const Ipv4Prefix& address);
  // A route to `dst` in `table`: through `ifname` (unicast), or of the given kind (no device).
  util::Result<void> addRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind,
                              const std::string& ifname = {});
  util::Result<void> deleteRoute(std::uint32_t table, const Ipv4Prefix& dst, RouteKind kind);
  // "not fwmark MARK lookup TABLE" at `priority`.
  util::Result<void> addMarkRule(std::uint32_t mark, std::uint32_t table, std::uint32_t priority);
  // "lookup main suppress_prefixlength 0" at `priority`: the main table's specific routes first.
  util::Result<void> addSuppressMainRule(std::uint32_t priority);
  // Removes every IPv4 rule at `priority` (those this host added); missing is not an error.
  util::Result<void> deleteRules(std::uint32_t priority);
  // Removes every IPv4 route of `table`.
  util::Result<void> flushTable(std::uint32_t table);

 private:
  explicit Netlink(void* sock, unsigned portid) : sock_(sock), portid_(portid) {}
  // Sends one request and waits for its acknowledgement.
  util::Result<void> request(void* nlh, const char* what);

  void* sock_ = nullptr;  // struct mnl_socket*
  unsigned portid_ = 0;
  unsigned seq_ = 1;
};

}  // namespace platform
