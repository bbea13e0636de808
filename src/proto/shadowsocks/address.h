// The target address that leads every Shadowsocks stream and datagram, in the SOCKS5 form: a type
// byte (1 IPv4, 3 domain name, 4 IPv6), the address, and the port in network order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/packet.h"
#include "util/result.h"

namespace proto::shadowsocks {

// Appends the address of "host:port" ("[v6]:port" for IPv6). Literal IPs take their binary form;
// anything else is a domain name of 1 to 255 bytes.
util::Result<void> appendAddress(std::string_view hostPort, std::vector<std::uint8_t>& out);
void appendAddress(const net::Destination& dest, std::vector<std::uint8_t>& out);

struct ParsedAddress {
  std::string host;  // IP text or domain name
  std::uint16_t port = 0;
  bool isDomain = false;
  std::size_t size = 0;  // bytes the address took in the input
};

// Reads the address at the start of `in`; fails on an unknown type or a truncated address.
util::Result<ParsedAddress> parseAddress(std::span<const std::uint8_t> in);

}  // namespace proto::shadowsocks
