// WireGuard's four messages: their type values, sizes and field offsets, and the little-endian
// helpers they are read and written with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engines/awg/crypto.h"

namespace engines::awg {

enum class awgMsgType : std::uint32_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAEADTag;

// Initiation: type(4) sender(4) ephemeral(32) static(32+16) timestamp(12+16) mac1(16) mac2(16).
inline constexpr std::size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40,
                             kInitTimestamp = 88;
// Response: type(4) sender(4) receiver(4) ephemeral(32) empty(0+16) mac1(16) mac2(16).
inline constexpr std::size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12,
                             kRespEmpty = 44;
// Cookie reply: type(4) receiver(4) nonce(24) cookie(16+16).
inline constexpr std::size_t kCookieReceiver = 4, kCookieNonce = 8, kCookieSealed = 32;
// Transport: type(4) receiver(4) counter(8) packet(n+16).
inline constexpr std::size_t kTransportReceiver = 4, kTransportCounter = 8;

inline std::uint32_t awgLoad32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void awgStore32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t awgLoad64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
inline void awgStore64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// TAI64N of a wall time in nanoseconds since the Unix epoch (12 bytes, big-endian).
std::array<std::uint8_t, 12> awgTai64n(std::int64_t wallNs);

}  // namespace engines::awg
