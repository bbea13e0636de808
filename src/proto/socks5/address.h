// The address form SOCKS5 uses (RFC 1928, section 5), shared with trojan, whose requests and UDP
// frames carry it too: a type byte (1 IPv4, 3 domain name, 4 IPv6), the address, and the port in
// network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/destination.h"
#include "util/result.h"

namespace proto::socks5 {

inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;
// The longest address: type, length, 255 bytes of name, port.
inline constexpr std::size_t kMaxAddressSize = 1 + 1 + 255 + 2;

// Appends `dest`'s address and port (net::Address keeps names to 1..255 bytes).
void appendAddress(const net::Destination& dest, std::vector<std::uint8_t>& out);

struct ParsedAddress {
  net::Address address;
  std::uint16_t port = 0;
  std::size_t size = 0;  // bytes the address took
};

// Reads the address at the start of `in`: nullopt while `in` is too short to hold all of it, an
// error for an unknown type or a name that is empty or not a host name. The texts name no
// protocol; callers put theirs in front.
util::Result<std::optional<ParsedAddress>> parseAddress(std::span<const std::uint8_t> in);

// Bytes the address at the start of `in` takes, judged from its first two bytes (nullopt with
// fewer); an error for an unknown type.
util::Result<std::optional<std::size_t>> addressSize(std::span<const std::uint8_t> in);

}  // namespace proto::socks5
