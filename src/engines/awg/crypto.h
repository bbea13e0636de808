// The primitives of WireGuard's Noise IKpsk2 construction: BLAKE2s (hash, keyed MAC, HMAC and the
// HKDF built on it), X25519, ChaCha20-Poly1305 with a counter nonce and XChaCha20-Poly1305.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace engines::awg {

using Key32 = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kAEADTag = 16;

// Calls the libraries' one-time set-up; safe to call any number of times.
void awgCryptoInit();

// BLAKE2s-256 over the concatenation of the parts.
Key32 awgHash(std::initializer_list<ByteView> parts);
// BLAKE2s keyed with `key`, 16 bytes of output (WireGuard's MAC).
Mac16 awgMac(ByteView key, ByteView data);
// HMAC over BLAKE2s-256.
Key32 awgHmac(ByteView key, std::initializer_list<ByteView> parts);
// HKDF with HMAC-BLAKE2s as WireGuard uses it: n outputs from the chaining key and the input.
void awgKdf(const Key32& chainingKey, ByteView input, std::span<Key32> out);

// X25519. False when the result is all zeros (a low-order public key).
bool awgDH(const Key32& priv, const Key32& pub, Key32& shared);
Key32 awgPublicKey(const Key32& priv);
// A private key clamped as X25519 expects.
Key32 awgClampPrivate(Key32 raw);

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes + the counter little-endian.
Bytes awgSeal(const Key32& key, std::uint64_t counter, ByteView plain, ByteView ad);
bool awgOpen(const Key32& key, std::uint64_t counter, ByteView sealed, ByteView ad, Bytes& plain);
// XChaCha20-Poly1305 with a 24-byte nonce (the cookie reply).
Bytes awgXSeal(const Key32& key, ByteView nonce24, ByteView plain, ByteView ad);
bool awgXOpen(const Key32& key, ByteView nonce24, ByteView sealed, ByteView ad, Bytes& plain);

// Constant-time equality of two byte ranges of the same size.
bool awgEqual(ByteView a, ByteView b);
// Overwrites secrets that go out of use.
void awgWipe(std::span<std::uint8_t> s);

}  // namespace engines::awg
