// Trojan's bytes: the request that opens every connection (the hex SHA-224 of the password, CRLF,
// a command, a SOCKS5-form address, CRLF) and the frames that carry UDP datagrams inside the
// stream (address, length, CRLF, payload). Nothing here does I/O, so the frame parser is fuzzed
// directly.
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

namespace proto::trojan {

inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
// The largest payload one UDP frame can carry (its length field has 16 bits).
inline constexpr std::size_t kMaxUdpPayload = 65535;

// The 56 lower-case hex digits of SHA-224(password): what the server checks.
std::string passwordKey(std::string_view password);

// Appends the request for `command` to `dest`, authenticated by `key` (from passwordKey).
void appendRequest(std::string_view key, std::uint8_t command, const net::Destination& dest,
                   std::vector<std::uint8_t>& out);

// Appends one UDP frame; the payload must not pass kMaxUdpPayload.
void appendUdpFrame(const net::Destination& dest, std::span<const std::uint8_t> payload,
                    std::vector<std::uint8_t>& out);

struct UdpFrame {
  net::Destination from;  // network udp
  std::size_t payloadOffset = 0;
  std::size_t payloadSize = 0;
  std::size_t size = 0;  // the whole frame
};
// Reads the frame at the start of `in`: nullopt while more bytes are needed, an error for a
// malformed address or a missing CRLF (the stream cannot be followed any further).
util::Result<std::optional<UdpFrame>> parseUdpFrame(std::span<const std::uint8_t> in);

}  // namespace proto::trojan
