#include "proto/trojan/frame.h"

#include <openssl/evp.h>

#include "proto/socks5/address.h"

namespace proto::trojan {

std::string passwordKey(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

void appendRequest(std::string_view key, std::uint8_t command, const net::Destination& dest,
                   std::vector<std::uint8_t>& out) {
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), {'\r', '\n', command});
  socks5::appendAddress(dest, out);
  out.insert(out.end(), {'\r', '\n'});
}

void appendUdpFrame(const net::Destination& dest, std::span<const std::uint8_t> payload,
                    std::vector<std::uint8_t>& out) {
  socks5::appendAddress(dest, out);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  out.insert(out.end(), {'\r', '\n'});
  out.insert(out.end(), payload.begin(), payload.end());
}

util::Result<std::optional<UdpFrame>> parseUdpFrame(std::span<const std::uint8_t> in) {
  auto addr = socks5::parseAddress(in);
  if (!addr) return util::fail(util::Error::wrap("udp frame", addr.error()));
  if (!*addr) return std::optional<UdpFrame>();
  std::size_t at = (*addr)->size;
  if (in.size() < at + 4) return std::optional<UdpFrame>();
  std::size_t length = (std::size_t{in[at]} << 8) | in[at + 1];
  if (in[at + 2] != '\r' || in[at + 3] != '\n') {
    return util::fail("udp frame without CRLF after its length");
  }
  UdpFrame frame;
  frame.from = net::Destination((*addr)->address, (*addr)->port, net::Network::kUdp);
  frame.payloadOffset = at + 4;
  frame.payloadSize = length;
  frame.size = frame.payloadOffset + length;
  if (in.size() < frame.size) return std::optional<UdpFrame>();
  return std::optional<UdpFrame>(std::move(frame));
}

}  // namespace proto::trojan
