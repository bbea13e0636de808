// Where the device's randomness comes from: ephemeral keys, indices, padding, junk. The device
// takes it as a dependency so that tests can replay one exact run.
#pragma once

#include <cstdint>
#include <span>

#include "engines/awg/crypto.h"

namespace engines::awg {

class awgRandom {
 public:
  virtual ~awgRandom() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint32_t u32();
  // Uniform in [0, n); n > 0.
  std::uint64_t below(std::uint64_t n);
  // Uniform in [lo, hi]; lo <= hi.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi);
  Key32 key();
};

// The operating system's secure random source.
awgRandom& awgSystemRandom();

// A ChaCha20 keystream from a seed: the same seed gives the same bytes. For tests and vectors only.
class awgSeededRandom final : public awgRandom {
 public:
  explicit awgSeededRandom(std::uint64_t seed);
  void fill(std::span<std::uint8_t> out) override;

 private:
  Key32 key_{};
  std::uint64_t block_ = 0;
};

}  // namespace engines::awg
