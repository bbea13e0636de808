// Subnet: an IPv4 CIDR value for the routes of the tunnel's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

struct Subnet {
  std::string address;  // the network address, dotted quad
  std::uint16_t prefix = 0;
  std::string mask;  // dotted quad

  // "a.b.c.d/n". Nothing (and "Malformed CIDR subnet" in the log) for anything else: the address
  // must be a valid IPv4 address and the prefix a decimal 0..32; host bits are cleared.
  static std::optional<Subnet> parse(const std::string& cidr);
  static std::string maskOf(std::uint16_t prefix);
};

}  // namespace host
