// SOCKS5 messages (RFC 1928, username/password from RFC 1929) as bytes, and the parsers for what a
// server sends back. Every length and address read from a server is checked before use; nothing
// here does I/O, so the parsers are fuzzed directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/destination.h"
#include "util/result.h"

namespace proto::socks5 {

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kMethodNone = 0x00;
inline constexpr std::uint8_t kMethodPassword = 0x02;
inline constexpr std::uint8_t kMethodNoneAcceptable = 0xff;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;

// The fixed part of a reply before its address: version, reply code, reserved, address type, and
// the first byte of the address (a domain's length), which settles the reply's size.
inline constexpr std::size_t kReplyHead = 5;

// The greeting: version and the methods offered.
std::vector<std::uint8_t> greeting(bool withPassword);
// The server's method choice (2 bytes). Fails on a wrong version, on "no acceptable methods" and
// on a method that was not offered.
util::Result<std::uint8_t> parseMethodChoice(std::span<const std::uint8_t> reply,
                                             bool withPassword);

// RFC 1929's request. Username and password must each have 1 to 255 bytes (checked by the
// caller's options).
std::vector<std::uint8_t> passwordRequest(std::string_view username, std::string_view password);
// The status reply (2 bytes): success or a rejection; neither text carries the credentials.
util::Result<void> parsePasswordStatus(std::span<const std::uint8_t> reply);

std::vector<std::uint8_t> request(std::uint8_t command, const net::Destination& dest);

struct Reply {
  std::uint8_t code = 0;
  net::Destination bound;  // BND.ADDR and BND.PORT
};
// The reply's whole size from its first kReplyHead bytes; fails on a wrong version, a reserved
// byte that is not zero or an unknown address type.
util::Result<std::size_t> replySize(std::span<const std::uint8_t> head);
// One whole reply (exactly replySize bytes). A reply code other than success is not a failure
// here: the caller names the step it answers.
util::Result<Reply> parseReply(std::span<const std::uint8_t> reply);
// What a reply code means, for the error of a step that failed ("connection refused").
std::string_view replyText(std::uint8_t code);

// A UDP datagram to or from the relay: two reserved zero bytes, the fragment number, the address,
// the data.
void appendDatagramHeader(const net::Destination& dest, std::vector<std::uint8_t>& out);
struct DatagramHeader {
  net::Destination from;  // network udp
  std::size_t size = 0;   // bytes before the data
};
// Fails on a short or malformed header and on fragments, which this client does not reassemble.
util::Result<DatagramHeader> parseDatagramHeader(std::span<const std::uint8_t> datagram);

}  // namespace proto::socks5
