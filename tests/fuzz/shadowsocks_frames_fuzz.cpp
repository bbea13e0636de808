// Shadowsocks replies come from the network: the stream decoder, the datagram opener and the
// address parser must turn any bytes into data or a clean error.
//
// Input: byte 0 picks the cipher (bits 0-1) and the mode (bit 2); byte 1 the size of the pieces
// the stream is fed in. Raw mode feeds the rest as ciphertext. Sealed mode reads the rest as
// records [length: 2 bytes][flags: 1 byte][payload] and seals them under the fuzz key (lengths
// above the limit included), so the fuzzer reaches past the tags; a stream without corruption or
// bad lengths must then decode to exactly its payloads.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/shadowsocks/address.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/framing.h"

using namespace proto::shadowsocks;

namespace {

const char* const kCiphers[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm",
                                "chacha20-ietf-poly1305"};

const std::shared_ptr<const Key>& fuzzKey(int i) {
  static const std::shared_ptr<const Key> keys[] = {
      *makeKey(kCiphers[0], "fuzz"), *makeKey(kCiphers[1], "fuzz"), *makeKey(kCiphers[2], "fuzz"),
      *makeKey(kCiphers[3], "fuzz")};
  return keys[i];
}

// Feeds `wire` in pieces; returns the payload and whether the decoder accepted everything.
std::pair<std::vector<std::uint8_t>, bool> decode(const std::shared_ptr<const Key>& key,
                                                  std::span<const std::uint8_t> wire,
                                                  std::size_t piece) {
  ChunkDecoder dec(key);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  bool ok = true;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    auto fed = dec.feed(wire.subspan(at, std::min(piece, wire.size() - at)));
    while (dec.available() > 0) {
      auto n = dec.take(buf);
      out.insert(out.end(), buf, buf + n);
    }
    if (!fed) {
      if (!fed.error().hasFlag(util::ErrorFlag::kResetsFlow)) std::abort();  // flows reset
      ok = false;
      break;
    }
  }
  if (out.size() > wire.size()) std::abort();
  return {out, ok && !dec.midMessage()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto& key = fuzzKey(data[0] & 3);
  bool sealedMode = (data[0] & 4) != 0;
  std::size_t piece = std::size_t{data[1]} + 1;
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  if (!sealedMode) {
    decode(key, rest, piece);
    std::vector<std::uint8_t> plain;
    if (openPacket(*key, rest, plain)) parseAddress(plain);
    if (auto a = parseAddress(rest); a && a->size > rest.size()) std::abort();
    return 0;
  }

  std::vector<std::uint8_t> salt(key->saltSize(), 0x5a);
  auto sealer = Aead::make(*key, salt, Aead::Direction::kSeal);
  if (!sealer) std::abort();
  std::vector<std::uint8_t> wire = salt;
  std::vector<std::uint8_t> expected;
  bool clean = true;
  while (rest.size() >= 3) {
    std::size_t len = (std::size_t{rest[0]} << 8) | rest[1];
    std::uint8_t flags = rest[2];
    rest = rest.subspan(3);
    std::size_t have = std::min(len, rest.size());
    const std::uint8_t lenBytes[2] = {static_cast<std::uint8_t>(len >> 8),
                                      static_cast<std::uint8_t>(len & 0xff)};
    if (!sealer->seal(lenBytes, wire)) std::abort();
    if (!sealer->seal(rest.first(have), wire)) std::abort();
    if (len > kMaxPayloadSize || have < len) clean = false;
    if (flags & 1) {
      wire[wire.size() - 1 - (flags >> 1) % (have + kTagSize)] ^= 0x01;
      clean = false;
    }
    expected.insert(expected.end(), rest.begin(), rest.begin() + static_cast<long>(have));
    rest = rest.subspan(have);
  }
  auto [out, ok] = decode(key, wire, piece);
  if (clean && (!ok || out != expected)) std::abort();
  return 0;
}
