/*
 * Turns host text, "host:port" text and socket endpoints into typed destinations, and prints them
 * back. Parsing a destination splits off the port first, then tries the host as an IP literal and
 * falls back to the name check, so no lookup happens here.
 */
#include "net/destination.h"

#include "net/stream.h"

namespace net {

std::string_view networkName(Network n) {
  return n == Network::kUdp ? "udp" : "tcp";
}

util::Result<Address> Address::domain(std::string_view name) {
  if (name.empty()) return util::fail("address: empty host name");
  if (name.size() > 255) return util::fail("address: host name longer than 255 bytes");
  for (unsigned char c : name) {
    // Bytes from 0x80 up pass, because c is unsigned. Refusing ':' also keeps a mistyped IPv6
    // literal from being accepted as a name when parse falls back to this check.
    if (c <= 0x20 || c == 0x7f || c == '/' || c == ':') {
      return util::fail("address: host name has a character that is not allowed");
    }
  }
  return Address(Storage(std::string(name)));
}

util::Result<Address> Address::parse(std::string_view host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) {
      a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    }
    return ip(a);
  }
  return domain(host);
}

std::string Address::toString() const {
  if (isIp()) return ipAddress().to_string();
  return domainName();
}

util::Result<Destination> Destination::parse(std::string_view hostPort, Network network) {
  auto hp = splitHostPort(hostPort);
  if (!hp) return util::fail(hp.error());
  auto a = Address::parse(hp->first);
  if (!a) return util::fail(util::Error::wrap("address " + std::string(hostPort), a.error()));
  return Destination{std::move(*a), hp->second, network};
}

Destination Destination::tcp(const boost::asio::ip::tcp::endpoint& ep) {
  return Destination(Address::ip(ep.address()), ep.port(), Network::kTcp);
}

Destination Destination::udp(const boost::asio::ip::udp::endpoint& ep) {
  return Destination(Address::ip(ep.address()), ep.port(), Network::kUdp);
}

std::string Destination::hostPort() const {
  return joinHostPort(address.toString(), port);
}

}  // namespace net
