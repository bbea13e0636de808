/*
 * Parses CIDR text into a network address, prefix and mask, working on host-order 32-bit values
 * and formatting them at the end. Bad input is logged and yields nothing.
 */
#include "host/subnet.h"

#include <arpa/inet.h>

#include "host/host_log.h"

namespace host {

namespace {

std::string dotted(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xff) + "." +
         std::to_string((v >> 8) & 0xff) + "." + std::to_string(v & 0xff);
}

std::uint32_t maskBits(std::uint16_t prefix) {
  // A 32-bit shift by 32 is undefined, so prefix 0 is its own case.
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

std::optional<Subnet> malformed() {
  logError("Malformed CIDR subnet");
  return std::nullopt;
}

}  // namespace

std::string Subnet::maskOf(std::uint16_t prefix) { return dotted(maskBits(prefix)); }

std::optional<Subnet> Subnet::parse(const std::string& cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string::npos || cidr.find('/', slash + 1) != std::string::npos) {
    return malformed();
  }
  std::string addr = cidr.substr(0, slash);
  std::string len = cidr.substr(slash + 1);
  if (!len.empty() && len[0] == '+') len.erase(0, 1);
  // The five-digit cap keeps stoul from overflowing; leading zeros pass, so "00024" means 24.
  if (len.empty() || len.size() > 5 || len.find_first_not_of("0123456789") != std::string::npos) {
    return malformed();
  }
  unsigned long prefix = std::stoul(len);
  if (prefix > 32) return malformed();
  in_addr a{};
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return malformed();
  auto p = static_cast<std::uint16_t>(prefix);
  std::uint32_t network = ntohl(a.s_addr) & maskBits(p);
  return Subnet{dotted(network), p, maskOf(p)};
}

}  // namespace host
