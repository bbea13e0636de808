// Crafted IPv4 packets for the stack tests, and a parser for what the stack sends back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace stacktest {

using Bytes = std::vector<std::uint8_t>;
using Ip4 = std::array<std::uint8_t, 4>;

// Flag bits of TCP header byte 13. They combine with |, so a SYN-ACK is kSyn | kAck = 0x12.
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

// One's complement sum of big-endian 16-bit words, with carries folded back in, then inverted:
// words 0xFFFF and 0x0001 add to 0x10000, fold to 1 and return 0xFFFE. `sum` lets a caller start
// from a pseudo-header. Run over data that already holds its correct checksum, it returns 0, which
// is how parse() verifies.
inline std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero, so 0x78 adds 0x7800.
  if (data.size() % 2 != 0) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}
inline std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  // Widened before the shift: get16() would promote to int, and a high half of 0x8000 or more
  // would not fit once shifted.
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}

// An IPv4 packet around `l4` with correct header and transport checksums.
inline Bytes ipv4(Ip4 src, Ip4 dst, std::uint8_t proto, const Bytes& l4) {
  // The vector starts zeroed, so the fields not set below (identification, fragment bits, the
  // checksum itself) are 0.
  Bytes p(20 + l4.size());
  // Version 4 with a header of 5 words, 20 bytes, hence no options and the transport part at
  // offset 20.
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(l4.begin(), l4.end(), p.begin() + 20);
  // Must follow every other header write, since it covers all 20 bytes while its own field is
  // still zero.
  put16(p, 10, checksum({p.data(), 20}));
  // Pseudo-header sum for the transport checksum.
  std::uint32_t sum = (src[0] << 8 | src[1]) + (src[2] << 8 | src[3]) + (dst[0] << 8 | dst[1]) +
                      (dst[2] << 8 | dst[3]) + proto + static_cast<std::uint32_t>(l4.size());
  // The checksum sits 16 bytes into a TCP header and 6 into a UDP one. Every protocol other than 6
  // gets the UDP position.
  std::size_t at = proto == 6 ? 20 + 16 : 20 + 6;
  if (at + 2 > p.size()) return p;  // a header cut short (malformed on purpose): no checksum
  // Clears whatever the caller left in the field, which would otherwise be summed into the new
  // checksum.
  put16(p, at, 0);
  std::uint16_t c = checksum({p.data() + 20, l4.size()}, sum);
  // In UDP a zero field means that no checksum was computed, so a computed 0 is sent as 0xFFFF,
  // its equal in one's complement.
  if (proto == 17 && c == 0) c = 0xFFFF;
  put16(p, at, c);
  return p;
}

struct TcpSeg {
  Ip4 src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 65535;
  Bytes payload;
  bool mss = false;  // add an MSS option (1460)
};

inline Bytes tcp(const TcpSeg& s) {
  const std::size_t hl = s.mss ? 24 : 20;
  Bytes t(hl + s.payload.size());
  put16(t, 0, s.sport);
  put16(t, 2, s.dport);
  put32(t, 4, s.seq);
  put32(t, 8, s.ack);
  // The header length goes in the high four bits, in 32-bit words: 24 bytes with the option give
  // 6, stored as 0x60.
  t[12] = static_cast<std::uint8_t>((hl / 4) << 4);
  t[13] = s.flags;
  put16(t, 14, s.window);
  if (s.mss) {
    // Option kind 2, length 4, then the two-byte value. It fills exactly one word, so the header
    // needs no padding.
    t[20] = 2;
    t[21] = 4;
    put16(t, 22, 1460);
  }
  std::copy(s.payload.begin(), s.payload.end(), t.begin() + hl);
  return ipv4(s.src, s.dst, 6, t);
}

inline Bytes udp(Ip4 src, std::uint16_t sport, Ip4 dst, std::uint16_t dport, const Bytes& payload) {
  Bytes u(8 + payload.size());
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(u.size()));
  std::copy(payload.begin(), payload.end(), u.begin() + 8);
  return ipv4(src, dst, 17, u);
}

// What the stack sent, parsed.
struct Parsed {
  Ip4 src{}, dst{};
  std::uint8_t proto = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  Bytes payload;
  bool checksumsOk = false;
};

inline std::optional<Parsed> parse(std::span<const std::uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  std::size_t ihl = (p[0] & 0x0F) * 4;
  std::size_t total = get16(p, 2);
  // Bytes after the total length are tolerated and cut off below, but a packet shorter than its
  // stated length is refused.
  if (total > p.size() || ihl < 20 || total < ihl) return std::nullopt;
  Parsed out;
  std::copy(p.begin() + 12, p.begin() + 16, out.src.begin());
  std::copy(p.begin() + 16, p.begin() + 20, out.dst.begin());
  out.proto = p[9];
  auto l4 = p.subspan(ihl, total - ihl);
  std::uint32_t sum = (out.src[0] << 8 | out.src[1]) + (out.src[2] << 8 | out.src[3]) +
                      (out.dst[0] << 8 | out.dst[1]) + (out.dst[2] << 8 | out.dst[3]) + out.proto +
                      static_cast<std::uint32_t>(l4.size());
  bool ipOk = checksum(p.subspan(0, ihl)) == 0;
  if (out.proto == 6 && l4.size() >= 20) {
    out.sport = get16(l4, 0);
    out.dport = get16(l4, 2);
    out.seq = get32(l4, 4);
    out.ack = get32(l4, 8);
    out.flags = l4[13];
    out.window = get16(l4, 14);
    std::size_t hl = (l4[12] >> 4) * 4;
    out.payload.assign(l4.begin() + hl, l4.end());
  } else if (out.proto == 17 && l4.size() >= 8) {
    out.sport = get16(l4, 0);
    out.dport = get16(l4, 2);
    out.payload.assign(l4.begin() + 8, l4.end());
  } else {
    // Another protocol, or a transport header cut short, yields no result even when the IP header
    // is good.
    return std::nullopt;
  }
  // A wrong checksum does not reject the packet. The caller has to look at this flag.
  out.checksumsOk = ipOk && checksum(l4, sum) == 0;
  return out;
}

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace stacktest
