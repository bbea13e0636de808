// The primitives of vmess with the AEAD header: the key derivation (nested HMAC-SHA256 over a path
// of labels), the auth id, the SHAKE128 stream that masks chunk lengths and draws padding, FNV-1a
// and CRC32 checksums, and the per-chunk AEAD of the body.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace proto::vmess {

using Key16 = std::array<std::uint8_t, 16>;
using Hash32 = std::array<std::uint8_t, 32>;

// The user's command key: MD5 of the id and a fixed label.
Key16 commandKey(const std::array<std::uint8_t, 16>& uuid);

// HMAC-SHA256 keyed with "VMess AEAD KDF", wrapped once per label of `path` (each wrap an HMAC
// whose hash is the one before), over `key`.
Hash32 kdf(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);
Key16 kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);

// The 16-byte auth id for `unixSeconds`: time, 4 random bytes and their CRC32, encrypted with a
// key derived from the command key (AES-128, one block).
Key16 authId(const Key16& cmdKey, std::int64_t unixSeconds, std::span<const std::uint8_t, 4> rand);

std::uint32_t fnv1a32(std::span<const std::uint8_t> data);
std::uint32_t crc32(std::span<const std::uint8_t> data);
Key16 md5(std::span<const std::uint8_t> data);
Hash32 sha256(std::span<const std::uint8_t> data);

// AES-128-GCM over one message, for the header parts: `aad` may be empty.
std::vector<std::uint8_t> gcmSeal(const Key16& key, std::span<const std::uint8_t> nonce12,
                                  std::span<const std::uint8_t> plain,
                                  std::span<const std::uint8_t> aad);
util::Result<std::vector<std::uint8_t>> gcmOpen(const Key16& key,
                                                std::span<const std::uint8_t> nonce12,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> aad);

// SHAKE128 of a seed, read two bytes at a time: each value masks one chunk length or, taken modulo
// 64, sizes one chunk's padding.
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const std::uint8_t> seed);
  std::uint16_t next();
  // Raw output, for checks against other implementations.
  void read(std::span<std::uint8_t> out);

 private:
  void permute();
  std::array<std::uint64_t, 25> state_{};
  std::size_t at_ = 0;  // next byte of the rate to read
};

enum class BodyCipher { kAes128Gcm, kChacha20Poly1305 };

// The AEAD of the body chunks in one direction: key from the body key (for ChaCha20 stretched with
// MD5), nonce = 2-byte big-endian chunk count + bytes 2..11 of the body IV.
class ChunkAead {
 public:
  static constexpr std::size_t kOverhead = 16;
  static util::Result<ChunkAead> make(BodyCipher cipher, const Key16& key, const Key16& iv);
  ChunkAead(ChunkAead&& o) noexcept;
  ChunkAead& operator=(ChunkAead&& o) noexcept;
  ~ChunkAead();

  // Appends ciphertext and tag.
  util::Result<void> seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // `sealed` holds ciphertext and tag; `out` has room for sealed.size() - kOverhead bytes.
  util::Result<void> open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  ChunkAead(EVP_CIPHER_CTX* ctx, const Key16& iv) : ctx_(ctx), iv_(iv) {}
  std::array<std::uint8_t, 12> nextNonce();
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Key16 iv_;
  std::uint16_t count_ = 0;
};

}  // namespace proto::vmess
