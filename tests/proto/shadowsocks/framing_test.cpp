#include <gtest/gtest.h>

#include <openssl/evp.h>
#include "test_support.h"

#include <algorithm>
#include <numeric>
#include <thread>
#include <tuple>

#include "proto/shadowsocks/address.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/framing.h"
#include "proto/shadowsocks/salt.h"

namespace proto::shadowsocks {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}
std::string toHex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
using testing_support::bytes;
Bytes counting(std::size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), std::uint8_t{0});
  return b;
}

// Hands out one fixed salt, so sealed output can be compared with known bytes.
class FixedSalt final : public SaltGenerator {
 public:
  explicit FixedSalt(Bytes salt) : salt_(std::move(salt)) {}
  util::Result<void> check(std::size_t n) const override {
    if (n != salt_.size()) return util::fail("wrong size");
    return {};
  }
  util::Result<void> GetSalt(std::span<std::uint8_t> out) const override {
    if (out.size() != salt_.size()) return util::fail("wrong size");
    std::copy(salt_.begin(), salt_.end(), out.begin());
    return {};
  }

 private:
  Bytes salt_;
};

std::shared_ptr<const Key> key(std::string_view cipher, std::string_view secret = "foobar") {
  auto k = makeKey(cipher, secret);
  EXPECT_TRUE(k) << cipher;
  return *k;
}

TEST(ShadowsocksCipher, NamesInAnyCaseAndTheirAeadAliases) {
  struct Case {
    std::string_view name;
    std::optional<CipherKind> kind;
    std::size_t keySize;
  };
  const Case cases[] = {
      {"AES-128-GCM", CipherKind::kAes128Gcm, 16},
      {"aes-128-gcm", CipherKind::kAes128Gcm, 16},
      {"AEAD_AES_128_GCM", CipherKind::kAes128Gcm, 16},
      {"aes-192-gcm", CipherKind::kAes192Gcm, 24},
      {"Aead_Aes_192_Gcm", CipherKind::kAes192Gcm, 24},
      {"AES-256-GCM", CipherKind::kAes256Gcm, 32},
      {"aead_aes_256_gcm", CipherKind::kAes256Gcm, 32},
      {"CHACHA20-IETF-POLY1305", CipherKind::kChacha20IetfPoly1305, 32},
      {"chacha20-ietf-poly1305", CipherKind::kChacha20IetfPoly1305, 32},
      {"AEAD_CHACHA20_POLY1305", CipherKind::kChacha20IetfPoly1305, 32},
      {"", std::nullopt, 0},
      {"aes-256-cfb", std::nullopt, 0},  // stream ciphers are not AEAD
      {"chacha20-poly1305", std::nullopt, 0},
      {"xchacha20-ietf-poly1305", std::nullopt, 0},
      {"aes_256_gcm", std::nullopt, 0},
      {"AES-256-GCM ", std::nullopt, 0},
      {"2022-blake3-aes-256-gcm", std::nullopt, 0},
  };
  // Engine configurations may also name XChaCha20; the transport forms never take it.
  for (std::string_view name : {"xchacha20-ietf-poly1305", "XCHACHA20-POLY1305"}) {
    auto k = makeKey(name, "secret password", CipherNames::kEngine);
    ASSERT_TRUE(k) << name;
    EXPECT_EQ((*k)->kind(), CipherKind::kXChacha20IetfPoly1305);
    EXPECT_EQ((*k)->saltSize(), 32u);
  }
  EXPECT_FALSE(makeKey("2022-blake3-aes-256-gcm", "secret password", CipherNames::kEngine));
  for (const auto& c : cases) {
    auto k = makeKey(c.name, "secret password");
    if (!c.kind) {
      ASSERT_FALSE(k) << c.name;
      // The text never repeats the input: it could be a password in the wrong place.
      EXPECT_EQ(k.error().text().find("secret"), std::string::npos);
      if (!c.name.empty()) {
        EXPECT_EQ(k.error().text().find(c.name), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ((*k)->kind(), *c.kind) << c.name;
    EXPECT_EQ((*k)->keySize(), c.keySize) << c.name;
    EXPECT_EQ((*k)->saltSize(), c.keySize) << c.name;
  }
}

TEST(ShadowsocksCipher, KeyDerivationMatchesKnownValues) {
  // Computed apart from this code: MD5 chains for the key, RFC 5869 HKDF with SHA-1 for the
  // subkey, salt 00 01 02 ...
  struct Case {
    std::string_view cipher;
    std::string_view master;
    std::string_view subkey;
  };
  const Case cases[] = {
      {"aes-128-gcm", "3858f62230ac3c915f300c664312c63f", "e59e945699e8699144c332b9e641ef65"},
      {"aes-192-gcm", "3858f62230ac3c915f300c664312c63f568378529614d22d",
       "cc04b0143f86170a0e356c4ca773d9e272d6329009fb4afd"},
      {"aes-256-gcm", "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf",
       "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c"},
      {"chacha20-ietf-poly1305", "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf",
       "c4f0e9818348b2f30188d82b37a4cddc9f5ea531070ec67225160209faff573c"},
  };
  for (const auto& c : cases) {
    auto k = key(c.cipher);
    EXPECT_EQ(toHex(k->master()), c.master) << c.cipher;
    auto sub = deriveSubkey(*k, counting(k->saltSize()));
    ASSERT_TRUE(sub);
    EXPECT_EQ(toHex(*sub), c.subkey) << c.cipher;
  }
  // And OpenSSL's own EVP_BytesToKey agrees, for a password longer than one MD5 block.
  std::string pw(100, 'x');
  std::uint8_t ref[32], iv[16];
  ASSERT_EQ(EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), nullptr,
                           reinterpret_cast<const std::uint8_t*>(pw.data()),
                           static_cast<int>(pw.size()), 1, ref, iv),
            32);
  EXPECT_EQ(toHex(bytesToKey(pw, 32)), toHex(ref));
  EXPECT_EQ(bytesToKey("", 16).size(), 16u);
}

TEST(ShadowsocksFraming, SealedBytesMatchKnownVectors) {
  // Independently computed: salt 00 01 02 ..., one chunk "hello"; one datagram to 127.0.0.1:53.
  struct Case {
    std::string_view cipher;
    std::string_view stream;
    std::string_view packet;
  };
  const Case cases[] = {
      {"aes-128-gcm",
       "000102030405060708090a0b0c0d0e0ff84b9cc69ae6388cf048d4698de9491ca6e15761c1b623fa94803f4a958"
       "6"
       "911f824240b6bde8c9",
       "000102030405060708090a0b0c0d0e0ff9316b061987775bef24517e04f9c41efadd84842d6aab7bd5"},
      {"chacha20-ietf-poly1305",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5d928c1cfb3122f507f35f22a7e"
       "5"
       "2bf8f7bfc7e7dd301fb288ad174e3e1e3ac4c53ea7748f656e",
       "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f5ce824f542006cc64319f04b39"
       "0b7057fbdead844210dfffbc"},
  };
  for (const auto& c : cases) {
    auto k = key(c.cipher);
    auto enc = ChunkEncoder::make(*k, counting(k->saltSize()));
    ASSERT_TRUE(enc);
    Bytes wire;
    ASSERT_TRUE(enc->encode(bytes("hello"), wire));
    EXPECT_EQ(toHex(wire), c.stream) << c.cipher;

    FixedSalt salt(counting(k->saltSize()));
    Bytes plain = {1, 127, 0, 0, 1, 0, 53, 'h', 'i'};
    auto packet = sealPacket(*k, salt, plain);
    ASSERT_TRUE(packet);
    EXPECT_EQ(toHex(*packet), c.packet) << c.cipher;
    Bytes opened;
    ASSERT_TRUE(openPacket(*k, fromHex(c.packet), opened));
    EXPECT_EQ(opened, plain);
  }
}

TEST(ShadowsocksFraming, StreamRoundTripInPiecesOfAnySize) {
  for (auto cipher : {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto k = key(cipher);
    auto enc = ChunkEncoder::make(*k, counting(k->saltSize()));
    ASSERT_TRUE(enc);
    // Several chunks: one write above the chunk limit, an empty write, a small one.
    Bytes big(3 * kMaxPayloadSize + 5);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    Bytes wire;
    ASSERT_TRUE(enc->encode(big, wire));
    ASSERT_TRUE(enc->encode({}, wire));
    ASSERT_TRUE(enc->encode(bytes("tail"), wire));
    EXPECT_EQ(wire.size(), k->saltSize() + big.size() + 4 + 5 * (2 + 2 * kTagSize));
    Bytes expected = big;
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});

    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{18}, std::size_t{4096}, wire.size()}) {
      ChunkDecoder dec(k);
      Bytes out;
      std::uint8_t buf[1000];
      for (std::size_t at = 0; at < wire.size(); at += piece) {
        auto part = std::span(wire).subspan(at, std::min(piece, wire.size() - at));
        ASSERT_TRUE(dec.feed(part)) << cipher << " piece " << piece;
        while (dec.available() > 0) {
          auto n = dec.take(buf);
          out.insert(out.end(), buf, buf + n);
        }
      }
      EXPECT_FALSE(dec.midMessage());
      EXPECT_EQ(out, expected) << cipher << " piece " << piece;
    }
  }
}

// Sessions share their thread's cipher context, keyed for whichever used it last, and move between
// threads as connections do: interleaved, each stream must come out as it does on its own.
TEST(ShadowsocksFraming, InterleavedSessionsOnSharedThreadContexts) {
  for (auto cipher : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"}) {
    auto k = key(cipher);
    Bytes saltA = counting(k->saltSize()), saltB(k->saltSize(), 0x5a);
    const Bytes pieces[] = {bytes("first"), Bytes(kMaxPayloadSize + 3, 0x11), bytes("x")};
    auto alone = [&](const Bytes& salt) {
      auto enc = ChunkEncoder::make(*k, salt);
      Bytes wire;
      for (const auto& p : pieces) EXPECT_TRUE(enc->encode(p, wire));
      return wire;
    };
    const Bytes wantA = alone(saltA), wantB = alone(saltB);

    auto encA = ChunkEncoder::make(*k, saltA);
    auto encB = ChunkEncoder::make(*k, saltB);
    ASSERT_TRUE(encA && encB);
    Bytes wireA, wireB;
    for (std::size_t i = 0; i < std::size(pieces); ++i) {
      // Every other piece is sealed on a thread of its own, whose context starts unkeyed.
      auto step = [&] {
        EXPECT_TRUE(encA->encode(pieces[i], wireA));
        EXPECT_TRUE(encB->encode(pieces[i], wireB));
      };
      if (i % 2 == 1) {
        std::thread t(step);
        t.join();
      } else {
        step();
      }
    }
    EXPECT_EQ(wireA, wantA) << cipher;
    EXPECT_EQ(wireB, wantB) << cipher;

    // Two readers fed byte runs in turn on one thread.
    ChunkDecoder decA(k), decB(k);
    Bytes outA, outB;
    std::uint8_t buf[4096];
    for (std::size_t at = 0; at < std::max(wireA.size(), wireB.size()); at += 100) {
      for (auto [dec, wire, out] : {std::tuple{&decA, &wireA, &outA}, {&decB, &wireB, &outB}}) {
        if (at >= wire->size()) continue;
        ASSERT_TRUE(
            dec->feed(std::span(*wire).subspan(at, std::min<std::size_t>(100, wire->size() - at))))
            << cipher;
        while (dec->available() > 0) {
          auto n = dec->take(buf);
          out->insert(out->end(), buf, buf + n);
        }
      }
    }
    Bytes want;
    for (const auto& p : pieces) want.insert(want.end(), p.begin(), p.end());
    EXPECT_EQ(outA, want) << cipher;
    EXPECT_EQ(outB, want) << cipher;
  }
}

// Every way a stream can be broken ends it with a flow-resetting error, at the first bad byte.
TEST(ShadowsocksFraming, BrokenStreamsFailAndStayFailed) {
  auto k = key("aes-256-gcm");
  auto sealed = [&](const Bytes& salt, auto&& build) {
    auto enc = ChunkEncoder::make(*k, salt);
    Bytes wire;
    build(*enc, wire);
    return wire;
  };
  Bytes salt = counting(32);
  Bytes good =
      sealed(salt, [](ChunkEncoder& e, Bytes& w) { ASSERT_TRUE(e.encode(bytes("abc"), w)); });

  struct Case {
    std::string name;
    Bytes wire;
    std::string_view text;
  };
  std::vector<Case> cases;
  for (std::size_t at : {std::size_t{32}, std::size_t{33 + kTagSize}, std::size_t{32 + 2 + 16}}) {
    Bytes bad = good;
    bad[at] ^= 0x01;  // in the length, the length's tag, the payload
    cases.push_back({"flip at " + std::to_string(at), bad, "authentication failed"});
  }
  {
    Bytes bad = good;
    bad[3] ^= 0x80;  // another salt: another subkey
    cases.push_back({"salt", bad, "failed to decrypt payload length"});
  }
  {
    // A length above the limit, properly sealed: the reserved bits are not ours to ignore.
    auto aead = Aead::make(*k, salt, Aead::Direction::kSeal);
    Bytes wire = salt;
    const std::uint8_t len[2] = {0x40, 0x00};
    ASSERT_TRUE(aead->seal(len, wire));
    cases.push_back({"oversized", wire, "exceeds 16383"});
  }
  {
    Bytes wire(good.begin(), good.begin() + 32 + 18);
    Bytes other = sealed(counting(32), [](ChunkEncoder& e, Bytes& w) {
      ASSERT_TRUE(e.encode(bytes("a"), w));
      ASSERT_TRUE(e.encode(bytes("b"), w));
    });
    // The second chunk's length under the first chunk's nonce: out of order.
    wire.insert(wire.end(), other.begin() + 32 + 18 + 17, other.end());
    cases.push_back({"reordered", wire, "authentication failed"});
  }
  for (const auto& c : cases) {
    ChunkDecoder dec(k);
    auto r = dec.feed(c.wire);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().hasFlag(util::ErrorFlag::kResetsFlow)) << c.name;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(dec.available(), 0u) << c.name;
    auto again = dec.feed(good);
    EXPECT_FALSE(again) << c.name;
  }

  // Our own salt coming back is a reflected stream, not a reply.
  ChunkDecoder reflected(k, salt);
  auto r = reflected.feed(good);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasFlag(util::ErrorFlag::kResetsFlow));
  EXPECT_NE(r.error().text().find("salt"), std::string::npos);

  // A stream cut inside a chunk is recognisably cut.
  ChunkDecoder cut(k);
  ASSERT_TRUE(cut.feed(std::span(good).first(good.size() - 1)));
  EXPECT_TRUE(cut.midMessage());
}

TEST(ShadowsocksFraming, ForgedAndShortDatagramsFail) {
  auto k = key("chacha20-ietf-poly1305");
  auto packet = sealPacket(*k, *randomSaltGenerator(), bytes("payload"));
  ASSERT_TRUE(packet);
  Bytes out;
  ASSERT_TRUE(openPacket(*k, *packet, out));
  EXPECT_EQ(out, bytes("payload"));
  for (std::size_t at : {std::size_t{0}, std::size_t{32}, packet->size() - 1}) {
    Bytes bad = *packet;
    bad[at] ^= 0x10;
    EXPECT_FALSE(openPacket(*k, bad, out)) << at;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_FALSE(openPacket(*k, std::span(*packet).first(32 + kTagSize - 1), out));
  EXPECT_FALSE(openPacket(*key("chacha20-ietf-poly1305", "other"), *packet, out));
}

TEST(ShadowsocksSalt, RandomAndPrefixedSalts) {
  Bytes a(32), b(32);
  ASSERT_TRUE(randomSaltGenerator()->GetSalt(a));
  ASSERT_TRUE(randomSaltGenerator()->GetSalt(b));
  EXPECT_NE(a, b);

  auto prefixed = prefixSaltGenerator(bytes("\x16\x03\x01"));
  ASSERT_TRUE(prefixed->check(16));
  ASSERT_TRUE(prefixed->GetSalt(a));
  ASSERT_TRUE(prefixed->GetSalt(b));
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 3), bytes("\x16\x03\x01"));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), bytes("\x16\x03\x01"));
  EXPECT_NE(a, b);

  // A prefix that fills the salt would repeat it, and with it key and nonces.
  for (std::size_t len : {std::size_t{16}, std::size_t{17}}) {
    auto whole = prefixSaltGenerator(Bytes(len, 'p'));
    Bytes salt(16);
    EXPECT_FALSE(whole->check(16)) << len;
    EXPECT_FALSE(whole->GetSalt(salt)) << len;
    EXPECT_TRUE(whole->check(32)) << len;
  }
}

TEST(ShadowsocksAddress, EncodesAndParsesEveryType) {
  struct Case {
    std::string_view in;
    std::string_view hex;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:53", "017f0000010035"},
      {"[::1]:443",
       "0400000000000000000000000000000001"
       "01bb"},
      {"example.com:80", "030b6578616d706c652e636f6d0050"},
      {"a:0",
       "03016100"
       "00"},
      {"example.com", ""},
      {":80", ""},
      {"host:65536", ""},
  };
  for (const auto& c : cases) {
    Bytes out;
    auto ok = appendAddress(c.in, out);
    if (c.hex.empty()) {
      EXPECT_FALSE(ok) << c.in;
      continue;
    }
    ASSERT_TRUE(ok) << c.in << ": " << ok.error().text();
    EXPECT_EQ(toHex(out), c.hex) << c.in;
    out.push_back(0xAA);  // payload after the address is not part of it
    auto parsed = parseAddress(out);
    ASSERT_TRUE(parsed) << c.in;
    EXPECT_EQ(parsed->size, out.size() - 1) << c.in;
    EXPECT_EQ(net::joinHostPort(parsed->host, parsed->port), c.in);
  }
  Bytes longName;
  const std::string tooLong = std::string(256, 'a') + ":1";
  const std::string longest = std::string(255, 'a') + ":1";
  EXPECT_FALSE(appendAddress(tooLong, longName));
  EXPECT_TRUE(appendAddress(longest, longName));

  for (std::string_view hex : {"", "01", "017f000001", "0400", "03", "0305616263",
                               "0300"
                               "0050",
                               "05"
                               "7f0000010035"}) {
    EXPECT_FALSE(parseAddress(fromHex(hex))) << hex;
  }
}

}  // namespace
}  // namespace proto::shadowsocks
