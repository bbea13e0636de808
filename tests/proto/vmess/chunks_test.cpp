// The vmess body framing and the primitives under it: the SHAKE128 mask stream checked against
// OpenSSL's SHAKE128, chunks that round-trip under every security whatever pieces they arrive in,
// and damaged streams that fail as flow resets instead of yielding bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "proto/test_peers.h"
#include "proto/vmess/chunks.h"
#include "proto/vmess/header.h"
#include "test_support.h"

namespace proto::vmess {
namespace {

std::vector<std::uint8_t> opensslShake128(std::span<const std::uint8_t> seed, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
  EVP_DigestUpdate(ctx, seed.data(), seed.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
  return out;
}

TEST(ShakeStreamTest, MatchesOpenSslAcrossBlockBoundaries) {
  for (std::size_t seedSize : {0u, 16u, 167u, 168u, 169u, 400u}) {
    std::vector<std::uint8_t> seed(seedSize);
    for (std::size_t i = 0; i < seedSize; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ShakeStream s(seed);
    std::vector<std::uint8_t> ours(1000);
    // Read in uneven pieces, as lengths and padding draw two bytes at a time.
    std::size_t at = 0;
    for (std::size_t piece = 1; at < ours.size(); piece = piece % 13 + 1) {
      std::size_t n = std::min(piece, ours.size() - at);
      s.read(std::span(ours).subspan(at, n));
      at += n;
    }
    EXPECT_EQ(ours, opensslShake128(seed, ours.size())) << "seed size " << seedSize;
  }
}

TEST(VmessCryptoTest, ChecksumsMatchTheirStandardValues) {
  const std::string text = "123456789";
  std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  EXPECT_EQ(crc32(in), 0xcbf43926u);    // the CRC-32 check value
  EXPECT_EQ(fnv1a32(in), 0xbb86b11cu);  // FNV-1a 32 of "123456789"
}

struct SecurityCase {
  const char* name;
  Security security;
};
const SecurityCase kSecurities[] = {{"aes", Security::kAes128Gcm},
                                    {"chacha", Security::kChacha20Poly1305},
                                    {"none", Security::kNone},
                                    {"zero", Security::kZero}};

Key16 key16(std::uint8_t seed) {
  Key16 k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 13);
  return k;
}

TEST(ChunksTest, RoundTripInAnyPiecesUnderEverySecurity) {
  const std::string text = testing_support::pseudoRandomText(100000, 11);
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
  for (const auto& c : kSecurities) {
    for (std::size_t piece : {1u, 7u, 1500u, 70000u}) {
      SCOPED_TRACE(std::string(c.name) + " piece " + std::to_string(piece));
      auto sealer = ChunkSealer::make(c.security, key16(1), key16(2));
      auto opener = ChunkOpener::make(c.security, key16(1), key16(2));
      ASSERT_TRUE(sealer && opener);
      std::vector<std::uint8_t> wire;
      ASSERT_TRUE(sealer->seal(data.first(3000), wire));
      ASSERT_TRUE(sealer->seal(data.subspan(3000), wire));
      ASSERT_TRUE(sealer->sealEnd(wire));
      std::vector<std::uint8_t> out;
      std::vector<std::uint8_t> buf(4096);
      for (std::size_t at = 0; at < wire.size(); at += piece) {
        ASSERT_TRUE(opener->feed(std::span(wire).subspan(at, std::min(piece, wire.size() - at))));
        while (opener->available() > 0) {
          auto n = opener->take(buf);
          out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
        }
      }
      EXPECT_EQ(out.size(), data.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
      EXPECT_EQ(opener->ended(), c.security != Security::kZero);
      EXPECT_FALSE(opener->midChunk());
    }
  }
}

TEST(ChunksTest, MessagesKeepTheirBoundaries) {
  for (const auto& c : kSecurities) {
    if (c.security == Security::kZero) continue;  // no chunks, no boundaries
    SCOPED_TRACE(c.name);
    auto sealer = ChunkSealer::make(c.security, key16(5), key16(6));
    auto opener = ChunkOpener::make(c.security, key16(5), key16(6));
    std::vector<std::uint8_t> wire;
    const std::vector<std::string> messages = {"one", std::string(kMaxMessagePayload, 'x'),
                                               "three"};
    for (const auto& m : messages) {
      ASSERT_TRUE(
          sealer->seal({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}, wire, true));
    }
    ASSERT_TRUE(opener->feed(wire));
    std::vector<std::uint8_t> buf(65536);
    for (const auto& m : messages) {
      ASSERT_TRUE(opener->hasMessage());
      auto n = opener->take(buf, true);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), n), m);
    }
    EXPECT_FALSE(opener->hasMessage());
  }
}

TEST(ChunksTest, DamageFailsAsAFlowReset) {
  for (const auto& c : {kSecurities[0], kSecurities[1]}) {
    SCOPED_TRACE(c.name);
    auto sealer = ChunkSealer::make(c.security, key16(9), key16(10));
    std::vector<std::uint8_t> wire;
    const std::string m = "payload that must not come out altered";
    ASSERT_TRUE(sealer->seal({reinterpret_cast<const std::uint8_t*>(m.data()), m.size()}, wire));
    // A flipped payload byte fails the tag; a flipped length byte makes a length that cannot
    // hold the tag and padding, or a chunk that does not open.
    for (std::size_t at : {std::size_t{5}, std::size_t{0}}) {
      auto opener = ChunkOpener::make(c.security, key16(9), key16(10));
      auto damaged = wire;
      damaged[at] ^= 0x40;
      damaged.resize(damaged.size() + 70000, 0);  // enough bytes for any length the flip made
      auto fed = opener->feed(damaged);
      ASSERT_FALSE(fed) << "at " << at;
      EXPECT_TRUE(fed.error().hasFlag(util::ErrorFlag::kResetsFlow));
      EXPECT_EQ(opener->available(), 0u);
    }
  }
}

TEST(VmessHeaderTest, ResponseHeaderChecksItsLengthAndItsAnswer) {
  Key16 key = key16(20), iv = key16(21);
  auto sealed = [&](std::vector<std::uint8_t> plain) {
    Key16 lenKey = kdf16(key, {"AEAD Resp Header Len Key"});
    Hash32 lenIv = kdf(iv, {"AEAD Resp Header Len IV"});
    Key16 payloadKey = kdf16(key, {"AEAD Resp Header Key"});
    Hash32 payloadIv = kdf(iv, {"AEAD Resp Header IV"});
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(plain.size() >> 8),
                                 static_cast<std::uint8_t>(plain.size())};
    auto out = gcmSeal(lenKey, std::span(lenIv).first(12), len, {});
    auto body = gcmSeal(payloadKey, std::span(payloadIv).first(12), plain, {});
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  auto good = sealed({0x42, 0, 0, 0});
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    auto partial = openResponseHeader(std::span(good).first(cut), key, iv, 0x42);
    ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, 0u);
  }
  auto whole = openResponseHeader(good, key, iv, 0x42);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, good.size());
  EXPECT_FALSE(openResponseHeader(good, key, iv, 0x43));               // answers another request
  EXPECT_FALSE(openResponseHeader(sealed({0x42, 0}), key, iv, 0x42));  // shorter than 4
  EXPECT_FALSE(openResponseHeader(sealed(std::vector<std::uint8_t>(300)), key, iv, 0));
  EXPECT_FALSE(openResponseHeader(sealed({0x42, 0, 1, 9}), key, iv, 0x42));  // command overruns
  EXPECT_FALSE(openResponseHeader(good, key16(99), iv, 0x42));               // another key
}

}  // namespace
}  // namespace proto::vmess
