#include "proto/vless/address.h"

#include <string_view>

namespace proto::vless {

void appendPortAddress(const net::Destination& dest, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(dest.port >> 8));
  out.push_back(static_cast<std::uint8_t>(dest.port & 0xff));
  const net::Address& a = dest.address;
  if (a.isDomain()) {
    // Address::domain() caps names at 255 bytes, so the length fits its byte.
    const std::string& name = a.domainName();
    out.push_back(2);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  } else if (a.ipAddress().is_v4()) {
    out.push_back(1);
    auto b = a.ipAddress().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    auto b = a.ipAddress().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

util::Result<ParsedPortAddress> parsePortAddress(std::span<const std::uint8_t> in,
                                                 net::Network network) {
  if (in.size() < 3) return util::fail("address truncated");
  std::uint16_t port = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
  std::uint8_t type = in[2];
  auto rest = in.subspan(3);
  ParsedPortAddress out;
  switch (type) {
    case 1: {
      if (rest.size() < 4) return util::fail("address truncated");
      boost::asio::ip::address_v4::bytes_type b;
      std::copy(rest.begin(), rest.begin() + 4, b.begin());
      out.dest = net::Destination(net::Address::ip(boost::asio::ip::address_v4(b)), port, network);
      out.size = 3 + 4;
      return out;
    }
    case 3: {
      if (rest.size() < 16) return util::fail("address truncated");
      boost::asio::ip::address_v6::bytes_type b;
      std::copy(rest.begin(), rest.begin() + 16, b.begin());
      boost::asio::ip::address_v6 v6(b);
      boost::asio::ip::address ip = v6;
      if (v6.is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
      out.dest = net::Destination(net::Address::ip(ip), port, network);
      out.size = 3 + 16;
      return out;
    }
    case 2: {
      if (rest.empty() || rest.size() < 1u + rest[0]) return util::fail("address truncated");
      std::string_view name(reinterpret_cast<const char*>(rest.data() + 1), rest[0]);
      auto a = net::Address::domain(name);
      if (!a) return util::fail("bad domain name in address");
      out.dest = net::Destination(std::move(*a), port, network);
      out.size = 3 + 1 + rest[0];
      return out;
    }
    default:
      return util::fail("unknown address type " + std::to_string(type));
  }
}

}  // namespace proto::vless
