// The vmess request header in its AEAD form (alterId 0) and the response header the server sends
// back. The request's instruction carries the body key and IV, the security, the options and the
// destination; it travels sealed under keys derived from the user's command key and a fresh auth
// id, so only a server that knows the user can read it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/destination.h"
#include "proto/vmess/crypto.h"

namespace proto::vmess {

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// The security as the instruction names it.
enum class SecurityByte : std::uint8_t { kAes128Gcm = 3, kChacha20Poly1305 = 4, kNone = 5 };

// Instruction options.
inline constexpr std::uint8_t kOptChunkStream = 0x01;
inline constexpr std::uint8_t kOptChunkMasking = 0x04;
inline constexpr std::uint8_t kOptGlobalPadding = 0x08;

struct Instruction {
  Key16 bodyIv{};
  Key16 bodyKey{};
  std::uint8_t responseAuth = 0;
  std::uint8_t options = 0;
  SecurityByte security = SecurityByte::kAes128Gcm;
  Command command = Command::kTcp;
  net::Destination dest;              // not sent for kMux
  std::vector<std::uint8_t> padding;  // up to 15 random bytes
};

// The instruction in clear: version 1, keys, options, padding length and security, the command,
// the destination, the padding and an FNV-1a checksum.
std::vector<std::uint8_t> encodeInstruction(const Instruction& in);

// The sealed request header: auth id, sealed length, connection nonce, sealed instruction.
std::vector<std::uint8_t> sealRequestHeader(const Key16& cmdKey,
                                            std::span<const std::uint8_t> plain,
                                            std::int64_t unixSeconds,
                                            std::span<const std::uint8_t, 4> authRand,
                                            std::span<const std::uint8_t, 8> nonce);

// The response body key and IV: the first 16 bytes of SHA-256 of the request's.
Key16 responseKey(const Key16& requestKey);

// Reads the sealed response header at the start of `in`, under the response key and IV. It must
// answer `responseAuth`; a command it carries (a dynamic port) is skipped. Returns the bytes it
// takes, or 0 while `in` holds only part of it. The errors name the step, never a key.
util::Result<std::size_t> openResponseHeader(std::span<const std::uint8_t> in, const Key16& respKey,
                                             const Key16& respIv, std::uint8_t responseAuth);

}  // namespace proto::vmess
