// IPv6 never enters the stack: the tunnel carries IPv4 only, and an application that tries IPv6
// must learn it at once (a TCP reset or an ICMPv6 error) so it falls back to IPv4 without waiting
// for a time-out.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tun2socks {

struct IPv6Refusal {
  // The packet to write back to the interface; empty when the packet is only dropped.
  std::vector<std::uint8_t> reply;
  std::string reason;
};

inline constexpr std::string_view kIPv6DroppedMulticast = "dropped (multicast or unspecified address)";

// Decides what to answer to one IPv6 packet (version nibble 6).
IPv6Refusal fkIPv6Refusal(std::span<const std::uint8_t> packet);
// A RST (or RST+ACK) for the TCP segment at `tcpOffset` of `packet`.
std::vector<std::uint8_t> fkIPv6TCPReset(std::span<const std::uint8_t> packet,
                                         std::size_t tcpOffset);
// Destination unreachable with `code`, quoting as much of `packet` as fits in 1280 bytes.
std::vector<std::uint8_t> fkIPv6Unreachable(std::span<const std::uint8_t> packet,
                                            std::uint8_t code);
// The upper-layer checksum over the IPv6 pseudo-header.
std::uint16_t fkV6Checksum(std::span<const std::uint8_t, 16> src,
                           std::span<const std::uint8_t, 16> dst, std::uint8_t nextHeader,
                           std::span<const std::uint8_t> upper);

}  // namespace tun2socks
