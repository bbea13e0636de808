// The vmess body: a sequence of chunks, each [2-byte length][sealed payload][padding]. The length
// is masked with the SHAKE128 stream of the body IV and padding lengths are drawn from the same
// stream, so the two ends stay in step chunk by chunk; an empty payload ends the direction. The
// security "none" sends payloads in clear behind masked lengths, and "zero" sends no chunks at all.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "proto/vmess/crypto.h"
#include "proto/vmess/header.h"

namespace proto::vmess {

enum class Security { kAes128Gcm, kChacha20Poly1305, kNone, kZero };

// How a security frames the body, and how the instruction announces it.
struct BodyFormat {
  bool chunked = true;
  bool masking = true;
  bool padding = true;
  SecurityByte securityByte = SecurityByte::kAes128Gcm;
  std::uint8_t options() const;
};
BodyFormat bodyFormat(Security s);

// Payload bytes per chunk of a stream: larger writes become several chunks.
inline constexpr std::size_t kMaxStreamPayload = 16 * 1024;
// Largest datagram a chunk carries: servers read a UDP chunk (length field, tag and padding) into
// one 2048-byte buffer.
inline constexpr std::size_t kMaxMessagePayload = 2048 - 2 - 16 - 64;

class ChunkSealer {
 public:
  static util::Result<ChunkSealer> make(Security s, const Key16& key, const Key16& iv);
  // Appends `data` as chunks of at most kMaxStreamPayload; as one chunk when `message` is set.
  util::Result<void> seal(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out,
                          bool message = false);
  // Appends the empty chunk that ends this direction.
  util::Result<void> sealEnd(std::vector<std::uint8_t>& out);

 private:
  ChunkSealer(BodyFormat f, std::optional<ChunkAead> aead, const Key16& iv);
  util::Result<void> sealOne(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  BodyFormat format_;
  std::optional<ChunkAead> aead_;
  ShakeStream shake_;
};

class ChunkOpener {
 public:
  static util::Result<ChunkOpener> make(Security s, const Key16& key, const Key16& iv);

  // Takes all of `in`, opening every whole chunk. Fails on a chunk that does not open or whose
  // length cannot hold its tag and padding; bytes after the end chunk are ignored.
  util::Result<void> feed(std::span<const std::uint8_t> in);
  // Payload opened and not yet taken.
  std::size_t available() const { return bytes_; }
  // Stream reads take across chunks; a message read takes one chunk's payload, cut to `out`.
  std::size_t take(std::span<std::uint8_t> out, bool message = false);
  bool hasMessage() const { return !messages_.empty(); }
  // The end chunk has come.
  bool ended() const { return ended_; }
  // Part of a chunk is buffered.
  bool midChunk() const { return size_.has_value() || pendingSize() > 0; }

 private:
  ChunkOpener(BodyFormat f, std::optional<ChunkAead> aead, const Key16& iv);
  std::size_t pendingSize() const { return buf_.size() - at_; }
  BodyFormat format_;
  std::optional<ChunkAead> aead_;
  ShakeStream shake_;
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::optional<std::size_t> size_;  // length of the chunk being read, padding included
  std::size_t padding_ = 0;
  std::deque<std::vector<std::uint8_t>> messages_;
  std::size_t front_ = 0;  // taken from messages_.front()
  std::size_t bytes_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace proto::vmess
