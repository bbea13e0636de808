// Mux.Cool frames: [2-byte metadata length][metadata][2-byte data length][data], the data part
// present when the option D (0x01) is set. Metadata: session id (2), status (New 1, Keep 2, End 3,
// KeepAlive 4), option, and for New the network (1 TCP, 2 UDP) and the destination, port first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/destination.h"
#include "util/result.h"

namespace proto::mux {

enum class Status : std::uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };
inline constexpr std::uint8_t kOptData = 0x01;
inline constexpr std::uint8_t kOptError = 0x02;

// Largest metadata we accept: New with a 255-byte name, and room for the 8 bytes that some
// servers add.
inline constexpr std::size_t kMaxMetadata = 4 + 1 + 2 + 1 + 1 + 255 + 8;

struct FrameMeta {
  std::uint16_t id = 0;
  Status status = Status::kKeep;
  std::uint8_t option = 0;
  // For New (and a Keep that names its source, which some servers send for UDP).
  std::optional<net::Destination> target;
};

// Appends one frame; non-empty `data` sets the option D.
void appendFrame(std::vector<std::uint8_t>& out, FrameMeta meta,
                 std::span<const std::uint8_t> data = {});

// Pulls whole frames out of the carrier's bytes. The reader writes into prepare() and commits what
// it read; next() returns each frame once it is complete, its data a view valid until the next
// call. Lengths are checked before anything is kept: metadata of 4 to kMaxMetadata bytes, data of
// at most 65535.
class FrameParser {
 public:
  struct Frame {
    FrameMeta meta;
    std::span<const std::uint8_t> data;
  };

  // At least `min` writable bytes.
  std::span<std::uint8_t> prepare(std::size_t min = 16 * 1024);
  void commit(std::size_t n);

  // The next whole frame, nullopt when more bytes are needed, an error for a malformed frame
  // (the carrier cannot be read past it).
  util::Result<std::optional<Frame>> next();
  // Bytes of a frame not yet complete.
  std::size_t buffered() const { return end_ - at_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t at_ = 0;
  std::size_t end_ = 0;
};

}  // namespace proto::mux
