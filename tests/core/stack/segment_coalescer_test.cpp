// Joining the stack's outgoing TCP segments for a TUN with segmentation offload.
#include "core/stack/segment_coalescer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace stack {
namespace {

// Describes one TCP segment for packet(). The defaults make a full-sized ACK segment, so a test
// changes just the field it is about.
struct Seg {
  std::uint32_t src = 0x64c80001, dst = 0x0a6f0001;  // 100.200.0.1 -> 10.111.0.1
  std::uint16_t sport = 80, dport = 40000;
  std::uint32_t seq = 1000, ack = 5;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 512;
  std::size_t payload = 1460;
  std::uint8_t fill = 0;
};

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xff;
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}
std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] << 8 | b[at + 1]; }

// Builds a 40-byte header plus payload, every byte first set to `fill`. Header bytes not written
// below, both checksum fields among them, keep that value, so input checksums are not made valid.
std::vector<std::uint8_t> packet(const Seg& s) {
  std::vector<std::uint8_t> b(40 + s.payload, s.fill);
  b[0] = 0x45;
  put16(b, 2, static_cast<std::uint16_t>(b.size()));
  // Without this a nonzero fill would show up in the flags and fragment offset and make the packet
  // look like a fragment.
  put16(b, 6, 0);
  b[8] = 64;
  b[9] = 6;
  put32(b, 12, s.src);
  put32(b, 16, s.dst);
  put16(b, 20, s.sport);
  put16(b, 22, s.dport);
  put32(b, 24, s.seq);
  put32(b, 28, s.ack);
  b[32] = 5 << 4;
  b[33] = s.flags;
  put16(b, 34, s.window);
  return b;
}

struct Out {
  std::vector<std::uint8_t> bytes;
  std::uint16_t segmentSize;
};

// Folded but not inverted, so a header including its correct checksum gives 0xffff here rather
// than 0.
std::uint16_t checksum(std::span<const std::uint8_t> b, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) acc += get16(b, i);
  if (b.size() & 1) acc += b.back() << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

TEST(SegmentCoalescerTest, JoinsOnlyContiguousFullSegmentsOfOneFlow) {
  struct Case {
    const char* name;
    std::vector<Seg> in;
    // A segment size of 0 marks a packet passed on unjoined.
    std::vector<std::pair<std::size_t, std::uint16_t>> out;  // (IP length, segment size)
  };
  Seg a;
  // Moves the sequence number by k full segments whatever the payload is, so next(a, 3, 100)
  // starts right where three full segments end, at 1000 + 4380 = 5380.
  auto next = [](Seg s, std::size_t k, std::size_t payload = 1460) {
    s.seq += static_cast<std::uint32_t>(1460 * k);
    s.payload = payload;
    return s;
  };
  Seg other = a;
  other.dport = 40001;
  // Contiguous with `a` and of full size, so the FIN flag is the one thing that can prevent
  // joining. `otherAck` below isolates the ACK number in the same way.
  Seg fin = next(a, 1);
  fin.flags = 0x11;
  Seg pureAck = a;
  pureAck.payload = 0;
  Seg otherAck = next(a, 1);
  otherAck.ack = 6;
  const std::vector<Case> cases = {
      {"three full and a short tail", {a, next(a, 1), next(a, 2), next(a, 3, 100)},
       {{40 + 3 * 1460 + 100, 1460}}},
      {"one alone stays ordinary", {a}, {{1500, 0}}},
      {"a gap in sequence", {a, next(a, 2)}, {{1500, 0}, {1500, 0}}},
      {"another flow between", {a, other, next(a, 1)}, {{1500, 0}, {1500, 0}, {1500, 0}}},
      {"FIN is never joined", {a, fin}, {{1500, 0}, {1500, 0}}},
      {"a pure ACK passes through", {a, pureAck, next(a, 1)}, {{1500, 0}, {40, 0}, {1500, 0}}},
      {"a new ACK number starts anew", {a, otherAck}, {{1500, 0}, {1500, 0}}},
      {"nothing follows a short segment", {next(a, 0, 700), next(a, 0, 700)},
       {{740, 0}, {740, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SegmentCoalescer co;
    std::vector<Out> out;
    // Keeps a copy of each packet, so the checks after the flush do not depend on the coalescer's
    // buffer, and reports the whole packet as written.
    SegmentCoalescer::Emit emit = [&](std::span<const std::uint8_t> p, std::uint16_t size) {
      out.push_back({{p.begin(), p.end()}, size});
      return util::Result<std::size_t>(p.size());
    };
    for (const auto& s : c.in) {
      auto p = packet(s);
      co.add(p, emit);
    }
    // Pushes out whatever is still held, so it must come before the output is counted.
    co.flush(emit);
    ASSERT_EQ(out.size(), c.out.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].bytes.size(), c.out[i].first) << i;
      EXPECT_EQ(out[i].segmentSize, c.out[i].second) << i;
    }
  }
}

TEST(SegmentCoalescerTest, AJoinedSegmentHasValidHeadersAndThePayloadInOrder) {
  SegmentCoalescer co;
  std::vector<Out> out;
  SegmentCoalescer::Emit emit = [&](std::span<const std::uint8_t> p, std::uint16_t size) {
    out.push_back({{p.begin(), p.end()}, size});
    return util::Result<std::size_t>(p.size());
  };
  Seg s;
  // 50 segments carry 73000 payload bytes, more than the 65535 an IPv4 length field can express,
  // so the run has to be split.
  for (int i = 0; i < 50; ++i) {  // more than one joined packet can hold
    // Tags each segment's payload with its index, which the order check below reads back.
    s.fill = static_cast<std::uint8_t>(i);
    s.flags = i == 49 ? 0x18 : 0x10;
    // The packet is a temporary that ends with this statement, so data held for a later emit must
    // have been copied by add().
    co.add(packet(s), emit);
    s.seq += 1460;
  }
  co.flush(emit);
  ASSERT_EQ(out.size(), 2u);
  std::size_t seen = 0;
  for (const auto& o : out) {
    std::span<const std::uint8_t> p = o.bytes;
    ASSERT_LE(p.size(), kMaxJoined);
    EXPECT_EQ(get16(p, 2), p.size());
    EXPECT_EQ(checksum(p.first(20)), 0xffff);  // IP header checksum holds
    // TCP checksum field: the pseudo-header sum (addresses, protocol, TCP length), folded.
    std::uint32_t pseudo = checksum(p.subspan(12, 8)) + 6 + (p.size() - 20);
    while (pseudo >> 16) pseudo = (pseudo & 0xffff) + (pseudo >> 16);
    // The field holds this sum uninverted and without the TCP header and payload, the partial form
    // that checksum offload completes later.
    EXPECT_EQ(get16(p, 36), pseudo);
    // Looks at the first byte of each 1460-byte piece. `seen` runs on across both packets, so a
    // lost, repeated or swapped segment breaks the match.
    for (std::size_t at = 40; at < p.size(); at += 1460) EXPECT_EQ(p[at], seen++);
  }
  EXPECT_EQ(seen, 50u);
  // Byte 33 holds the TCP flags. The segments before the last carry 0x10, so PSH has to be merged
  // into the joined header.
  EXPECT_EQ(out[1].bytes[33], 0x18);  // PSH of the last segment kept
}

}  // namespace
}  // namespace stack
