// IPv6 packets are answered before the stack: resets, ICMPv6 errors, or a silent drop.
#include <gtest/gtest.h>

#include "core/tun2socks/ipv6_refusal.h"
#include "core/stack/packets.h"

namespace tun2socks {
namespace {

using stacktest::Bytes;
using stacktest::get16;
using stacktest::get32;
using stacktest::put16;
using stacktest::put32;

// Builds raw IPv6 packets byte by byte, passes them to fkIPv6Refusal and checks the reason it
// gives and the reply it produces. TCP segments are answered with a reset, UDP and other refused
// protocols with an ICMPv6 error that quotes the packet, and the rest is dropped with an empty
// reply. The packet builder fills in the length, the next header and one byte at each end of both
// addresses; callers vary the first address byte to get multicast. Reply checksums are verified
// separately, by summing over the finished packet.
Bytes v6(std::uint8_t next, const Bytes& payload, std::uint8_t srcFirst = 0xfd,
         std::uint8_t dstFirst = 0x26) {
  Bytes p(40 + payload.size(), 0);
  p[0] = 0x60;
  put16(p, 4, static_cast<std::uint16_t>(payload.size()));
  p[6] = next;
  p[7] = 64;
  p[8] = srcFirst;
  p[23] = 2;
  p[24] = dstFirst;
  p[39] = 9;
  std::copy(payload.begin(), payload.end(), p.begin() + 40);
  return p;
}

Bytes tcpSeg(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::size_t data = 0,
             std::uint8_t words = 5) {
  // The header size follows from words, 5 giving 20 bytes. At least 4 words are needed, because
  // the flags are written at offset 13. The checksum stays 0, so the tests rely on incoming
  // checksums not being looked at.
  Bytes t(words * 4u + data, 0);
  put16(t, 0, 50000);
  put16(t, 2, 443);
  put32(t, 4, seq);
  put32(t, 8, ack);
  t[12] = static_cast<std::uint8_t>(words << 4);
  t[13] = flags;
  return t;
}

// Sums over the reply with its checksum field included, which gives 0 exactly when that field is
// right. The reply needs a full 40-byte header, since the addresses are taken from offsets 8 and
// 24.
bool checksumOk(const Bytes& reply) {
  std::span<const std::uint8_t> all(reply);
  return fkV6Checksum(all.subspan(8).first<16>(), all.subspan(24).first<16>(), reply[6],
                      all.subspan(40)) == 0;
}

TEST(IPv6RefusalTest, TcpGetsAResetThatMatchesTheSegment) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::size_t data;
    std::uint8_t wantFlags;
    std::uint32_t wantSeq, wantAck;
  };
  using stacktest::kAck, stacktest::kFin, stacktest::kRst, stacktest::kSyn, stacktest::kPsh;
  // Without ACK, the reset acknowledges everything the segment occupied, with SYN and FIN counting
  // one each: 1000 + 10 + 1 + 1 = 1012. With ACK, the reset takes its sequence number from that
  // field (555) and acknowledges nothing.
  const Case cases[] = {
      {"syn", kSyn, 1000, 0, 0, kRst | kAck, 0, 1001},
      {"syn with data and fin", kSyn | kFin, 1000, 0, 10, kRst | kAck, 0, 1012},
      {"ack segment", kAck | kPsh, 7, 555, 100, kRst, 555, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = v6(6, tcpSeg(c.flags, c.seq, c.ack, c.data));
    auto r = fkIPv6Refusal(pkt);
    EXPECT_EQ(r.reason, "tcp rst");
    ASSERT_EQ(r.reply.size(), 60u);
    EXPECT_EQ(r.reply[0], 0x60);
    EXPECT_EQ(get16(r.reply, 4), 20);
    EXPECT_EQ(r.reply[6], 6);
    EXPECT_EQ(r.reply[7], 64);
    // The reply swaps the addresses, and the ports below, so that it appears to come from the host
    // the application tried to reach.
    EXPECT_TRUE(std::equal(pkt.begin() + 24, pkt.begin() + 40, r.reply.begin() + 8));
    EXPECT_TRUE(std::equal(pkt.begin() + 8, pkt.begin() + 24, r.reply.begin() + 24));
    EXPECT_EQ(get16(r.reply, 40), 443);
    EXPECT_EQ(get16(r.reply, 42), 50000);
    EXPECT_EQ(get32(r.reply, 44), c.wantSeq);
    EXPECT_EQ(get32(r.reply, 48), c.wantAck);
    // Five header words and no options, which matches the total of 40 + 20 = 60 bytes.
    EXPECT_EQ(r.reply[52], 0x50);
    EXPECT_EQ(r.reply[53], c.wantFlags);
    EXPECT_EQ(get16(r.reply, 54), 0);  // window
    EXPECT_TRUE(checksumOk(r.reply));
  }
}

TEST(IPv6RefusalTest, UdpGetsPortUnreachableQuotingAtMost1232Bytes) {
  for (std::size_t size : {std::size_t{30}, std::size_t{2000}}) {
    // Filler also stands where the UDP header would be, so the answer cannot depend on a sensible
    // port, length or checksum.
    Bytes udp(size, 0xab);
    auto pkt = v6(17, udp);
    auto r = fkIPv6Refusal(pkt);
    EXPECT_EQ(r.reason, "icmpv6 port unreachable");
    // 1232 is 1280, the smallest MTU IPv6 allows, less 40 bytes of IPv6 header and 8 of ICMPv6
    // header. The small packet is quoted whole (70 bytes, reply 118); the large one is cut from
    // 2040 to 1232, giving 1280.
    const std::size_t quoted = std::min<std::size_t>(pkt.size(), 1232);
    ASSERT_EQ(r.reply.size(), 48 + quoted);
    EXPECT_LE(r.reply.size(), 1280u);
    EXPECT_EQ(r.reply[6], 58);
    // Type 1 is destination unreachable and code 4 is port unreachable. The four bytes at offset
    // 44 are unused and must be zero.
    EXPECT_EQ(r.reply[40], 1);
    EXPECT_EQ(r.reply[41], 4);
    EXPECT_EQ(get32(r.reply, 44), 0u);
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + quoted, r.reply.begin() + 48));
    EXPECT_TRUE(checksumOk(r.reply));
  }
}

TEST(IPv6RefusalTest, DecisionTable) {
  Bytes frag = {6, 0, 0, 0, 0, 0, 0, 0};  // fragment header, offset 0, then TCP
  // The offset occupies the upper 13 bits of this field, so 0x0008 means one unit of 8 bytes.
  Bytes laterFrag = {6, 0, 0x00, 0x08, 0, 0, 0, 0};  // offset 1
  Bytes hopByHop = {17, 0, 0, 0, 0, 0, 0, 0};  // 8 bytes, then UDP
  // The length byte counts 8-byte units after the first: (3 + 1) × 8 = 32, while just 16 bytes of
  // payload follow the fixed header.
  Bytes hopByHopLong = {17, 3, 0, 0, 0, 0, 0, 0};  // claims 32 bytes
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    Bytes pkt;
    std::string reason;
    bool reply;
  };
  Bytes shortPkt = v6(17, Bytes(8, 0));
  shortPkt.resize(30);
  Bytes truncated = v6(17, Bytes(8, 0));
  // Four payload bytes remain where the header promises 8.
  truncated.resize(44);
  Bytes padded = cat(v6(17, Bytes(8, 0)), Bytes(20, 0xee));  // link padding is cut
  // Some rows also fix the order of the checks. An empty payload with next header 59 is malformed,
  // not "no next header", so the length is judged first. A first fragment is treated as the TCP it
  // carries, whereas a later one has no header to answer.
  const Case cases[] = {
      {"shorter than a header", shortPkt, "dropped (malformed)", false},
      {"payload length 0", v6(59, {}), "dropped (malformed)", false},
      {"payload beyond the packet", truncated, "dropped (malformed)", false},
      {"multicast destination", v6(17, Bytes(8, 0), 0xfd, 0xff), "dropped (multicast or unspecified address)", false},
      {"multicast source", v6(17, Bytes(8, 0), 0xff, 0x26), "dropped (multicast or unspecified address)", false},
      {"unspecified source", [&] { auto p = v6(17, Bytes(8, 0)); std::fill(p.begin() + 8, p.begin() + 24, 0); return p; }(),
       "dropped (multicast or unspecified address)", false},
      {"first fragment of tcp", v6(44, cat(frag, tcpSeg(stacktest::kSyn, 1, 0))), "tcp rst", true},
      {"later fragment", v6(44, cat(laterFrag, Bytes(16, 0))), "dropped (non-first fragment)", false},
      {"hop-by-hop then udp", v6(0, cat(hopByHop, Bytes(8, 0))), "icmpv6 port unreachable", true},
      {"extension header past the end", v6(0, cat(hopByHopLong, Bytes(8, 0))), "dropped (malformed)", false},
      {"extension header cut", v6(60, Bytes(4, 0)), "dropped (malformed)", false},
      {"tcp rst", v6(6, tcpSeg(stacktest::kRst, 1, 0)), "dropped (tcp rst)", false},
      {"tcp header cut", v6(6, Bytes(12, 0)), "dropped (malformed)", false},
      {"tcp data offset too small", v6(6, tcpSeg(stacktest::kSyn, 1, 0, 0, 4)), "dropped (malformed)", false},
      {"tcp data offset beyond", [&] { auto t = tcpSeg(stacktest::kSyn, 1, 0); t[12] = 0xf0; return v6(6, t); }(),
       "dropped (malformed)", false},
      {"echo request", v6(58, {128, 0, 0, 0, 0, 1, 0, 1}), "icmpv6 administratively prohibited", true},
      {"echo reply", v6(58, {129, 0, 0, 0, 0, 1, 0, 1}), "dropped (icmpv6)", false},
      {"neighbour solicitation", v6(58, {135, 0, 0, 0, 0, 0, 0, 0}), "dropped (icmpv6)", false},
      {"no next header", v6(59, Bytes(8, 0)), "dropped (no next header)", false},
      {"sctp", v6(132, Bytes(12, 0)), "icmpv6 administratively prohibited", true},
      {"padded udp", padded, "icmpv6 port unreachable", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fkIPv6Refusal(c.pkt);
    EXPECT_EQ(r.reason, c.reason);
    // The reason alone is not enough: a drop must leave the reply empty, and a refusal must fill
    // it.
    EXPECT_EQ(!r.reply.empty(), c.reply);
    if (!r.reply.empty()) {
      EXPECT_TRUE(checksumOk(r.reply));
      EXPECT_LE(r.reply.size(), 1280u);
    }
  }
  // The quote of a padded packet leaves the padding out.
  auto r = fkIPv6Refusal(padded);
  // 48 bytes of headers plus the 48 bytes the packet claims. Quoting the 20 padding bytes as well
  // would give 116.
  EXPECT_EQ(r.reply.size(), 48u + 48u);
}

}  // namespace
}  // namespace tun2socks
