#include "proto/shadowsocks/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <string>

namespace proto::shadowsocks {

namespace {

struct CipherInfo {
  CipherKind kind;
  std::string_view name;       // canonical, lower case
  std::string_view aeadAlias;  // the IANA-style alias
  std::size_t keySize;
  bool engineOnly = false;
};

constexpr CipherInfo kCiphers[] = {
    {CipherKind::kAes128Gcm, "aes-128-gcm", "aead_aes_128_gcm", 16},
    {CipherKind::kAes192Gcm, "aes-192-gcm", "aead_aes_192_gcm", 24},
    {CipherKind::kAes256Gcm, "aes-256-gcm", "aead_aes_256_gcm", 32},
    {CipherKind::kChacha20IetfPoly1305, "chacha20-ietf-poly1305", "aead_chacha20_poly1305", 32},
    {CipherKind::kXChacha20IetfPoly1305, "xchacha20-ietf-poly1305", "xchacha20-poly1305", 32, true},
};

const CipherInfo& infoOf(CipherKind kind) {
  for (const auto& c : kCiphers) {
    if (c.kind == kind) return c;
  }
  return kCiphers[0];  // unreachable: every kind is in the table
}

// OpenSSL 3 looks a cipher given as EVP_aes_256_gcm() and friends up again, by name through its
// providers, on every initialisation: once per connection and per datagram here. The fetched
// implementations are kept for the process instead.
const EVP_CIPHER* fetchedCipher(const char* name, const EVP_CIPHER* legacy) {
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return fetched != nullptr ? fetched : legacy;
}

const EVP_CIPHER* evpCipher(CipherKind kind) {
  switch (kind) {
    case CipherKind::kAes128Gcm: {
      static const EVP_CIPHER* c = fetchedCipher("AES-128-GCM", EVP_aes_128_gcm());
      return c;
    }
    case CipherKind::kAes192Gcm: {
      static const EVP_CIPHER* c = fetchedCipher("AES-192-GCM", EVP_aes_192_gcm());
      return c;
    }
    case CipherKind::kAes256Gcm: {
      static const EVP_CIPHER* c = fetchedCipher("AES-256-GCM", EVP_aes_256_gcm());
      return c;
    }
    case CipherKind::kChacha20IetfPoly1305: {
      static const EVP_CIPHER* c = fetchedCipher("ChaCha20-Poly1305", EVP_chacha20_poly1305());
      return c;
    }
    case CipherKind::kXChacha20IetfPoly1305:
      break;
  }
  return nullptr;
}

// HKDF-SHA1 (RFC 5869) on one HMAC-SHA1 context per thread. OpenSSL's own HKDF looks HMAC and
// SHA-1 up by name again inside every derivation, which cost more than the hashing: a subkey is
// derived per datagram each way.
struct HmacSha1 {
  static constexpr std::size_t kSize = 20;
  EVP_MAC_CTX* ctx = nullptr;
  HmacSha1() {
    if (EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) {
      ctx = EVP_MAC_CTX_new(mac);
      EVP_MAC_free(mac);
    }
    if (ctx == nullptr) return;
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  ~HmacSha1() { EVP_MAC_CTX_free(ctx); }
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // out = HMAC(key, the parts one after the other); `key` is never empty here.
  bool mac(std::span<const std::uint8_t> key,
           std::initializer_list<std::span<const std::uint8_t>> parts, std::uint8_t* out) {
    if (EVP_MAC_init(ctx, key.data(), key.size(), nullptr) != 1) return false;
    for (auto part : parts) {
      if (EVP_MAC_update(ctx, part.data(), part.size()) != 1) return false;
    }
    std::size_t n = 0;
    return EVP_MAC_final(ctx, out, &n, kSize) == 1 && n == kSize;
  }
};

util::Error cryptoError(std::string_view what) {
  return util::Error("shadowsocks: " + std::string(what) + " failed in OpenSSL");
}

// Every session of the IETF ciphers runs on one OpenSSL context per thread, cipher and
// direction, keyed for the session that uses it: a session keeps only its subkey and nonce, so an
// idle connection holds no key schedule and no context (about 1 KiB each way for AES-GCM, on every
// one of thousands of connections). A thread that goes on with the same session keeps its key
// loaded; switching sessions costs one key setup.
std::atomic<std::uint64_t> nextSessionId{1};

class ThreadContexts {
 public:
  ThreadContexts() = default;
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;
  ~ThreadContexts() {
    for (auto& slot : slots_) EVP_CIPHER_CTX_free(slot.ctx);  // also wipes the key schedule
  }

  // The context of `kind` in direction `enc` with `subkey` loaded for session `id`, or null.
  EVP_CIPHER_CTX* bind(CipherKind kind, int enc, std::uint64_t id,
                       std::span<const std::uint8_t> subkey) {
    Slot& slot = slots_[static_cast<std::size_t>(kind) * 2 + static_cast<std::size_t>(enc)];
    if (slot.ctx == nullptr) {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr) return nullptr;
      if (EVP_CipherInit_ex(ctx, evpCipher(kind), nullptr, nullptr, nullptr, enc) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kNonceSize, nullptr) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
      }
      slot.ctx = ctx;
      slot.owner = 0;
    }
    if (slot.owner != id) {
      slot.owner = 0;
      if (EVP_CipherInit_ex(slot.ctx, nullptr, nullptr, subkey.data(), nullptr, enc) != 1)
        return nullptr;
      slot.owner = id;
    }
    return slot.ctx;
  }

 private:
  struct Slot {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::uint64_t owner = 0;  // the session whose subkey is loaded; 0: none
  };
  // Per cipher kind, sealing and opening.
  Slot slots_[(static_cast<std::size_t>(CipherKind::kXChacha20IetfPoly1305) + 1) * 2];
};

EVP_CIPHER_CTX* threadContext(CipherKind kind, int enc, std::uint64_t id,
                              std::span<const std::uint8_t> subkey) {
  thread_local ThreadContexts contexts;
  return contexts.bind(kind, enc, id, subkey);
}

}  // namespace

Key::Key(CipherKind kind, std::vector<std::uint8_t> master)
    : kind_(kind), master_(std::move(master)) {}

Key::~Key() {
  if (!master_.empty()) OPENSSL_cleanse(master_.data(), master_.size());
}

std::string_view Key::cipherName() const {
  return infoOf(kind_).name;
}

util::Result<CipherKind> cipherByName(std::string_view name, CipherNames names) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& c : kCiphers) {
    if (c.engineOnly && names != CipherNames::kEngine) continue;
    if (lower == c.name || lower == c.aeadAlias) return c.kind;
  }
  if (names == CipherNames::kEngine) {
    return util::fail(
        "unsupported cipher (supported: AES-128-GCM, AES-192-GCM, AES-256-GCM, "
        "CHACHA20-IETF-POLY1305, XCHACHA20-IETF-POLY1305)");
  }
  return util::fail(
      "unsupported cipher (supported: AES-128-GCM, AES-192-GCM, AES-256-GCM, "
      "CHACHA20-IETF-POLY1305)");
}

std::vector<std::uint8_t> bytesToKey(std::string_view password, std::size_t size) {
  // D_1 = MD5(password), D_i = MD5(D_{i-1} || password); the key is D_1 || D_2 || ... cut to size.
  std::vector<std::uint8_t> out;
  out.reserve(size + 16);
  std::vector<std::uint8_t> block;
  while (out.size() < size) {
    std::vector<std::uint8_t> input(block);
    input.insert(input.end(), password.begin(), password.end());
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_md5(), nullptr);
    OPENSSL_cleanse(input.data(), input.size());
    block.assign(digest, digest + len);
    out.insert(out.end(), block.begin(), block.end());
  }
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(out.data() + size, out.size() - size);
  out.resize(size);
  return out;
}

util::Result<std::shared_ptr<const Key>> makeKey(std::string_view cipherName,
                                                 std::string_view secret, CipherNames names) {
  auto kind = cipherByName(cipherName, names);
  if (!kind) return util::fail(kind.error());
  return std::make_shared<const Key>(*kind, bytesToKey(secret, infoOf(*kind).keySize));
}

util::Result<std::vector<std::uint8_t>> deriveSubkey(const Key& key,
                                                     std::span<const std::uint8_t> salt) {
  thread_local HmacSha1 hmac;
  if (hmac.ctx == nullptr) return util::fail(cryptoError("HMAC context"));
  if (salt.empty()) return util::fail("shadowsocks: salt has the wrong size");

  static const std::uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};
  std::uint8_t prk[HmacSha1::kSize];
  std::uint8_t block[HmacSha1::kSize];
  std::vector<std::uint8_t> subkey(key.keySize());
  struct Wipe {
    std::uint8_t* a;
    std::uint8_t* b;
    ~Wipe() {
      OPENSSL_cleanse(a, HmacSha1::kSize);
      OPENSSL_cleanse(b, HmacSha1::kSize);
    }
  } wipe{prk, block};
  // Extract: PRK = HMAC(salt, master key). Expand: T(i) = HMAC(PRK, T(i-1) | info | i).
  if (!hmac.mac(salt, {key.master()}, prk)) return util::fail(cryptoError("HKDF"));
  std::size_t done = 0;
  for (std::uint8_t i = 1; done < subkey.size(); ++i) {
    const std::uint8_t counter[] = {i};
    const std::span<const std::uint8_t> previous(block, i == 1 ? 0 : HmacSha1::kSize);
    if (!hmac.mac(prk, {previous, kInfo, counter}, block)) return util::fail(cryptoError("HKDF"));
    const std::size_t n = std::min(HmacSha1::kSize, subkey.size() - done);
    std::copy_n(block, n, subkey.begin() + static_cast<std::ptrdiff_t>(done));
    done += n;
  }
  return subkey;
}

util::Result<Aead> Aead::make(const Key& key, std::span<const std::uint8_t> salt,
                              Direction direction) {
  if (salt.size() != key.saltSize()) return util::fail("shadowsocks: salt has the wrong size");
  auto subkey = deriveSubkey(key, salt);
  if (!subkey) return util::fail(subkey.error());
  if (key.kind() == CipherKind::kXChacha20IetfPoly1305) {
    Aead aead(key.kind(), direction, 0);
    aead.xchacha_ = true;
    std::copy(subkey->begin(), subkey->end(), aead.subkey_.begin());
    sodium_memzero(subkey->data(), subkey->size());
    return aead;
  }
  Aead aead(key.kind(), direction, nextSessionId.fetch_add(1));
  std::copy(subkey->begin(), subkey->end(), aead.subkey_.begin());
  aead.subkeySize_ = subkey->size();
  OPENSSL_cleanse(subkey->data(), subkey->size());
  // Fails here rather than at the first message when the cipher cannot be set up at all.
  if (aead.context() == nullptr) return util::fail(cryptoError("cipher init"));
  return aead;
}

EVP_CIPHER_CTX* Aead::context() const {
  return threadContext(kind_, direction_ == Direction::kSeal ? 1 : 0, id_,
                       std::span(subkey_).first(subkeySize_));
}

Aead::Aead(Aead&& o) noexcept
    : kind_(o.kind_),
      id_(o.id_),
      xchacha_(o.xchacha_),
      subkey_(o.subkey_),
      subkeySize_(o.subkeySize_),
      direction_(o.direction_),
      nonce_(o.nonce_) {
  o.id_ = 0;
  o.xchacha_ = false;
  o.subkeySize_ = 0;
  sodium_memzero(o.subkey_.data(), o.subkey_.size());
}

Aead& Aead::operator=(Aead&& o) noexcept {
  if (this != &o) {
    kind_ = o.kind_;
    id_ = o.id_;
    xchacha_ = o.xchacha_;
    subkey_ = o.subkey_;
    subkeySize_ = o.subkeySize_;
    direction_ = o.direction_;
    nonce_ = o.nonce_;
    o.id_ = 0;
    o.xchacha_ = false;
    o.subkeySize_ = 0;
    sodium_memzero(o.subkey_.data(), o.subkey_.size());
  }
  return *this;
}

Aead::~Aead() {
  sodium_memzero(subkey_.data(), subkey_.size());
}

void Aead::advance() {
  for (auto& b : nonce_) {
    if (++b != 0) break;
  }
}

util::Result<void> Aead::seal(std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& out) {
  if (!usable() || direction_ != Direction::kSeal)
    return util::fail("shadowsocks: cipher is not a sealing one");
  std::size_t at = out.size();
  out.resize(at + plain.size() + kTagSize);
  if (xchacha_) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data() + at, out.data() + at + plain.size(), nullptr, plain.data(), plain.size(),
        nullptr, 0, nullptr, nonce_.data(), subkey_.data());
    advance();
    return {};
  }
  EVP_CIPHER_CTX* ctx = context();
  if (ctx == nullptr) {
    out.resize(at);
    return util::fail(cryptoError("cipher init"));
  }
  int len = 0;
  int fin = 0;
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
            EVP_EncryptUpdate(ctx, out.data() + at, &len, plain.data(),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out.data() + at + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize,
                                out.data() + at + plain.size()) == 1;
  advance();
  if (!ok) {
    out.resize(at);
    return util::fail(cryptoError("seal"));
  }
  return {};
}

util::Result<void> Aead::open(std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  if (!usable() || direction_ != Direction::kOpen)
    return util::fail("shadowsocks: cipher is not an opening one");
  if (sealed.size() < kTagSize || out.size() < sealed.size() - kTagSize)
    return util::fail("shadowsocks: sealed message has the wrong size");
  std::size_t n = sealed.size() - kTagSize;
  EVP_CIPHER_CTX* ctx = xchacha_ ? nullptr : context();
  if (!xchacha_ && ctx == nullptr) {
    advance();  // a session that failed once is not used again; the nonce still moves
    return util::fail(cryptoError("cipher init"));
  }
  int len = 0;
  int fin = 0;
  bool ok =
      xchacha_
          ? crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(),
                                                                n, sealed.data() + n, nullptr, 0,
                                                                nonce_.data(), subkey_.data()) == 0
          : EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce_.data()) == 1 &&
                EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                    const_cast<std::uint8_t*>(sealed.data() + n)) == 1 &&
                EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) == 1;
  advance();
  if (!ok) {
    // Nothing of a message that failed authentication may be used.
    OPENSSL_cleanse(out.data(), n);
    return util::fail(
        util::Error("shadowsocks: message authentication failed", util::ErrorFlag::kResetsFlow));
  }
  return {};
}

}  // namespace proto::shadowsocks
