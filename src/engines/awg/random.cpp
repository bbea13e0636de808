#include "engines/awg/random.h"

#include <sodium.h>

namespace engines::awg {

std::uint32_t awgRandom::u32() {
  std::uint8_t b[4];
  fill(b);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t awgRandom::below(std::uint64_t n) {
  // Rejection sampling keeps the result unbiased.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint8_t b[8];
    fill(b);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    if (v < limit) return v % n;
  }
}

std::uint64_t awgRandom::between(std::uint64_t lo, std::uint64_t hi) {
  if (hi - lo == UINT64_MAX) {
    std::uint8_t b[8];
    fill(b);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
  }
  return lo + below(hi - lo + 1);
}

Key32 awgRandom::key() {
  Key32 k{};
  fill(k);
  return k;
}

namespace {
class SystemRandom final : public awgRandom {
 public:
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};
}  // namespace

awgRandom& awgSystemRandom() {
  awgCryptoInit();
  static SystemRandom r;
  return r;
}

awgSeededRandom::awgSeededRandom(std::uint64_t seed) {
  for (int i = 0; i < 8; ++i) key_[i] = static_cast<std::uint8_t>(seed >> (8 * i));
}

void awgSeededRandom::fill(std::span<std::uint8_t> out) {
  // One nonce per call: the stream never repeats within a run.
  std::uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(block_ >> (8 * i));
  ++block_;
  crypto_stream_chacha20_ietf(out.data(), out.size(), nonce, key_.data());
}

}  // namespace engines::awg
