#include "proto/shadowsocks/framing.h"

#include <algorithm>
#include <string>

namespace proto::shadowsocks {

namespace {

util::Error streamError(std::string text) {
  return util::Error("shadowsocks: " + std::move(text), util::ErrorFlag::kResetsFlow);
}

}  // namespace

util::Result<ChunkEncoder> ChunkEncoder::make(const Key& key, std::vector<std::uint8_t> salt) {
  auto aead = Aead::make(key, salt, Aead::Direction::kSeal);
  if (!aead) return util::fail(aead.error());
  return ChunkEncoder(std::move(*aead), std::move(salt));
}

util::Result<void> ChunkEncoder::encode(std::span<const std::uint8_t> plain,
                                        std::vector<std::uint8_t>& out) {
  if (!saltSent_) {
    out.insert(out.end(), salt_.begin(), salt_.end());
    saltSent_ = true;
  }
  while (!plain.empty()) {
    std::size_t n = std::min(plain.size(), kMaxPayloadSize);
    const std::uint8_t len[2] = {static_cast<std::uint8_t>(n >> 8),
                                 static_cast<std::uint8_t>(n & 0xff)};
    if (auto ok = aead_.seal(len, out); !ok) return ok;
    if (auto ok = aead_.seal(plain.first(n), out); !ok) return ok;
    plain = plain.subspan(n);
  }
  return {};
}

ChunkDecoder::ChunkDecoder(std::shared_ptr<const Key> key, std::vector<std::uint8_t> forbiddenSalt)
    : key_(std::move(key)), forbiddenSalt_(std::move(forbiddenSalt)) {}

std::size_t ChunkDecoder::need() const {
  switch (state_) {
    case State::kSalt:
      return key_->saltSize();
    case State::kLength:
      return 2 + kTagSize;
    case State::kPayload:
      return payloadSize_ + kTagSize;
  }
  return 0;
}

util::Result<void> ChunkDecoder::feed(std::span<const std::uint8_t> in) {
  if (failed_) return util::fail(*failed_);
  while (!in.empty()) {
    std::size_t want = need();
    std::span<const std::uint8_t> unit;
    if (pending_.empty() && in.size() >= want) {
      unit = in.first(want);  // whole unit in the input: no copy
      in = in.subspan(want);
    } else {
      std::size_t n = std::min(want - pending_.size(), in.size());
      pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      if (pending_.size() < want) break;
      unit = pending_;
    }
    auto ok = step(unit);
    pending_.clear();
    if (!ok) {
      failed_ = ok.error();
      return ok;
    }
  }
  return {};
}

util::Result<void> ChunkDecoder::step(std::span<const std::uint8_t> unit) {
  switch (state_) {
    case State::kSalt: {
      if (!forbiddenSalt_.empty() &&
          std::equal(unit.begin(), unit.end(), forbiddenSalt_.begin(), forbiddenSalt_.end())) {
        return util::fail(streamError("server reply repeats the client's salt"));
      }
      auto aead = Aead::make(*key_, unit, Aead::Direction::kOpen);
      if (!aead) return util::fail(aead.error());
      aead_.emplace(std::move(*aead));
      state_ = State::kLength;
      return {};
    }
    case State::kLength: {
      std::uint8_t len[2];
      if (auto ok = aead_->open(unit, len); !ok)
        return util::fail(
            util::Error::wrap("shadowsocks: failed to decrypt payload length", ok.error()));
      std::size_t n = (static_cast<std::size_t>(len[0]) << 8) | len[1];
      if (n > kMaxPayloadSize) {
        return util::fail(streamError("payload length " + std::to_string(n) + " exceeds " +
                                      std::to_string(kMaxPayloadSize)));
      }
      payloadSize_ = n;
      state_ = State::kPayload;
      return {};
    }
    case State::kPayload: {
      // Reclaim space already taken by the reader before growing the buffer.
      if (plainAt_ == plain_.size()) {
        plain_.clear();
        plainAt_ = 0;
      }
      std::size_t at = plain_.size();
      plain_.resize(at + payloadSize_);
      if (auto ok = aead_->open(unit, std::span(plain_).subspan(at)); !ok) {
        plain_.resize(at);
        return util::fail(util::Error::wrap("shadowsocks: failed to decrypt payload", ok.error()));
      }
      state_ = State::kLength;
      return {};
    }
  }
  return {};
}

std::size_t ChunkDecoder::take(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), available());
  std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainAt_), n, out.begin());
  plainAt_ += n;
  if (plainAt_ == plain_.size()) {
    plain_.clear();
    plainAt_ = 0;
  }
  return n;
}

util::Result<std::vector<std::uint8_t>> sealPacket(const Key& key, const SaltGenerator& salts,
                                                   std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(key.saltSize());
  if (auto ok = salts.GetSalt(out); !ok) return util::fail(ok.error());
  auto aead = Aead::make(key, out, Aead::Direction::kSeal);
  if (!aead) return util::fail(aead.error());
  out.reserve(out.size() + plain.size() + kTagSize);
  if (auto ok = aead->seal(plain, out); !ok) return util::fail(ok.error());
  return out;
}

util::Result<void> openPacket(const Key& key, std::span<const std::uint8_t> packet,
                              std::vector<std::uint8_t>& out) {
  if (packet.size() < key.saltSize() + kTagSize)
    return util::fail("shadowsocks: datagram too short");
  auto salt = packet.first(key.saltSize());
  auto aead = Aead::make(key, salt, Aead::Direction::kOpen);
  if (!aead) return util::fail(aead.error());
  auto sealed = packet.subspan(key.saltSize());
  out.resize(sealed.size() - kTagSize);
  if (auto ok = aead->open(sealed, out); !ok) {
    out.clear();
    return util::fail(util::Error::wrap("shadowsocks: failed to decrypt datagram", ok.error()));
  }
  return {};
}

}  // namespace proto::shadowsocks
