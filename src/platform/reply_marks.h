// The replies to the core's marked sockets under a strict reverse-path filter. The kernel checks
// an arriving packet's source by looking up the way back with the packet's own mark, and an
// arriving reply carries none, so the lookup meets "not fwmark MARK lookup TABLE" and lands in
// the tunnel's table: with rp_filter=1 the proxy's replies are dropped. Two things mend it while
// the tunnel runs: conntrack keeps the mark of each connection the core opens and puts it back on
// that connection's replies (an nftables table of our own), and net.ipv4.conf.all.src_valid_mark
// makes the check use it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace platform::replymarks {

inline constexpr const char* kSrcValidMarkPath = "/proc/sys/net/ipv4/conf/all/src_valid_mark";

// The value now (0 or 1) of the calling thread's namespace.
util::Result<int> readSrcValidMark();
util::Result<void> writeSrcValidMark(int value);

// True when a packet arriving on some interface other than `tunIfname` and loopback meets a
// strict check (rp_filter 1 for "all" or for that interface: the kernel takes the larger).
bool strictReversePathFilter(const std::string& tunIfname);

// "vpnextension_TABLE": one per routing table, so two tunnels on other tables keep theirs.
std::string tableName(std::uint32_t routingTable);
// The nft commands that (re)make the table in one transaction.
std::string installScript(std::uint32_t routingTable, std::uint32_t mark);
// The nft commands that remove it, also when it is not there.
std::string removeScript(std::uint32_t routingTable);

// Run `nft` with those commands.
util::Result<void> install(std::uint32_t routingTable, std::uint32_t mark);
util::Result<void> remove(std::uint32_t routingTable);

}  // namespace platform::replymarks
