// Websocket frames (RFC 6455, section 5): the header codec and the client's payload masking. Pure
// functions over bytes, so the session's reader and writer stay small and the rules testable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace proto::websocket {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

inline constexpr std::size_t kMaxFrameHeader = 14;
inline constexpr std::size_t kMaxControlPayload = 125;

struct FrameHeader {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  std::uint8_t key[4] = {0, 0, 0, 0};
  std::size_t size = 0;  // bytes of the header itself
};

enum class HeaderParse { kNeedMore, kOk, kBad };

// Reads the header at the start of `in`. kBad names the broken rule in `why`: reserved bits or
// opcodes, a control frame that is fragmented or longer than 125 bytes, a length not in its
// shortest form or with the top bit set.
HeaderParse parseFrameHeader(std::span<const std::uint8_t> in, FrameHeader& h, std::string& why);

// Writes a header for a frame of `length` payload bytes into `out` (kMaxFrameHeader bytes of
// room), masked with `key` when it is given; returns its size.
std::size_t writeFrameHeader(std::uint8_t* out, bool fin, std::uint8_t opcode, std::uint64_t length,
                             const std::uint8_t* key);

// dst[i] = src[i] ^ key[(offset + i) % 4], eight bytes at a time; dst may equal src.
void maskCopy(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, const std::uint8_t key[4],
              std::size_t offset = 0);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key (the opening handshake's proof, RFC 6455 4.2.2).
std::string acceptKey(std::string_view key);

}  // namespace proto::websocket
