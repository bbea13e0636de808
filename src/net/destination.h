// Typed destinations: where a stream or datagram goes, as an IP or a domain name the far side
// resolves. Proxy protocols carry domain destinations as they are, so the application's name
// reaches the server instead of an address our side guessed; the engine's router matches on them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace net {

enum class Network : std::uint8_t { kTcp, kUdp };
std::string_view networkName(Network n);  // "tcp" or "udp"

class Address {
 public:
  // The unspecified IPv4 address.
  Address() = default;
  static Address ip(boost::asio::ip::address a) { return Address(Storage(std::move(a))); }
  // A host name of 1 to 255 bytes without NUL, spaces, control characters, '/' or ':'.
  static util::Result<Address> domain(std::string_view name);
  // An IP literal (IPv6 without brackets, an IPv4-mapped IPv6 address becomes IPv4) or else a
  // domain name as `domain` accepts it.
  static util::Result<Address> parse(std::string_view host);

  bool isIp() const { return std::holds_alternative<boost::asio::ip::address>(v_); }
  bool isDomain() const { return !isIp(); }
  // Only when isIp() / isDomain().
  const boost::asio::ip::address& ipAddress() const {
    return std::get<boost::asio::ip::address>(v_);
  }
  const std::string& domainName() const { return std::get<std::string>(v_); }

  // The IP text or the name.
  std::string toString() const;
  bool operator==(const Address& o) const = default;

 private:
  using Storage = std::variant<boost::asio::ip::address, std::string>;
  explicit Address(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

struct Destination {
  Address address;
  std::uint16_t port = 0;
  Network network = Network::kTcp;

  Destination() = default;
  Destination(Address a, std::uint16_t p, Network n) : address(std::move(a)), port(p), network(n) {}
  // An IP endpoint is a destination of its own network.
  Destination(const boost::asio::ip::tcp::endpoint& ep)  // NOLINT(google-explicit-constructor)
      : Destination(tcp(ep)) {}
  Destination(const boost::asio::ip::udp::endpoint& ep)  // NOLINT(google-explicit-constructor)
      : Destination(udp(ep)) {}

  // "host:port" ("[v6]:port" for IPv6) into a destination of `network`.
  static util::Result<Destination> parse(std::string_view hostPort, Network network);
  static Destination tcp(const boost::asio::ip::tcp::endpoint& ep);
  static Destination udp(const boost::asio::ip::udp::endpoint& ep);

  bool isIp() const { return address.isIp(); }
  // Only for IP destinations.
  boost::asio::ip::tcp::endpoint tcpEndpoint() const { return {address.ipAddress(), port}; }
  boost::asio::ip::udp::endpoint udpEndpoint() const { return {address.ipAddress(), port}; }

  // "host:port" with brackets around IPv6 hosts.
  std::string hostPort() const;
  bool operator==(const Destination& o) const = default;
};

}  // namespace net
