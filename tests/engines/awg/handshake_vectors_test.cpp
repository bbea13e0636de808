#include <gtest/gtest.h>

#include "awg_engine_test_support.h"
#include "engines/awg/cookie.h"
#include "engines/awg/keypair.h"
#include "engines/awg/messages.h"
#include "engines/awg/noise.h"

namespace engines::awg {
namespace {

using namespace engines::awg::testing;

// Computed by handshake_vectors.py from the whitepaper's formulas with Python's own primitives.
constexpr const char* kInitiation =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242"
    "d151ca97ab90159a98b67e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa"
    "709418582662358627cdcbd9e930b19099e6f2b26503e071e070e09b87779f644f1be0fa807563f1000000000000"
    "00000000000000000000";
constexpr const char* kResponse =
    "020000008877665544332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad49c908"
    "7078a72383efa451b74e0690ee8290a44a4447c6341cf856f47fb160fc7300000000000000000000000000000000";
constexpr const char* kInitiatorSend =
    "248a29611829aaf7ee8bc8e87df805c1019f08f82d80eb79b7625821ba0a1317";
constexpr const char* kInitiatorRecv =
    "848308e622b3e15e5ebc5312111efc31082e86c85e9ee93fe8c5aa7f972cc9c3";
constexpr const char* kFirstData =
    "04000000887766550000000000000000b2ea16d7c481ad4bb0f493d27f76d950e81544038dad2e26def0d1ee43c6"
    "80b4";
constexpr std::int64_t kWall = 1765000000123456789;
constexpr std::uint32_t kIndexI = 0x11223344, kIndexR = 0x55667788;

TEST(AWGHandshakeVectorsTest, BothSidesMatchASeparateDerivationByteForByte) {
  awgCryptoInit();
  const auto initiator = awgIdentity::fromPrivate(keyFrom(1));
  const auto responder = awgIdentity::fromPrivate(keyFrom(33));
  const Key32 psk = keyFrom(129);
  const util::TimePoint now{};

  awgHandshake hsI(initiator, responder.pub, psk);
  Bytes init = hsI.createInitiation(1, kIndexI, keyFrom(65), kWall);
  awgMacSender macsI(responder.pub);
  macsI.writeMacs(init, now);
  EXPECT_EQ(toHex(init), kInitiation);

  auto seen = awgReadInitiation(responder, init);
  ASSERT_TRUE(seen) << seen.error().text();
  EXPECT_EQ(seen->remoteStatic, initiator.pub);
  EXPECT_EQ(seen->timestamp, awgTai64n(kWall));
  awgHandshake hsR(responder, initiator.pub, psk);
  ASSERT_TRUE(hsR.acceptInitiation(*seen));
  auto resp = hsR.createResponse(2, kIndexR, keyFrom(97));
  ASSERT_TRUE(resp) << resp.error().text();
  awgMacSender macsR(initiator.pub);
  macsR.writeMacs(resp->first, now);
  EXPECT_EQ(toHex(resp->first), kResponse);

  auto keys = hsI.consumeResponse(resp->first);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(toHex(keys->send), kInitiatorSend);
  EXPECT_EQ(toHex(keys->recv), kInitiatorRecv);
  EXPECT_EQ(keys->remoteIndex, kIndexR);
  EXPECT_EQ(resp->second.send, keys->recv);
  EXPECT_EQ(resp->second.recv, keys->send);

  awgKeypair kp;
  kp.keys = *keys;
  kp.created = now;
  const std::string text = "hello, tunnel";
  auto data = awgSealTransport(
      kp, 4, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), now);
  ASSERT_TRUE(data);
  EXPECT_EQ(toHex(*data), kFirstData);
}

TEST(AWGHandshakeVectorsTest, TamperedFieldsAreRefused) {
  awgCryptoInit();
  const auto initiator = awgIdentity::fromPrivate(keyFrom(1));
  const auto responder = awgIdentity::fromPrivate(keyFrom(33));
  const Bytes init = fromHex(kInitiation);
  // Any flipped bit in the ephemeral key, the sealed static key or the sealed timestamp.
  for (std::size_t at : {kInitEphemeral + 3, kInitStatic + 10, kInitStatic + 40, kInitTimestamp,
                         kInitTimestamp + 27}) {
    Bytes bad = init;
    bad[at] ^= 0x01;
    EXPECT_FALSE(awgReadInitiation(responder, bad)) << at;
  }
  // An initiation taken once is not taken again: its timestamp is not newer.
  awgHandshake hsR(responder, initiator.pub, keyFrom(129));
  auto seen = awgReadInitiation(responder, init);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(hsR.acceptInitiation(*seen));
  auto again = hsR.acceptInitiation(*seen);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "awg: replayed initiation (timestamp not newer)");
  // A response sealed under another preshared key does not decrypt.
  awgHandshake hsI(initiator, responder.pub, keyFrom(200));
  hsI.createInitiation(1, kIndexI, keyFrom(65), kWall);
  auto keys = hsI.consumeResponse(fromHex(kResponse));
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().text(), "awg: response does not decrypt");
}

}  // namespace
}  // namespace engines::awg
