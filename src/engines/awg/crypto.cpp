#include "engines/awg/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace engines::awg {

namespace {

struct MacDeleter {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// The algorithms are fetched once; a fetched EVP_MAC may be shared between threads.
EVP_MAC* fetched(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (!m) throw std::runtime_error(std::string("OpenSSL has no ") + name);
  return m;
}
EVP_MAC* blake2sMac() {
  static EVP_MAC* m = fetched("BLAKE2SMAC");
  return m;
}
EVP_MAC* hmac() {
  static EVP_MAC* m = fetched("HMAC");
  return m;
}

void runMac(EVP_MAC* alg, const OSSL_PARAM* params, ByteView key,
            std::initializer_list<ByteView> parts, std::uint8_t* out, std::size_t outLen) {
  MacCtx ctx(EVP_MAC_CTX_new(alg));
  std::size_t written = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    throw std::runtime_error("MAC init failed");
  }
  for (ByteView p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), p.data(), p.size()) != 1) {
      throw std::runtime_error("MAC update failed");
    }
  }
  if (EVP_MAC_final(ctx.get(), out, &written, outLen) != 1 || written != outLen) {
    throw std::runtime_error("MAC final failed");
  }
}

std::array<std::uint8_t, 12> counterNonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace

void awgCryptoInit() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium could not be initialised");
  (void)blake2sMac();
  (void)hmac();
}

Key32 awgHash(std::initializer_list<ByteView> parts) {
  Key32 out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2s256(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2s init failed");
  }
  for (ByteView p : parts) {
    if (!p.empty() && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) {
      throw std::runtime_error("BLAKE2s update failed");
    }
  }
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    throw std::runtime_error("BLAKE2s final failed");
  }
  return out;
}

Mac16 awgMac(ByteView key, ByteView data) {
  Mac16 out{};
  std::size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_end()};
  runMac(blake2sMac(), params, key, {data}, out.data(), out.size());
  return out;
}

Key32 awgHmac(ByteView key, std::initializer_list<ByteView> parts) {
  Key32 out{};
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  runMac(hmac(), params, key, parts, out.data(), out.size());
  return out;
}

void awgKdf(const Key32& chainingKey, ByteView input, std::span<Key32> out) {
  Key32 t0 = awgHmac(chainingKey, {input});
  Key32 prev{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint8_t n = static_cast<std::uint8_t>(i + 1);
    const std::uint8_t counter[1] = {n};
    prev = i == 0 ? awgHmac(t0, {ByteView(counter, 1)})
                  : awgHmac(t0, {ByteView(prev), ByteView(counter, 1)});
    out[i] = prev;
  }
  awgWipe(t0);
  awgWipe(prev);
}

bool awgDH(const Key32& priv, const Key32& pub, Key32& shared) {
  return crypto_scalarmult_curve25519(shared.data(), priv.data(), pub.data()) == 0;
}

Key32 awgPublicKey(const Key32& priv) {
  Key32 pub{};
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Key32 awgClampPrivate(Key32 raw) {
  raw[0] &= 248;
  raw[31] = static_cast<std::uint8_t>((raw[31] & 127) | 64);
  return raw;
}

Bytes awgSeal(const Key32& key, std::uint64_t counter, ByteView plain, ByteView ad) {
  Bytes out(plain.size() + kAEADTag);
  unsigned long long len = 0;
  auto nonce = counterNonce(counter);
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(), ad.data(),
                                            ad.size(), nullptr, nonce.data(), key.data());
  out.resize(len);
  return out;
}

bool awgOpen(const Key32& key, std::uint64_t counter, ByteView sealed, ByteView ad, Bytes& plain) {
  if (sealed.size() < kAEADTag) return false;
  plain.resize(sealed.size() - kAEADTag);
  unsigned long long len = 0;
  auto nonce = counterNonce(counter);
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(),
                                                sealed.size(), ad.data(), ad.size(), nonce.data(),
                                                key.data()) != 0) {
    plain.clear();
    return false;
  }
  plain.resize(len);
  return true;
}

Bytes awgXSeal(const Key32& key, ByteView nonce24, ByteView plain, ByteView ad) {
  Bytes out(plain.size() + kAEADTag);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &len, plain.data(), plain.size(),
                                             ad.data(), ad.size(), nullptr, nonce24.data(),
                                             key.data());
  out.resize(len);
  return out;
}

bool awgXOpen(const Key32& key, ByteView nonce24, ByteView sealed, ByteView ad, Bytes& plain) {
  if (sealed.size() < kAEADTag || nonce24.size() != 24) return false;
  plain.resize(sealed.size() - kAEADTag);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, sealed.data(),
                                                 sealed.size(), ad.data(), ad.size(),
                                                 nonce24.data(), key.data()) != 0) {
    plain.clear();
    return false;
  }
  plain.resize(len);
  return true;
}

bool awgEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void awgWipe(std::span<std::uint8_t> s) {
  sodium_memzero(s.data(), s.size());
}

}  // namespace engines::awg
