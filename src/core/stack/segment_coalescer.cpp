#include "core/stack/segment_coalescer.h"

#include <cstring>

namespace stack {

namespace {

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kUrg = 0x20;

std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += get16(p + i);
  if (n & 1) acc += std::uint32_t{p[n - 1]} << 8;
  return acc;
}
std::uint16_t fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// A TCP segment with data and nothing but ACK/PSH, in an unfragmented IPv4 packet without
// options: the only kind that may be joined. Returns the TCP header length, or 0.
std::uint16_t joinableTcp(std::span<const std::uint8_t> p) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != 6) return 0;
  if (get16(p.data() + 2) != p.size()) return 0;
  if ((get16(p.data() + 6) & 0x3fff) != 0) return 0;  // MF or an offset
  const std::uint8_t* tcp = p.data() + 20;
  std::uint16_t thl = static_cast<std::uint16_t>((tcp[12] >> 4) * 4);
  if (thl < 20 || 20u + thl >= p.size()) return 0;  // no data
  if (tcp[13] & (kFin | kSyn | kRst | kUrg)) return 0;
  return thl;
}

}  // namespace

void SegmentCoalescer::add(std::span<const std::uint8_t> packet, const Emit& emit) {
  const std::uint16_t thl = joinableTcp(packet);
  if (thl == 0) {
    flush(emit);
    (void)emit(packet, 0);
    return;
  }
  const std::uint16_t hdr = static_cast<std::uint16_t>(20 + thl);
  const std::size_t payload = packet.size() - hdr;
  const std::uint8_t* tcp = packet.data() + 20;
  if (segments_ > 0) {
    const std::uint8_t* ptcp = buf_.data() + 20;
    bool same = hdr == headerLen_ && lastFull_ && payload <= segmentSize_ &&
                buf_.size() + payload <= kMaxJoined &&
                std::memcmp(buf_.data() + 12, packet.data() + 12, 8) == 0 &&  // addresses
                std::memcmp(ptcp, tcp, 4) == 0 &&                              // ports
                get32(tcp + 4) == nextSeq_ &&
                std::memcmp(ptcp + 8, tcp + 8, 4) == 0 &&    // ack
                std::memcmp(ptcp + 14, tcp + 14, 2) == 0 &&  // window
                std::memcmp(ptcp + 20, tcp + 20, thl - 20) == 0;  // options
    if (same) {
      buf_.insert(buf_.end(), packet.begin() + hdr, packet.end());
      buf_[20 + 13] |= tcp[13] & kPsh;
      ++segments_;
      nextSeq_ += static_cast<std::uint32_t>(payload);
      lastFull_ = payload == segmentSize_;
      return;
    }
    flush(emit);
  }
  buf_.assign(packet.begin(), packet.end());
  segments_ = 1;
  segmentSize_ = static_cast<std::uint16_t>(payload);
  headerLen_ = hdr;
  nextSeq_ = get32(tcp + 4) + static_cast<std::uint32_t>(payload);
  lastFull_ = true;
}

void SegmentCoalescer::flush(const Emit& emit) {
  if (segments_ == 0) return;
  if (segments_ == 1) {
    (void)emit(buf_, 0);
  } else {
    std::uint8_t* ip = buf_.data();
    put16(ip + 2, static_cast<std::uint16_t>(buf_.size()));
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~fold(sum16(ip, 20))));
    // Partial checksum, as offload wants it: the pseudo-header sum, not complemented; the kernel
    // completes it for every segment it cuts.
    const std::uint16_t tcpLen = static_cast<std::uint16_t>(buf_.size() - 20);
    std::uint32_t pseudo = sum16(ip + 12, 8) + 6 + tcpLen;
    put16(ip + 20 + 16, fold(pseudo));
    (void)emit(buf_, segmentSize_);
  }
  segments_ = 0;
  buf_.clear();
}

}  // namespace stack
