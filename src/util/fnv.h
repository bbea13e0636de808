// FNV-1a 64 over bytes, the hash that tells configurations apart. 0 is reserved for "none", so a
// hash that comes out 0 is reported as 1.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h == 0 ? 1 : h;
}

}  // namespace util
