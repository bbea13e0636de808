// The host's DNS for the tunnel: a guarded swap of a resolv.conf file whose original is kept in
// the private state folder until it is put back, or per-link servers through systemd-resolved's
// `resolvectl` (run without a shell, with a fixed argument vector).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace platform::dns {

// The name of the saved original inside the state folder.
inline constexpr const char* kSavedResolvConfName = "resolv.conf.saved";
// The first line of the file the tunnel writes; it marks the file as ours.
inline constexpr const char* kResolvConfMarker =
    "# Written by the VPN tunnel while it runs; the original file comes back when it stops.";

// A name server must be a plain IPv4 or IPv6 address (nothing that could add a line).
util::Result<void> checkServers(const std::vector<std::string>& servers);
// A search or routing domain for resolvectl: letters, digits, '-', '.', '_', an optional leading
// '~', at most 253 characters.
bool validDomain(const std::string& domain);
// An interface name the kernel could hold: 1 to 15 of [A-Za-z0-9_.-], not starting with '-'.
bool validInterfaceName(const std::string& ifname);

// The file text: the marker line, then one "nameserver X" line per server.
std::string resolvConfText(const std::vector<std::string>& servers);

// Saves the original of `path` into `stateDir` unless a saved original is already there (left by
// a killed run: that one is the real original) or the file there is our own; then replaces the
// file atomically (in place when it is a mount point that cannot be renamed over).
util::Result<void> swapResolvConf(const std::string& path, const std::string& stateDir,
                                  const std::vector<std::string>& servers);
// Writes the tunnel's servers into `path` again and saves nothing: what another program wrote
// there during the tunnel is never taken for the original.
util::Result<void> rewriteResolvConf(const std::string& path,
                                     const std::vector<std::string>& servers);
// Puts the saved original back (content and mode, or the symbolic link, or no file) and drops
// the saved copy, or with `keepSaved` keeps it: settings cleared in the middle of a session put
// the original back for a while, and a later swap must not save what another program writes
// meanwhile as the original. Returns the path put back (it comes from the saved copy), empty
// when nothing was saved.
util::Result<std::string> restoreResolvConf(const std::string& stateDir, bool keepSaved = false);

// True when `path` is a regular file that starts with our marker line.
bool holdsTunnelServers(const std::string& path);

// True when systemd-resolved answers on this host and `resolvectl` can be found.
bool resolvedAvailable();
// systemd-resolved's stub listener, and where its resolv.conf files live.
inline constexpr const char* kResolvedStubAddress = "127.0.0.53";
// True when resolv.conf text sends every query to resolved's stub: at least one "nameserver"
// line and each of them 127.0.0.53. Only then do resolved's per-link servers decide where the
// applications' queries go; a file that names other servers too (resolved's own list of uplink
// servers in /run/systemd/resolve/resolv.conf, a file a network manager wrote) lets them past.
bool pointsAtResolvedStub(std::string_view resolvConfText);
// The same for the file at `path` (a link is followed: the stub's file is one).
bool resolvConfPointsAtResolvedStub(const std::string& path);
// "resolvectl dns IF S..." and "resolvectl domain IF D..." ("~." when `domains` is empty).
util::Result<void> resolvedApply(const std::string& ifname, const std::vector<std::string>& servers,
                                 const std::vector<std::string>& domains);
// "resolvectl revert IF".
util::Result<void> resolvedRevert(const std::string& ifname);

}  // namespace platform::dns
