// Applies the tunnel's network settings to this Linux host: the TUN's addresses, state and MTU,
// the tunnel's routes in their own table (unicast through the TUN, excluded destinations as
// "throw"), the policy rules that send unmarked traffic there while the core's marked sockets keep
// the main table, the fail-closed "unreachable" default when the profile includes all networks,
// and DNS, and what keeps the proxy's replies past a strict reverse-path filter (reply_marks.h).
// Everything it changes is first written to a record in a private state folder, so a killed run
// can be undone by `cleanupLeftovers`. Acts in the calling thread's network namespace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/network_settings.h"
#include "util/result.h"

namespace platform {

enum class DnsMode {
  // systemd-resolved when it runs and resolv.conf sends every query to its stub (127.0.0.53),
  // otherwise the resolv.conf swap
  kAuto,
  kResolved,    // per-link DNS through systemd-resolved
  kResolvConf,  // a guarded swap of the resolv.conf file, restored on stop
  kNone,        // DNS is left alone
};
// "auto", "resolved", "resolvconf", "none".
util::Result<DnsMode> parseDnsMode(const std::string& text);
const char* dnsModeName(DnsMode mode);

// The prefix length of a dotted-quad subnet mask ("255.255.255.0" gives 24); a mask whose ones
// are not contiguous is refused.
util::Result<int> maskPrefixLength(const std::string& mask);

struct HostRoutingOptions {
  std::string ifname = "vltun0";  // the TUN interface; it exists before the first apply
  std::uint32_t mark = 0x564c;    // the core's sockets carry it (SO_MARK)
  std::uint32_t table = 5644;     // the tunnel's routing table
  // The "not fwmark MARK lookup TABLE" rule; the main table's suppress_prefixlength 0 rule sits
  // one above it (priority - 1) so the main table's specific routes are consulted first.
  std::uint32_t rulePriority = 5644;
  bool includeAllNetworks = false;  // fail closed: an unreachable default stays in the table
  DnsMode dns = DnsMode::kAuto;
  std::string resolvConfPath = "/etc/resolv.conf";
  // Private folder (owned by this user, not writable or readable by others) for the leftover
  // record and the saved resolv.conf.
  std::string stateDir = "/var/lib/vpnextension/state";
  // Kept in the leftover record, not an option: net.ipv4.conf.all.src_valid_mark as it was
  // before the run set it (-1: unknown, nothing to put back).
  int srcValidMarkBefore = -1;
};

class RouteManager {
 public:
  explicit RouteManager(HostRoutingOptions options);
  RouteManager(const RouteManager&) = delete;
  RouteManager& operator=(const RouteManager&) = delete;
  ~RouteManager();  // leaves the host as it is: stopping is remove()'s job

  const HostRoutingOptions& options() const { return options_; }

  // Applies `settings`, replacing what an earlier apply set, without a moment in which unmarked
  // traffic leaves outside the tunnel (new routes are in place before stale ones go).
  util::Result<void> apply(const PacketTunnelNetworkSettings& settings);
  // Cleared settings: the tunnel's routes and DNS go; with includeAllNetworks the rules and the
  // unreachable default stay, so traffic fails closed rather than leaking.
  util::Result<void> clear();
  // The tunnel stops: every route, rule and DNS change is undone and the record removed.
  // Idempotent.
  util::Result<void> remove();

  // True while the tunnel's servers are swapped into resolv.conf (the file is then to be watched).
  bool resolvConfSwapped() const;
  // Called when resolv.conf changed while swapped: when another program (a DHCP client, a network
  // manager) wrote its own servers there, ours are put back, the saved original staying the one
  // from before the tunnel. Returns whether the file was put back.
  util::Result<bool> reassertResolvConf();

  // Proves with route lookups that a socket carrying the mark does not route into the TUN (and,
  // while routes are applied, that an unmarked one to `probe` does). The error says what was seen.
  util::Result<void> selfCheck(const std::string& probe = "1.1.1.1") const;

 private:
  HostRoutingOptions options_;
  struct State;
  std::unique_ptr<State> state_;
};

// The leftover record as written by apply: the options it names (the state folder is the
// caller's). Malformed text or values that could touch the host's own tables are refused.
util::Result<HostRoutingOptions> parseRoutingRecord(const std::string& text);
// The record's text for `options`.
std::string routingRecordText(const HostRoutingOptions& options);

// Undoes what a killed run left, from the record in `options.stateDir` (its values win over
// `options`); with no record, removes the rules and routes `options` names. Returns a short
// account of what was removed. Safe to run when nothing is left.
util::Result<std::string> cleanupLeftovers(const HostRoutingOptions& options);

}  // namespace platform
