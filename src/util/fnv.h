// FNV-1a over bytes, the hash that tells configurations apart. 0 is reserved for "none", so a
// 64-bit hash that comes out 0 is reported as 1. The offset basis is a parameter because the
// configuration hashes do not all use the standard one: each caller names the basis it is
// defined with.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

inline constexpr std::uint64_t kFnv64Basis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ull;
// The basis the liveness supervisor hashes configurations with (fresh or same).
inline constexpr std::uint64_t kFnv64RedialBasis = 0x14650fb0739d0383ull;
inline constexpr std::uint32_t kFnv32Basis = 0x811c9dc5u;
inline constexpr std::uint32_t kFnv32Prime = 0x01000193u;

// Incremental FNV-1a 64, for hashes over a sequence of fields.
class Fnv1a64 {
 public:
  constexpr explicit Fnv1a64(std::uint64_t basis = kFnv64Basis) : h_(basis) {}
  constexpr void add(std::string_view bytes) {
    for (char c : bytes) addByte(static_cast<unsigned char>(c));
  }
  constexpr void addByte(unsigned char b) {
    h_ ^= b;
    h_ *= kFnv64Prime;
  }
  // 0 comes out as 1.
  constexpr std::uint64_t sum() const { return h_ == 0 ? 1 : h_; }

 private:
  std::uint64_t h_;
};

constexpr std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t basis = kFnv64Basis) {
  Fnv1a64 h(basis);
  h.add(bytes);
  return h.sum();
}

// Plain FNV-1a 32 (no value reserved).
constexpr std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = kFnv32Basis;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnv32Prime;
  }
  return h;
}

}  // namespace util
