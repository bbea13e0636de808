// The destination form that vless, vmess and Mux.Cool share: the port in network order first, then
// a type byte (1 IPv4, 2 domain name, 3 IPv6) and the address (a domain name behind its length
// byte).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/destination.h"
#include "util/result.h"

namespace proto::vless {

void appendPortAddress(const net::Destination& dest, std::vector<std::uint8_t>& out);

struct ParsedPortAddress {
  net::Destination dest;
  std::size_t size = 0;  // bytes taken from the input
};

// Reads a port and address at the start of `in` as a destination of `network`; fails on an unknown
// type, a truncated address or a domain name that is no name.
util::Result<ParsedPortAddress> parsePortAddress(std::span<const std::uint8_t> in,
                                                 net::Network network);

}  // namespace proto::vless
