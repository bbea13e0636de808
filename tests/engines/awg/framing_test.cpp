#include <gtest/gtest.h>

#include "awg_engine_test_support.h"
#include "engines/awg/framing.h"

namespace engines::awg {
namespace {

using namespace engines::awg::testing;

awgObfuscation knobs() {
  awgObfuscation o;
  o.pad = {3, 2, 1, 4};
  o.headers = {{{0x10000000, 0x10000000},
                {0x20000000, 0x20000000},
                {0x30000000, 0x30000000},
                {0x40000000, 0x40000000}}};
  return o;
}

// A message whose header is already the chosen value, then framed: the padding comes from the
// counting source, so the whole datagram is known.
TEST(AWGFramingTest, GoldenDatagramOfEachKind) {
  struct Case {
    awgMsgType type;
    std::size_t size;
    std::string want;  // hex of the first bytes: padding, header, the message's own bytes
  } cases[] = {
      {awgMsgType::kInitiation, kInitiationSize,
       "000102"
       "00000010"
       "aaaa"},
      {awgMsgType::kResponse, kResponseSize,
       "0001"
       "00000020"
       "aaaa"},
      {awgMsgType::kCookieReply, kCookieReplySize,
       "00"
       "00000030"
       "aaaa"},
      {awgMsgType::kTransport, 48,
       "00010203"
       "00000040"
       "aaaa"},
  };
  const auto o = knobs();
  for (const auto& c : cases) {
    CountingRandom rng;
    Bytes msg(c.size, 0xaa);
    awgStore32(msg.data(), awgPickHeader(o, c.type, rng));
    Bytes d = awgPadMessage(o, c.type, msg, rng);
    ASSERT_EQ(d.size(), c.size + o.pad[awgIndexOf(c.type)]);
    EXPECT_EQ(toHex(ByteView(d).first(c.want.size() / 2)), c.want);
    auto got = awgClassify(o, d);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->offset, o.pad[awgIndexOf(c.type)]);
  }
}

TEST(AWGFramingTest, NeutralKnobsArePlainWireGuard) {
  awgObfuscation plain;
  CountingRandom rng;
  Bytes msg(kResponseSize, 0);
  awgStore32(msg.data(), awgPickHeader(plain, awgMsgType::kResponse, rng));
  Bytes d = awgPadMessage(plain, awgMsgType::kResponse, msg, rng);
  EXPECT_EQ(d, msg);
  EXPECT_EQ(toHex(ByteView(d).first(4)), "02000000");
}

TEST(AWGFramingTest, RangesDrawEveryHeaderInsideAndClassifyByIt) {
  awgObfuscation o;
  o.headers = {{{100, 199}, {200, 299}, {300, 399}, {400, 499}}};
  awgSeededRandom rng(7);
  for (int i = 0; i < 200; ++i) {
    std::uint32_t h = awgPickHeader(o, awgMsgType::kTransport, rng);
    ASSERT_GE(h, 400u);
    ASSERT_LE(h, 499u);
  }
  Bytes d(kTransportMinSize, 0);
  awgStore32(d.data(), 450);
  EXPECT_EQ(awgClassify(o, d)->type, awgMsgType::kTransport);
  awgStore32(d.data(), 500);
  EXPECT_FALSE(awgClassify(o, d));
  // A handshake size with a data header is data; an unknown header at that size is nothing.
  Bytes init(kInitiationSize, 0);
  awgStore32(init.data(), 150);
  EXPECT_EQ(awgClassify(o, init)->type, awgMsgType::kInitiation);
  awgStore32(init.data(), 401);
  EXPECT_EQ(awgClassify(o, init)->type, awgMsgType::kTransport);
  awgStore32(init.data(), 99);
  EXPECT_FALSE(awgClassify(o, init));
}

TEST(AWGFramingTest, SignaturePacketGolden) {
  auto sig = awgParseSignature("<b 0xDEADbeef><c><t> <rd 3><rc 2><dz 2><r 2>");
  ASSERT_TRUE(sig) << sig.error().text();
  CountingRandom rng;
  // Wall time 0x01020304 s; counter 7.
  Bytes p = awgBuildSignature(*sig, rng, 7, 0x01020304LL * 1000000000LL);
  // Each digit and letter takes one 8-byte draw, so <r 2> gets bytes 40 and 41.
  ASSERT_EQ(p.size(), 4u + 4 + 4 + 3 + 2 + 2 + 2);
  EXPECT_EQ(toHex(ByteView(p).first(12)),
            "deadbeef"
            "00000007"
            "01020304");
  for (int i = 12; i < 15; ++i) EXPECT_TRUE(p[i] >= '0' && p[i] <= '9') << i;
  for (int i = 15; i < 17; ++i) EXPECT_TRUE(std::isalpha(p[i])) << i;
  EXPECT_EQ(toHex(ByteView(p).subspan(17)),
            "0000"
            "2829");
}

TEST(AWGFramingTest, TemplatesAndSettingsThatAreRefused) {
  for (const char* bad : {"<b 0x1>", "<x 1>", "text<t>", "<r -1>", "<r 65536>", "<t 1>", "<b zz>",
                          "<r 60000><r 6000>", "<c"}) {
    EXPECT_FALSE(awgParseSignature(bad)) << bad;
  }
  EXPECT_TRUE(awgParseSignature("  "));
  EXPECT_FALSE(awgParseHeaderRange("5-4"));
  EXPECT_FALSE(awgParseHeaderRange("4294967296"));
  EXPECT_EQ(awgParseHeaderRange(" 7 ")->hi, 7u);
  EXPECT_EQ(awgParseHeaderRange("10-20")->lo, 10u);

  awgObfuscation overlap;
  overlap.headers = {{{1, 10}, {10, 20}, {30, 30}, {40, 40}}};
  EXPECT_FALSE(awgCheckObfuscation(overlap));
  awgObfuscation junk;
  junk.jmin = 10;
  junk.jmax = 9;
  EXPECT_FALSE(awgCheckObfuscation(junk));
  awgObfuscation big;
  big.pad[0] = 65535 - 147;
  EXPECT_FALSE(awgCheckObfuscation(big));
  EXPECT_TRUE(awgCheckObfuscation(knobs()));
}

TEST(AWGFramingTest, PreambleIsSignaturesThenJunkInRange) {
  awgObfuscation o;
  o.jc = 5;
  o.jmin = 10;
  o.jmax = 12;
  o.signatures[0] = *awgParseSignature("<b 0x01><c>");
  o.signatures[3] = *awgParseSignature("<b 0x04><c>");
  awgSeededRandom rng(1);
  std::uint32_t counter = 0;
  auto pre = awgHandshakePreamble(o, rng, counter, 0);
  ASSERT_EQ(pre.size(), 7u);
  EXPECT_EQ(toHex(pre[0]), "0100000000");
  EXPECT_EQ(toHex(pre[1]), "0400000001");
  EXPECT_EQ(counter, 2u);
  for (std::size_t i = 2; i < pre.size(); ++i) {
    EXPECT_GE(pre[i].size(), 10u);
    EXPECT_LE(pre[i].size(), 12u);
  }
}

}  // namespace
}  // namespace engines::awg
