// Which DNS servers the bypass resolver asks: those of the physical network, never the tunnel's.
// While the tunnel runs, /etc/resolv.conf names the tunnel's servers (the host swapped it and kept
// the original in its state folder) or systemd-resolved sends every name to the tunnel's link, so
// the servers come from what the host saved, or from resolved's list of uplink servers less the
// tunnel link's own, and only with nothing saved from /etc/resolv.conf itself.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace net {

struct DnsServer {
  boost::asio::ip::address address;
  std::uint16_t port = 53;

  // "1.2.3.4", "1.2.3.4:5353", "2001:db8::1", "[2001:db8::1]:5353".
  std::string toString() const;
  bool operator==(const DnsServer& o) const = default;
};

// At most this many servers are taken from one source (resolv.conf readers stop at three; a few
// more cost nothing and keep a longer uplink list useful).
inline constexpr std::size_t kMaxDnsServers = 8;

// The "nameserver" entries of resolv.conf text, in order: plain IPv4 or IPv6 addresses (IPv6
// with a zone and anything that is not an address are skipped), duplicates dropped, at most
// kMaxDnsServers. Comments start with '#' or ';'.
std::vector<DnsServer> parseResolvConf(std::string_view text);

// A list as the user writes it: "ADDR[,ADDR...]", each ADDR as DnsServer::toString prints it.
// An empty entry or one that is not an address is refused with an error naming it.
util::Result<std::vector<DnsServer>> parseDnsServerList(std::string_view text);

// systemd-resolved's local stubs (127.0.0.53, 127.0.0.54): asking them while the tunnel owns
// resolved's routing would send the name into the tunnel.
bool isResolvedStub(const DnsServer& s);

struct DnsServerSources {
  // Set: these servers and nothing else.
  std::vector<DnsServer> explicitServers;
  // The host's private state folder, where it keeps the original resolv.conf while the tunnel's
  // is in place (a record named "resolv.conf.saved"). Empty: nothing was saved.
  std::string stateDir;
  std::string resolvConfPath = "/etc/resolv.conf";
  // systemd-resolved's list of every link's servers, and its per-link records.
  std::string resolvedUplinkPath = "/run/systemd/resolve/resolv.conf";
  std::string resolvedLinkDir = "/run/systemd/resolve/netif";
  // The tunnel's interface: the servers resolved holds for it are the tunnel's own.
  std::string tunnelInterface;
};

// Finds the servers from its sources and finds them again when a source file changes (a stat of
// each source per call; the files are read only when one differs). Thread-safe.
class DnsServerDiscovery {
 public:
  explicit DnsServerDiscovery(DnsServerSources sources);

  // The servers to ask now, never empty on success; the error says which source held none.
  util::Result<std::vector<DnsServer>> servers();

 private:
  struct Found {
    std::vector<DnsServer> servers;
    std::vector<std::string> extraFiles;  // read beyond the fixed sources (a link's target)
  };
  util::Result<Found> discover() const;
  // The state of every file the answer depends on; equal fingerprints, equal answers.
  std::string fingerprint(const std::vector<std::string>& extraFiles) const;

  const DnsServerSources sources_;
  std::mutex mu_;
  std::string lastFingerprint_;
  std::vector<std::string> lastExtraFiles_;
  std::optional<std::vector<DnsServer>> last_;
};

}  // namespace net
