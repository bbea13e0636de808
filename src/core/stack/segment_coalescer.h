// Joins the consecutive full-sized TCP segments that the stack sends for one connection in one
// go into one large segment, for a TUN with segmentation offload: the kernel cuts it back into
// the original segments, and the host pays one write instead of one per 1460 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "util/result.h"

namespace stack {

class SegmentCoalescer {
 public:
  // `segmentSize` 0: an ordinary packet; otherwise a joined segment to be cut at that size.
  using Emit = std::function<util::Result<std::size_t>(std::span<const std::uint8_t> packet,
                                                       std::uint16_t segmentSize)>;

  // Takes one outgoing IP packet: joined to what is pending, or emitted (after the pending
  // segment) when it cannot be.
  void add(std::span<const std::uint8_t> packet, const Emit& emit);
  // Emits what is pending.
  void flush(const Emit& emit);
  bool pending() const { return segments_ > 0; }

 private:
  std::vector<std::uint8_t> buf_;
  unsigned segments_ = 0;
  std::uint16_t segmentSize_ = 0;
  std::uint16_t headerLen_ = 0;  // IP + TCP
  std::uint32_t nextSeq_ = 0;
  bool lastFull_ = false;
};

// The largest joined IP packet.
inline constexpr std::size_t kMaxJoined = 65535;

}  // namespace stack
