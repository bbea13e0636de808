// Where session salts come from. A salt must never repeat under one key (it picks the subkey, and
// the nonces restart at zero for every subkey), so every generator keeps most of the salt random.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/result.h"

namespace proto::shadowsocks {

class SaltGenerator {
 public:
  virtual ~SaltGenerator() = default;
  // Whether salts of `saltSize` bytes can be made: fails when too little of it would be random.
  virtual util::Result<void> check(std::size_t saltSize) const = 0;
  // Fills `salt` with a fresh salt.
  virtual util::Result<void> GetSalt(std::span<std::uint8_t> salt) const = 0;
};

// Fully random salts from the system's secure random source.
std::shared_ptr<const SaltGenerator> randomSaltGenerator();

// Salts that begin with `prefix` and are random after it. Some networks let a connection pass on
// the look of its first bytes; the prefix makes those bytes look like an allowed protocol. A prefix
// as long as the salt, or longer, would make every salt the same and is refused by check() and
// GetSalt().
std::shared_ptr<const SaltGenerator> prefixSaltGenerator(std::vector<std::uint8_t> prefix);

}  // namespace proto::shadowsocks
