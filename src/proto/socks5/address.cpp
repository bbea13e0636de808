#include "proto/socks5/address.h"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace proto::socks5 {

void appendAddress(const net::Destination& dest, std::vector<std::uint8_t>& out) {
  if (dest.isIp()) {
    const auto& ip = dest.address.ipAddress();
    if (ip.is_v4()) {
      out.push_back(kAtypIpv4);
      auto b = ip.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kAtypIpv6);
      auto b = ip.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    const auto& name = dest.address.domainName();
    out.push_back(kAtypDomain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  out.push_back(static_cast<std::uint8_t>(dest.port >> 8));
  out.push_back(static_cast<std::uint8_t>(dest.port & 0xff));
}

util::Result<std::optional<std::size_t>> addressSize(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::optional<std::size_t>();
  switch (in[0]) {
    case kAtypIpv4:
      return std::optional<std::size_t>(1 + 4 + 2);
    case kAtypIpv6:
      return std::optional<std::size_t>(1 + 16 + 2);
    case kAtypDomain:
      if (in.size() < 2) return std::optional<std::size_t>();
      if (in[1] == 0) return util::fail("empty domain name in address");
      return std::optional<std::size_t>(1 + 1 + std::size_t{in[1]} + 2);
    default:
      return util::fail("unknown address type " + std::to_string(in[0]));
  }
}

util::Result<std::optional<ParsedAddress>> parseAddress(std::span<const std::uint8_t> in) {
  auto size = addressSize(in);
  if (!size) return util::fail(size.error());
  if (!*size || in.size() < **size) return std::optional<ParsedAddress>();
  ParsedAddress out;
  out.size = **size;
  auto body = in.subspan(1, out.size - 3);
  switch (in[0]) {
    case kAtypIpv4: {
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(body.begin(), body.end(), b.begin());
      out.address = net::Address::ip(boost::asio::ip::address_v4(b));
      break;
    }
    case kAtypIpv6: {
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(body.begin(), body.end(), b.begin());
      boost::asio::ip::address_v6 v6(b);
      // Our destinations hold IPv4 as IPv4, however the server wrote it.
      if (v6.is_v4_mapped()) {
        out.address =
            net::Address::ip(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
      } else {
        out.address = net::Address::ip(v6);
      }
      break;
    }
    default: {
      std::string_view name(reinterpret_cast<const char*>(body.data()) + 1, body.size() - 1);
      auto a = net::Address::domain(name);
      if (!a) return util::fail("domain name in address is not a host name");
      out.address = std::move(*a);
      break;
    }
  }
  const std::uint8_t* port = in.data() + out.size - 2;
  out.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  return std::optional<ParsedAddress>(std::move(out));
}

}  // namespace proto::socks5
