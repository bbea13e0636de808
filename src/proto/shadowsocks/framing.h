// The Shadowsocks AEAD wire formats, free of I/O so they can be tested and fuzzed on their own.
//
// A stream direction is [salt][chunk][chunk]...; a chunk is the sealed 2-byte big-endian payload
// length (at most 0x3FFF) and then the sealed payload, each with its own tag and nonce. A datagram
// is [salt][sealed payload] under nonce zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/salt.h"
#include "util/result.h"

namespace proto::shadowsocks {

inline constexpr std::size_t kMaxPayloadSize = 0x3FFF;

// Seals one direction of a stream.
class ChunkEncoder {
 public:
  static util::Result<ChunkEncoder> make(const Key& key, std::vector<std::uint8_t> salt);
  // Appends to `out` the salt (before the first chunk) and the chunks carrying `plain`. Empty
  // input makes no chunk, only the salt when it has not gone out yet.
  util::Result<void> encode(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);

 private:
  ChunkEncoder(Aead aead, std::vector<std::uint8_t> salt)
      : aead_(std::move(aead)), salt_(std::move(salt)) {}
  Aead aead_;
  std::vector<std::uint8_t> salt_;
  bool saltSent_ = false;
};

// Opens one direction of a stream from ciphertext that arrives in pieces of any size. Every length
// is checked before anything is buffered for it, so the buffer never holds more than one chunk.
// After the first error every call fails with it: a stream that lost sync cannot recover.
class ChunkDecoder {
 public:
  // `forbiddenSalt`: the salt of our own sending direction. A reply that starts with it is our own
  // stream reflected back at us, which would otherwise decrypt under the shared key.
  explicit ChunkDecoder(std::shared_ptr<const Key> key,
                        std::vector<std::uint8_t> forbiddenSalt = {});

  // Takes ciphertext; the payload it completes becomes available to take().
  util::Result<void> feed(std::span<const std::uint8_t> in);
  // Moves up to out.size() bytes of decrypted payload into `out`.
  std::size_t take(std::span<std::uint8_t> out);
  std::size_t available() const { return plain_.size() - plainAt_; }
  // Whether the input so far stopped inside a salt or a chunk (end of stream there is truncation).
  bool midMessage() const { return !pending_.empty() || state_ == State::kPayload; }

 private:
  enum class State { kSalt, kLength, kPayload };
  util::Result<void> step(std::span<const std::uint8_t> unit);
  std::size_t need() const;

  std::shared_ptr<const Key> key_;
  std::vector<std::uint8_t> forbiddenSalt_;
  std::optional<Aead> aead_;
  State state_ = State::kSalt;
  std::size_t payloadSize_ = 0;
  std::vector<std::uint8_t> pending_;  // an incomplete salt, length block or payload block
  std::vector<std::uint8_t> plain_;
  std::size_t plainAt_ = 0;
  std::optional<util::Error> failed_;
};

// One datagram: salt from `salts`, then `plain` sealed under the subkey of that salt.
util::Result<std::vector<std::uint8_t>> sealPacket(const Key& key, const SaltGenerator& salts,
                                                   std::span<const std::uint8_t> plain);
// Opens a datagram into `out` (resized to the payload). Fails on a short or forged datagram.
util::Result<void> openPacket(const Key& key, std::span<const std::uint8_t> packet,
                              std::vector<std::uint8_t>& out);

}  // namespace proto::shadowsocks
