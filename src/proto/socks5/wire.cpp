#include "proto/socks5/wire.h"

#include "proto/socks5/address.h"

namespace proto::socks5 {

std::vector<std::uint8_t> greeting(bool withPassword) {
  // With credentials a server that needs none may still choose "none".
  if (withPassword) return {kVersion, 2, kMethodNone, kMethodPassword};
  return {kVersion, 1, kMethodNone};
}

util::Result<std::uint8_t> parseMethodChoice(std::span<const std::uint8_t> reply,
                                             bool withPassword) {
  if (reply.size() != 2) return util::fail("short method reply");
  if (reply[0] != kVersion) {
    return util::fail("server speaks version " + std::to_string(reply[0]) + ", not 5");
  }
  if (reply[1] == kMethodNoneAcceptable) {
    return util::fail(withPassword ? "server accepts neither no authentication nor a password"
                                   : "server requires authentication");
  }
  if (reply[1] == kMethodNone || (withPassword && reply[1] == kMethodPassword)) return reply[1];
  return util::fail("server chose method " + std::to_string(reply[1]) + ", which was not offered");
}

std::vector<std::uint8_t> passwordRequest(std::string_view username, std::string_view password) {
  std::vector<std::uint8_t> out;
  out.reserve(3 + username.size() + password.size());
  out.push_back(1);  // the subnegotiation's own version
  out.push_back(static_cast<std::uint8_t>(username.size()));
  out.insert(out.end(), username.begin(), username.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return out;
}

util::Result<void> parsePasswordStatus(std::span<const std::uint8_t> reply) {
  if (reply.size() != 2) return util::fail("short authentication reply");
  // Some servers answer the subnegotiation with the SOCKS version; only the status counts.
  if (reply[0] != 1 && reply[0] != kVersion) {
    return util::fail("authentication reply of unknown version " + std::to_string(reply[0]));
  }
  if (reply[1] != 0) return util::fail("username or password rejected");
  return {};
}

std::vector<std::uint8_t> request(std::uint8_t command, const net::Destination& dest) {
  std::vector<std::uint8_t> out{kVersion, command, 0};
  appendAddress(dest, out);
  return out;
}

util::Result<std::size_t> replySize(std::span<const std::uint8_t> head) {
  if (head.size() < kReplyHead) return util::fail("short reply");
  if (head[0] != kVersion) {
    return util::fail("reply of version " + std::to_string(head[0]) + ", not 5");
  }
  if (head[2] != 0) return util::fail("reply with a reserved byte that is not zero");
  auto size = addressSize(head.subspan(3));
  if (!size) return util::fail(util::Error::wrap("reply", size.error()));
  return 3 + **size;
}

util::Result<Reply> parseReply(std::span<const std::uint8_t> reply) {
  auto size = replySize(reply);
  if (!size) return util::fail(size.error());
  if (reply.size() != *size) return util::fail("reply of the wrong size");
  auto addr = parseAddress(reply.subspan(3));
  if (!addr) return util::fail(util::Error::wrap("reply", addr.error()));
  if (!*addr) return util::fail("short reply");
  return Reply{reply[1], net::Destination((*addr)->address, (*addr)->port, net::Network::kTcp)};
}

std::string_view replyText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general server failure";
    case 2:
      return "not allowed by the server's rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown reply code";
  }
}

void appendDatagramHeader(const net::Destination& dest, std::vector<std::uint8_t>& out) {
  out.insert(out.end(), {0, 0, 0});
  appendAddress(dest, out);
}

util::Result<DatagramHeader> parseDatagramHeader(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return util::fail("short datagram");
  if (datagram[0] != 0 || datagram[1] != 0) {
    return util::fail("datagram with reserved bytes that are not zero");
  }
  if (datagram[2] != 0) return util::fail("fragmented datagram");
  auto addr = parseAddress(datagram.subspan(3));
  if (!addr) return util::fail(util::Error::wrap("datagram", addr.error()));
  if (!*addr) return util::fail("datagram shorter than its address");
  return DatagramHeader{net::Destination((*addr)->address, (*addr)->port, net::Network::kUdp),
                        3 + (*addr)->size};
}

}  // namespace proto::socks5
