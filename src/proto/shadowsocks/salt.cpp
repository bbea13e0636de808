#include "proto/shadowsocks/salt.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>

namespace proto::shadowsocks {

namespace {

util::Result<void> fillRandom(std::span<std::uint8_t> out) {
  if (out.empty()) return {};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return util::fail("shadowsocks: the secure random source failed");
  return {};
}

class RandomSaltGenerator final : public SaltGenerator {
 public:
  util::Result<void> check(std::size_t) const override { return {}; }
  util::Result<void> GetSalt(std::span<std::uint8_t> salt) const override {
    return fillRandom(salt);
  }
};

class PrefixSaltGenerator final : public SaltGenerator {
 public:
  explicit PrefixSaltGenerator(std::vector<std::uint8_t> prefix) : prefix_(std::move(prefix)) {}

  util::Result<void> check(std::size_t saltSize) const override {
    if (prefix_.size() >= saltSize) {
      return util::fail("salt prefix of " + std::to_string(prefix_.size()) +
                        " bytes leaves no random bytes in a salt of " + std::to_string(saltSize) +
                        " bytes");
    }
    return {};
  }

  util::Result<void> GetSalt(std::span<std::uint8_t> salt) const override {
    if (auto ok = check(salt.size()); !ok) return ok;
    std::copy(prefix_.begin(), prefix_.end(), salt.begin());
    return fillRandom(salt.subspan(prefix_.size()));
  }

 private:
  std::vector<std::uint8_t> prefix_;
};

}  // namespace

std::shared_ptr<const SaltGenerator> randomSaltGenerator() {
  static const auto generator = std::make_shared<const RandomSaltGenerator>();
  return generator;
}

std::shared_ptr<const SaltGenerator> prefixSaltGenerator(std::vector<std::uint8_t> prefix) {
  return std::make_shared<const PrefixSaltGenerator>(std::move(prefix));
}

}  // namespace proto::shadowsocks
