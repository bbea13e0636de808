#include "proto/shadowsocks/address.h"

#include <boost/asio/ip/address.hpp>

namespace proto::shadowsocks {

namespace {

constexpr std::uint8_t kIPv4 = 1;
constexpr std::uint8_t kDomain = 3;
constexpr std::uint8_t kIPv6 = 4;

void appendPort(std::uint16_t port, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
}

void appendIp(const boost::asio::ip::address& ip, std::vector<std::uint8_t>& out) {
  if (ip.is_v4()) {
    out.push_back(kIPv4);
    auto b = ip.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kIPv6);
    auto b = ip.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
}

}  // namespace

util::Result<void> appendAddress(std::string_view hostPort, std::vector<std::uint8_t>& out) {
  auto hp = net::splitHostPort(hostPort);
  if (!hp) return util::fail(hp.error());
  const auto& [host, port] = *hp;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    appendIp(ip, out);
  } else {
    if (host.empty()) return util::fail("shadowsocks: empty host name");
    if (host.size() > 255) return util::fail("shadowsocks: host name longer than 255 bytes");
    out.push_back(kDomain);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  appendPort(port, out);
  return {};
}

void appendAddress(const net::Destination& dest, std::vector<std::uint8_t>& out) {
  if (dest.isIp()) {
    appendIp(dest.address.ipAddress(), out);
  } else {
    // Address keeps names to 1..255 bytes.
    const auto& name = dest.address.domainName();
    out.push_back(kDomain);
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  appendPort(dest.port, out);
}

util::Result<ParsedAddress> parseAddress(std::span<const std::uint8_t> in) {
  auto truncated = [] { return util::fail("shadowsocks: truncated address"); };
  if (in.empty()) return truncated();
  ParsedAddress out;
  std::size_t at = 1;
  switch (in[0]) {
    case kIPv4: {
      if (in.size() < at + 4 + 2) return truncated();
      boost::asio::ip::address_v4::bytes_type b;
      std::copy_n(in.begin() + at, 4, b.begin());
      out.host = boost::asio::ip::address_v4(b).to_string();
      at += 4;
      break;
    }
    case kIPv6: {
      if (in.size() < at + 16 + 2) return truncated();
      boost::asio::ip::address_v6::bytes_type b;
      std::copy_n(in.begin() + at, 16, b.begin());
      out.host = boost::asio::ip::address_v6(b).to_string();
      at += 16;
      break;
    }
    case kDomain: {
      if (in.size() < at + 1) return truncated();
      std::size_t len = in[at++];
      if (len == 0) return util::fail("shadowsocks: empty domain name in address");
      if (in.size() < at + len + 2) return truncated();
      out.host.assign(in.begin() + at, in.begin() + at + len);
      out.isDomain = true;
      at += len;
      break;
    }
    default:
      return util::fail("shadowsocks: unknown address type " + std::to_string(in[0]));
  }
  out.port = static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
  out.size = at + 2;
  return out;
}

}  // namespace proto::shadowsocks
