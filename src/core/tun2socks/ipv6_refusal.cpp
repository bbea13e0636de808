#include "core/tun2socks/ipv6_refusal.h"

#include <algorithm>

namespace tun2socks {

namespace {

constexpr std::size_t kHeader = 40;
constexpr std::size_t kMaxQuote = 1280 - kHeader - 8;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// An IPv6 header answering `packet`: addresses swapped, hop limit 64.
std::vector<std::uint8_t> replyHeader(std::span<const std::uint8_t> packet, std::size_t payload,
                                      std::uint8_t nextHeader) {
  std::vector<std::uint8_t> out(kHeader + payload, 0);
  out[0] = 0x60;
  put16(out, 4, static_cast<std::uint16_t>(payload));
  out[6] = nextHeader;
  out[7] = 64;
  std::copy_n(packet.begin() + 24, 16, out.begin() + 8);  // source = their destination
  std::copy_n(packet.begin() + 8, 16, out.begin() + 24);  // destination = their source
  return out;
}

void sealChecksum(std::vector<std::uint8_t>& p, std::size_t at) {
  std::span<const std::uint8_t> all(p);
  auto sum = fkV6Checksum(all.subspan(8).first<16>(), all.subspan(24).first<16>(), p[6],
                          all.subspan(kHeader));
  put16(p, at, sum);
}

}  // namespace

std::uint16_t fkV6Checksum(std::span<const std::uint8_t, 16> src,
                           std::span<const std::uint8_t, 16> dst, std::uint8_t nextHeader,
                           std::span<const std::uint8_t> upper) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 16; i += 2) sum += (src[i] << 8 | src[i + 1]) + (dst[i] << 8 | dst[i + 1]);
  sum += upper.size() >> 16;
  sum += upper.size() & 0xffff;
  sum += nextHeader;
  std::size_t i = 0;
  for (; i + 1 < upper.size(); i += 2) sum += upper[i] << 8 | upper[i + 1];
  if (i < upper.size()) sum += upper[i] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::vector<std::uint8_t> fkIPv6TCPReset(std::span<const std::uint8_t> packet,
                                         std::size_t tcpOffset) {
  auto seg = packet.subspan(tcpOffset);
  auto out = replyHeader(packet, 20, 6);
  const std::size_t t = kHeader;
  put16(out, t, get16(seg, 2));  // ports swapped
  put16(out, t + 2, get16(seg, 0));
  const std::uint8_t flags = seg[13];
  constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
  if (flags & kAck) {
    put32(out, t + 4, get32(seg, 8));
    out[t + 13] = kRst;
  } else {
    const std::size_t dataOffset = (seg[12] >> 4) * 4u;
    std::uint32_t ack = get32(seg, 4) + static_cast<std::uint32_t>(seg.size() - dataOffset);
    if (flags & kSyn) ++ack;
    if (flags & kFin) ++ack;
    put32(out, t + 8, ack);
    out[t + 13] = kRst | kAck;
  }
  out[t + 12] = 5 << 4;
  sealChecksum(out, t + 16);
  return out;
}

std::vector<std::uint8_t> fkIPv6Unreachable(std::span<const std::uint8_t> packet,
                                            std::uint8_t code) {
  const std::size_t quoted = std::min(packet.size(), kMaxQuote);
  auto out = replyHeader(packet, quoted + 8, 58);
  out[kHeader] = 1;
  out[kHeader + 1] = code;
  std::copy_n(packet.begin(), quoted, out.begin() + kHeader + 8);
  sealChecksum(out, kHeader + 2);
  return out;
}

IPv6Refusal fkIPv6Refusal(std::span<const std::uint8_t> packet) {
  const IPv6Refusal malformed{{}, "dropped (malformed)"};
  if (packet.size() < kHeader) return malformed;
  const std::size_t payload = get16(packet, 4);
  if (payload == 0 || packet.size() < kHeader + payload) return malformed;
  packet = packet.first(kHeader + payload);  // link padding is not part of the packet

  const bool unspecified = std::all_of(packet.begin() + 8, packet.begin() + 24,
                                       [](std::uint8_t b) { return b == 0; });
  if (unspecified || packet[8] == 0xff || packet[24] == 0xff) {
    return {{}, std::string(kIPv6DroppedMulticast)};
  }

  std::uint8_t next = packet[6];
  std::size_t off = kHeader;
  while (next == 0 || next == 43 || next == 44 || next == 60) {
    if (off + 8 > packet.size()) return malformed;
    std::size_t len;
    if (next == 44) {
      if ((get16(packet, off + 2) & 0xfff8) != 0) return {{}, "dropped (non-first fragment)"};
      len = 8;
    } else {
      len = (std::size_t{packet[off + 1]} + 1) * 8;
    }
    next = packet[off];
    off += len;
    if (off > packet.size()) return malformed;
  }

  switch (next) {
    case 6: {
      if (off + 20 > packet.size()) return malformed;
      const std::size_t dataOffset = (packet[off + 12] >> 4) * 4u;
      if (dataOffset < 20 || off + dataOffset > packet.size()) return malformed;
      if (packet[off + 13] & 0x04) return {{}, "dropped (tcp rst)"};
      return {fkIPv6TCPReset(packet, off), "tcp rst"};
    }
    case 17:
      return {fkIPv6Unreachable(packet, 4), "icmpv6 port unreachable"};
    case 58:
      if (off < packet.size() && packet[off] == 128) {
        return {fkIPv6Unreachable(packet, 1), "icmpv6 administratively prohibited"};
      }
      return {{}, "dropped (icmpv6)"};
    case 59:
      return {{}, "dropped (no next header)"};
    default:
      return {fkIPv6Unreachable(packet, 1), "icmpv6 administratively prohibited"};
  }
}

}  // namespace tun2socks
