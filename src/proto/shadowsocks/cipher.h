// Shadowsocks AEAD keys and the per-session cipher state. A Key is the cipher choice plus the
// master key derived from the password; every connection (and every UDP datagram) derives its own
// subkey from the Key and a fresh salt, so a Key is shared read-only by everything made from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "util/result.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace proto::shadowsocks {

enum class CipherKind {
  kAes128Gcm,
  kAes192Gcm,
  kAes256Gcm,
  kChacha20IetfPoly1305,
  kXChacha20IetfPoly1305,
};

// Which names a lookup takes. The transport forms take the four SIP002 AEAD ciphers and nothing
// else; an engine configuration may also name XChaCha20-Poly1305, which Shadowsocks servers speak.
enum class CipherNames { kTransport, kEngine };

inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kXNonceSize = 24;  // XChaCha20

class Key {
 public:
  Key(CipherKind kind, std::vector<std::uint8_t> master);
  ~Key();
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  CipherKind kind() const { return kind_; }
  // The canonical lower-case name ("aes-256-gcm", "chacha20-ietf-poly1305").
  std::string_view cipherName() const;
  std::size_t keySize() const { return master_.size(); }
  // Salts are as long as the key for every AEAD cipher.
  std::size_t saltSize() const { return master_.size(); }
  std::span<const std::uint8_t> master() const { return master_; }

 private:
  CipherKind kind_;
  std::vector<std::uint8_t> master_;  // wiped on destruction
};

// Finds the cipher for a name in any case: "AES-128-GCM", "AES-192-GCM", "AES-256-GCM",
// "CHACHA20-IETF-POLY1305", or "AEAD_AES_128_GCM", "AEAD_AES_192_GCM", "AEAD_AES_256_GCM",
// "AEAD_CHACHA20_POLY1305"; with kEngine also "XCHACHA20-IETF-POLY1305" and "XCHACHA20-POLY1305".
// The error names no input, since a mangled key text may put the password where the cipher name
// belongs.
util::Result<CipherKind> cipherByName(std::string_view name,
                                      CipherNames names = CipherNames::kTransport);

// The key for `cipherName` made from the password `secret`.
util::Result<std::shared_ptr<const Key>> makeKey(std::string_view cipherName,
                                                 std::string_view secret,
                                                 CipherNames names = CipherNames::kTransport);

// OpenSSL's EVP_BytesToKey with MD5, one round and no salt: how Shadowsocks turns a password into
// a master key of `size` bytes.
std::vector<std::uint8_t> bytesToKey(std::string_view password, std::size_t size);
// HKDF-SHA1 of the master key with the salt and the info "ss-subkey", as long as the master key.
util::Result<std::vector<std::uint8_t>> deriveSubkey(const Key& key,
                                                     std::span<const std::uint8_t> salt);

// One direction of one session: its subkey and the nonce counter. Every seal or
// open uses the next nonce (a 96-bit little-endian counter starting at zero), so the two ends stay
// in step only while every message is processed in order. Not thread-safe.
class Aead {
 public:
  enum class Direction { kSeal, kOpen };
  // A session cipher under the subkey made from `key` and `salt`.
  static util::Result<Aead> make(const Key& key, std::span<const std::uint8_t> salt,
                                 Direction direction);
  Aead(Aead&& o) noexcept;
  Aead& operator=(Aead&& o) noexcept;
  ~Aead();

  // Sealing direction: appends ciphertext and tag of `plain` to `out`.
  util::Result<void> seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out);
  // Opening direction: decrypts `sealed` (ciphertext followed by the tag) into `out`, which must
  // hold sealed.size() - kTagSize bytes. Fails when the tag does not match; the nonce still
  // advances, but a session that failed once is not used again.
  util::Result<void> open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  Aead(CipherKind kind, Direction direction, std::uint64_t id)
      : kind_(kind), id_(id), direction_(direction) {}
  void advance();
  bool usable() const { return id_ != 0 || xchacha_; }
  // The IETF ciphers run on OpenSSL's context of this thread, keyed with `subkey_` for this
  // session (`id_`) when another one used it last; XChaCha20 (which OpenSSL lacks) runs in
  // libsodium under `subkey_`. The subkey is wiped when the session ends.
  EVP_CIPHER_CTX* context() const;
  CipherKind kind_;
  std::uint64_t id_ = 0;  // 0: moved from (or XChaCha20, which needs no context)
  bool xchacha_ = false;
  std::array<std::uint8_t, 32> subkey_{};
  std::size_t subkeySize_ = 0;
  Direction direction_;
  // A little-endian counter; the IETF ciphers take its first kNonceSize bytes.
  std::array<std::uint8_t, kXNonceSize> nonce_{};
};

}  // namespace proto::shadowsocks
