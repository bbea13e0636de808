#include "proto/vmess/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <bit>
#include <cstring>
#include <vector>

namespace proto::vmess {

namespace {

constexpr std::string_view kKdfRoot = "VMess AEAD KDF";
constexpr std::string_view kUserLabel = "c48619fe-8f02-49e0-b9e9-edf763e17e21";

Hash32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Hash32 out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The hash at `level`: level 0 is HMAC-SHA256 under the root label; level n is an HMAC keyed with
// the n-th label whose hash function is level n-1 (block size 64, as SHA-256's).
Hash32 hashAt(std::span<const std::string_view> path, std::size_t level,
              std::span<const std::uint8_t> data) {
  if (level == 0) return hmacSha256(bytesOf(kKdfRoot), data);
  std::array<std::uint8_t, 64> k{};
  std::string_view label = path[level - 1];
  if (label.size() > k.size()) {
    Hash32 h = hashAt(path, level - 1, bytesOf(label));
    std::memcpy(k.data(), h.data(), h.size());
  } else {
    std::memcpy(k.data(), label.data(), label.size());
  }
  std::vector<std::uint8_t> inner(64 + data.size());
  for (std::size_t i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  std::memcpy(inner.data() + 64, data.data(), data.size());
  Hash32 innerHash = hashAt(path, level - 1, inner);
  std::vector<std::uint8_t> outer(64 + innerHash.size());
  for (std::size_t i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer.data() + 64, innerHash.data(), innerHash.size());
  return hashAt(path, level - 1, outer);
}

const EVP_CIPHER* evpCipher(BodyCipher c) {
  return c == BodyCipher::kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
constexpr std::size_t kShakeRate = 168;  // SHAKE128

static_assert(std::endian::native == std::endian::little,
              "the sponge reads its lanes as little-endian bytes");

}  // namespace

Key16 commandKey(const std::array<std::uint8_t, 16>& uuid) {
  std::vector<std::uint8_t> in(uuid.begin(), uuid.end());
  in.insert(in.end(), kUserLabel.begin(), kUserLabel.end());
  return md5(in);
}

Hash32 kdf(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  std::span<const std::string_view> p(path.begin(), path.size());
  return hashAt(p, p.size(), key);
}

Key16 kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  Hash32 h = kdf(key, path);
  Key16 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

Key16 authId(const Key16& cmdKey, std::int64_t unixSeconds, std::span<const std::uint8_t, 4> rand) {
  std::array<std::uint8_t, 16> plain{};
  auto t = static_cast<std::uint64_t>(unixSeconds);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<std::uint8_t>(t >> (56 - 8 * i));
  std::memcpy(plain.data() + 8, rand.data(), 4);
  std::uint32_t crc = crc32(std::span(plain).first(12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  Key16 key = kdf16(cmdKey, {"AES Auth ID Encryption"});
  Key16 out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

std::uint32_t fnv1a32(std::span<const std::uint8_t> data) {
  std::uint32_t h = 0x811c9dc5u;
  for (auto b : data) {
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

std::uint32_t crc32(std::span<const std::uint8_t> data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xffffffffu;
  for (auto b : data) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

Key16 md5(std::span<const std::uint8_t> data) {
  Key16 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

Hash32 sha256(std::span<const std::uint8_t> data) {
  Hash32 out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

std::vector<std::uint8_t> gcmSeal(const Key16& key, std::span<const std::uint8_t> nonce12,
                                  std::span<const std::uint8_t> plain,
                                  std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> out(plain.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce12.data());
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

util::Result<std::vector<std::uint8_t>> gcmOpen(const Key16& key,
                                                std::span<const std::uint8_t> nonce12,
                                                std::span<const std::uint8_t> sealed,
                                                std::span<const std::uint8_t> aad) {
  if (sealed.size() < 16) return util::fail("message too short");
  std::size_t n = sealed.size() - 16;
  std::vector<std::uint8_t> out(n);
  std::array<std::uint8_t, 16> tag;
  std::memcpy(tag.data(), sealed.data() + n, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce12.data());
  if (!aad.empty()) EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data());
  int ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return util::fail("authentication failed");
  return out;
}

ShakeStream::ShakeStream(std::span<const std::uint8_t> seed) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(state_.data());
  std::size_t pos = 0;
  for (auto b : seed) {
    bytes[pos++] ^= b;
    if (pos == kShakeRate) {
      permute();
      pos = 0;
    }
  }
  bytes[pos] ^= 0x1f;  // SHAKE's domain bits and the first padding bit
  bytes[kShakeRate - 1] ^= 0x80;
  permute();
  at_ = 0;
}

void ShakeStream::read(std::span<std::uint8_t> out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(state_.data());
  for (auto& o : out) {
    if (at_ == kShakeRate) {
      permute();
      at_ = 0;
    }
    o = bytes[at_++];
  }
}

std::uint16_t ShakeStream::next() {
  std::uint8_t b[2];
  read(b);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

void ShakeStream::permute() {
  auto& st = state_;
  std::uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < 5; ++i) bc[i] = st[i] ^ st[i + 5] ^ st[i + 10] ^ st[i + 15] ^ st[i + 20];
    for (int i = 0; i < 5; ++i) {
      std::uint64_t t = bc[(i + 4) % 5] ^ std::rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st[j + i] ^= t;
    }
    std::uint64_t t = st[1];
    for (int i = 0; i < 24; ++i) {
      int j = kLanes[i];
      bc[0] = st[j];
      st[j] = std::rotl(t, kRotations[i]);
      t = bc[0];
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = st[j + i];
      for (int i = 0; i < 5; ++i) st[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st[0] ^= kRoundConstants[round];
  }
}

util::Result<ChunkAead> ChunkAead::make(BodyCipher cipher, const Key16& key, const Key16& iv) {
  std::vector<std::uint8_t> k;
  if (cipher == BodyCipher::kAes128Gcm) {
    k.assign(key.begin(), key.end());
  } else {
    Key16 a = md5(key);
    Key16 b = md5(a);
    k.assign(a.begin(), a.end());
    k.insert(k.end(), b.begin(), b.end());
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, evpCipher(cipher), nullptr, k.data(), nullptr, 1) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return util::fail("vmess: cannot set up the body cipher");
  }
  return ChunkAead(ctx, iv);
}

ChunkAead::ChunkAead(ChunkAead&& o) noexcept
    : ctx_(std::exchange(o.ctx_, nullptr)), iv_(o.iv_), count_(o.count_) {}
ChunkAead& ChunkAead::operator=(ChunkAead&& o) noexcept {
  if (this != &o) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(o.ctx_, nullptr);
    iv_ = o.iv_;
    count_ = o.count_;
  }
  return *this;
}
ChunkAead::~ChunkAead() {
  EVP_CIPHER_CTX_free(ctx_);
}

std::array<std::uint8_t, 12> ChunkAead::nextNonce() {
  std::array<std::uint8_t, 12> n;
  std::memcpy(n.data(), iv_.data(), 12);
  n[0] = static_cast<std::uint8_t>(count_ >> 8);
  n[1] = static_cast<std::uint8_t>(count_ & 0xff);
  ++count_;
  return n;
}

util::Result<void> ChunkAead::seal(std::span<const std::uint8_t> plain,
                                   std::vector<std::uint8_t>& out) {
  auto nonce = nextNonce();
  std::size_t at = out.size();
  out.resize(at + plain.size() + kOverhead);
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx_, out.data() + at, &len, plain.data(),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx_, out.data() + at + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kOverhead, out.data() + at + plain.size()) !=
          1) {
    return util::fail("vmess: seal failed");
  }
  return {};
}

util::Result<void> ChunkAead::open(std::span<const std::uint8_t> sealed,
                                   std::span<std::uint8_t> out) {
  auto nonce = nextNonce();
  if (sealed.size() < kOverhead) return util::fail("vmess: chunk shorter than its tag");
  std::size_t n = sealed.size() - kOverhead;
  std::array<std::uint8_t, kOverhead> tag;
  std::memcpy(tag.data(), sealed.data() + n, kOverhead);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx_, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kOverhead, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx_, out.data() + n, &len) != 1) {
    return util::fail("vmess: chunk authentication failed");
  }
  return {};
}

}  // namespace proto::vmess
