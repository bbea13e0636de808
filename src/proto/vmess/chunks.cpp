#include "proto/vmess/chunks.h"

#include <openssl/rand.h>

#include <cstring>

namespace proto::vmess {

std::uint8_t BodyFormat::options() const {
  std::uint8_t o = 0;
  if (chunked) o |= kOptChunkStream;
  if (masking) o |= kOptChunkMasking;
  if (padding) o |= kOptGlobalPadding;
  return o;
}

BodyFormat bodyFormat(Security s) {
  switch (s) {
    case Security::kAes128Gcm:
      return {true, true, true, SecurityByte::kAes128Gcm};
    case Security::kChacha20Poly1305:
      return {true, true, true, SecurityByte::kChacha20Poly1305};
    case Security::kNone:
      return {true, true, false, SecurityByte::kNone};
    case Security::kZero:
      return {false, false, false, SecurityByte::kNone};
  }
  return {};
}

namespace {

util::Result<std::optional<ChunkAead>> aeadFor(Security s, const Key16& key, const Key16& iv) {
  if (s != Security::kAes128Gcm && s != Security::kChacha20Poly1305) {
    return std::optional<ChunkAead>();
  }
  auto a = ChunkAead::make(
      s == Security::kAes128Gcm ? BodyCipher::kAes128Gcm : BodyCipher::kChacha20Poly1305, key, iv);
  if (!a) return util::fail(a.error());
  return std::optional<ChunkAead>(std::move(*a));
}

}  // namespace

ChunkSealer::ChunkSealer(BodyFormat f, std::optional<ChunkAead> aead, const Key16& iv)
    : format_(f), aead_(std::move(aead)), shake_(iv) {}

util::Result<ChunkSealer> ChunkSealer::make(Security s, const Key16& key, const Key16& iv) {
  auto aead = aeadFor(s, key, iv);
  if (!aead) return util::fail(aead.error());
  return ChunkSealer(bodyFormat(s), std::move(*aead), iv);
}

util::Result<void> ChunkSealer::sealOne(std::span<const std::uint8_t> payload,
                                        std::vector<std::uint8_t>& out) {
  std::size_t padding = format_.padding ? shake_.next() % 64 : 0;
  std::size_t size = payload.size() + (aead_ ? ChunkAead::kOverhead : 0) + padding;
  if (size > 0xffff) return util::fail("vmess: chunk too large");
  std::uint16_t mask = format_.masking ? shake_.next() : 0;
  std::uint16_t field = static_cast<std::uint16_t>(size) ^ mask;
  out.push_back(static_cast<std::uint8_t>(field >> 8));
  out.push_back(static_cast<std::uint8_t>(field & 0xff));
  if (aead_) {
    if (auto ok = aead_->seal(payload, out); !ok) return ok;
  } else {
    out.insert(out.end(), payload.begin(), payload.end());
  }
  if (padding > 0) {
    std::size_t at = out.size();
    out.resize(at + padding);
    RAND_bytes(out.data() + at, static_cast<int>(padding));
  }
  return {};
}

util::Result<void> ChunkSealer::seal(std::span<const std::uint8_t> data,
                                     std::vector<std::uint8_t>& out, bool message) {
  if (!format_.chunked) {
    out.insert(out.end(), data.begin(), data.end());
    return {};
  }
  if (message) {
    if (data.size() > kMaxMessagePayload) {
      return util::fail("vmess: udp: datagram larger than " + std::to_string(kMaxMessagePayload) +
                        " bytes");
    }
    return sealOne(data, out);
  }
  while (!data.empty()) {
    std::size_t n = std::min(data.size(), kMaxStreamPayload);
    if (auto ok = sealOne(data.first(n), out); !ok) return ok;
    data = data.subspan(n);
  }
  return {};
}

util::Result<void> ChunkSealer::sealEnd(std::vector<std::uint8_t>& out) {
  if (!format_.chunked) return {};
  return sealOne({}, out);
}

ChunkOpener::ChunkOpener(BodyFormat f, std::optional<ChunkAead> aead, const Key16& iv)
    : format_(f), aead_(std::move(aead)), shake_(iv) {}

util::Result<ChunkOpener> ChunkOpener::make(Security s, const Key16& key, const Key16& iv) {
  auto aead = aeadFor(s, key, iv);
  if (!aead) return util::fail(aead.error());
  return ChunkOpener(bodyFormat(s), std::move(*aead), iv);
}

util::Result<void> ChunkOpener::feed(std::span<const std::uint8_t> in) {
  if (failed_) return util::fail("vmess: body: the stream failed before");
  if (ended_) return {};
  if (!format_.chunked) {
    if (!in.empty()) {
      messages_.emplace_back(in.begin(), in.end());
      bytes_ += in.size();
    }
    return {};
  }
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  buf_.insert(buf_.end(), in.begin(), in.end());
  const std::size_t overhead = aead_ ? ChunkAead::kOverhead : 0;
  // Each pass takes a length or a whole chunk, or stops for more input.
  for (;;) {
    if (!size_) {
      if (pendingSize() < 2) break;
      padding_ = format_.padding ? shake_.next() % 64 : 0;
      std::uint16_t mask = format_.masking ? shake_.next() : 0;
      std::uint16_t field = static_cast<std::uint16_t>((buf_[at_] << 8) | buf_[at_ + 1]) ^ mask;
      at_ += 2;
      if (field == overhead + padding_) {
        ended_ = true;
        size_.reset();
        break;
      }
      if (field < overhead + padding_) {
        failed_ = true;
        return util::fail(util::Error("vmess: body: chunk length " + std::to_string(field) +
                                          " cannot hold its tag and padding",
                                      util::ErrorFlag::kResetsFlow));
      }
      size_ = field;
    }
    if (pendingSize() < *size_) break;
    std::size_t payload = *size_ - padding_ - overhead;
    std::vector<std::uint8_t> plain(payload);
    std::span<const std::uint8_t> sealed(buf_.data() + at_, *size_ - padding_);
    if (aead_) {
      if (auto ok = aead_->open(sealed, plain); !ok) {
        failed_ = true;
        return util::fail(util::Error("vmess: body: " + ok.error().message().substr(7),
                                      util::ErrorFlag::kResetsFlow));
      }
    } else if (payload > 0) {
      std::memcpy(plain.data(), sealed.data(), payload);
    }
    at_ += *size_;
    size_.reset();
    bytes_ += payload;
    messages_.push_back(std::move(plain));
  }
  if (at_ > 64 * 1024 || ended_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
    if (ended_) buf_.clear();
  }
  return {};
}

std::size_t ChunkOpener::take(std::span<std::uint8_t> out, bool message) {
  std::size_t n = 0;
  while (n < out.size() && !messages_.empty()) {
    auto& m = messages_.front();
    std::size_t k = std::min(out.size() - n, m.size() - front_);
    std::memcpy(out.data() + n, m.data() + front_, k);
    n += k;
    front_ += k;
    if (message) {
      bytes_ -= m.size() - (front_ - k);
      messages_.pop_front();
      front_ = 0;
      return n;
    }
    bytes_ -= k;
    if (front_ == m.size()) {
      messages_.pop_front();
      front_ = 0;
    }
  }
  // Empty payloads keep their place as messages: a datagram may be empty.
  if (message && n == 0 && !messages_.empty()) messages_.pop_front();
  return n;
}

}  // namespace proto::vmess
