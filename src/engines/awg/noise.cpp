#include "engines/awg/noise.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "engines/awg/messages.h"

namespace engines::awg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

ByteView view(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// C = Hash(CONSTRUCTION), H = Hash(C || IDENTIFIER): the same for every handshake.
const Key32& initialChainingKey() {
  static const Key32 ck = awgHash({view(kConstruction)});
  return ck;
}
const Key32& initialHash() {
  static const Key32 h = awgHash({initialChainingKey(), view(kIdentifier)});
  return h;
}

void mixHash(Key32& h, ByteView data) {
  h = awgHash({h, data});
}

Key32 kdf1(const Key32& ck, ByteView input) {
  Key32 out[1];
  awgKdf(ck, input, out);
  return out[0];
}

void kdf2(Key32& ck, ByteView input, Key32& key) {
  Key32 out[2];
  awgKdf(ck, input, out);
  ck = out[0];
  key = out[1];
  awgWipe(out[1]);
}

util::Error handshakeError(std::string text) {
  return util::Error("awg: " + std::move(text));
}

}  // namespace

std::array<std::uint8_t, 12> awgTai64n(std::int64_t wallNs) {
  std::array<std::uint8_t, 12> out{};
  const std::uint64_t secs = (1ull << 62) + static_cast<std::uint64_t>(wallNs / 1000000000);
  const std::uint32_t nanos = static_cast<std::uint32_t>(wallNs % 1000000000);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

awgIdentity awgIdentity::fromPrivate(const Key32& priv) {
  awgIdentity id;
  id.priv = awgClampPrivate(priv);
  id.pub = awgPublicKey(id.priv);
  return id;
}

util::Result<awgInitiationSeen> awgReadInitiation(const awgIdentity& self, ByteView msg) {
  if (msg.size() != kInitiationSize) return util::fail(handshakeError("initiation of wrong size"));
  awgInitiationSeen seen;
  seen.remoteIndex = awgLoad32(msg.data() + kInitSender);
  std::memcpy(seen.remoteEphemeral.data(), msg.data() + kInitEphemeral, 32);
  Key32 ck = initialChainingKey();
  Key32 h = initialHash();
  mixHash(h, self.pub);
  ck = kdf1(ck, seen.remoteEphemeral);
  mixHash(h, seen.remoteEphemeral);
  Key32 shared{}, key{};
  if (!awgDH(self.priv, seen.remoteEphemeral, shared)) {
    return util::fail(handshakeError("initiation with a low-order ephemeral key"));
  }
  kdf2(ck, shared, key);
  ByteView sealedStatic = msg.subspan(kInitStatic, 32 + kAEADTag);
  Bytes plain;
  if (!awgOpen(key, 0, sealedStatic, h, plain)) {
    return util::fail(handshakeError("initiation static key does not decrypt"));
  }
  std::memcpy(seen.remoteStatic.data(), plain.data(), 32);
  mixHash(h, sealedStatic);
  if (!awgDH(self.priv, seen.remoteStatic, shared)) {
    return util::fail(handshakeError("initiation from a low-order static key"));
  }
  kdf2(ck, shared, key);
  ByteView sealedTime = msg.subspan(kInitTimestamp, 12 + kAEADTag);
  if (!awgOpen(key, 0, sealedTime, h, plain)) {
    return util::fail(handshakeError("initiation timestamp does not decrypt"));
  }
  std::memcpy(seen.timestamp.data(), plain.data(), 12);
  mixHash(h, sealedTime);
  awgWipe(shared);
  awgWipe(key);
  seen.hash = h;
  seen.chainingKey = ck;
  return seen;
}

awgHandshake::awgHandshake(const awgIdentity& self, const Key32& remoteStatic, const Key32& psk)
    : self_(self), remoteStatic_(remoteStatic), psk_(psk) {
  staticOk_ = awgDH(self_.priv, remoteStatic_, staticStatic_);
}

awgHandshake::~awgHandshake() {
  clear();
  awgWipe(staticStatic_);
  awgWipe(psk_);
  awgWipe(self_.priv);
}

void awgHandshake::clear() {
  awgWipe(hash_);
  awgWipe(chainingKey_);
  awgWipe(localEphemeral_);
  awgWipe(remoteEphemeral_);
  state_ = State::kZeroed;
  localIndex_ = 0;
  remoteIndex_ = 0;
}

Bytes awgHandshake::createInitiation(std::uint32_t header, std::uint32_t localIndex,
                                     const Key32& ephemeral, std::int64_t wallNs) {
  Bytes msg(kInitiationSize, 0);
  awgStore32(msg.data(), header);
  awgStore32(msg.data() + kInitSender, localIndex);
  localEphemeral_ = awgClampPrivate(ephemeral);
  const Key32 ephemeralPub = awgPublicKey(localEphemeral_);
  chainingKey_ = initialChainingKey();
  hash_ = initialHash();
  mixHash(hash_, remoteStatic_);
  chainingKey_ = kdf1(chainingKey_, ephemeralPub);
  std::memcpy(msg.data() + kInitEphemeral, ephemeralPub.data(), 32);
  mixHash(hash_, ephemeralPub);
  Key32 shared{}, key{};
  awgDH(localEphemeral_, remoteStatic_, shared);
  kdf2(chainingKey_, shared, key);
  Bytes sealedStatic = awgSeal(key, 0, self_.pub, hash_);
  std::memcpy(msg.data() + kInitStatic, sealedStatic.data(), sealedStatic.size());
  mixHash(hash_, sealedStatic);
  kdf2(chainingKey_, staticStatic_, key);
  const auto ts = awgTai64n(wallNs);
  Bytes sealedTime = awgSeal(key, 0, ts, hash_);
  std::memcpy(msg.data() + kInitTimestamp, sealedTime.data(), sealedTime.size());
  mixHash(hash_, sealedTime);
  awgWipe(shared);
  awgWipe(key);
  localIndex_ = localIndex;
  state_ = State::kInitiationCreated;
  return msg;
}

util::Result<awgSessionKeys> awgHandshake::consumeResponse(ByteView msg) {
  if (msg.size() != kResponseSize) return util::fail(handshakeError("response of wrong size"));
  if (state_ != State::kInitiationCreated) {
    return util::fail(handshakeError("response without an initiation in flight"));
  }
  if (awgLoad32(msg.data() + kRespReceiver) != localIndex_) {
    return util::fail(handshakeError("response for another initiation"));
  }
  Key32 ck = chainingKey_, h = hash_;
  Key32 ephemeral{};
  std::memcpy(ephemeral.data(), msg.data() + kRespEphemeral, 32);
  mixHash(h, ephemeral);
  ck = kdf1(ck, ephemeral);
  Key32 shared{};
  if (!awgDH(localEphemeral_, ephemeral, shared)) {
    return util::fail(handshakeError("response with a low-order ephemeral key"));
  }
  ck = kdf1(ck, shared);
  awgDH(self_.priv, ephemeral, shared);
  ck = kdf1(ck, shared);
  Key32 out[3];
  awgKdf(ck, psk_, out);
  ck = out[0];
  mixHash(h, out[1]);
  ByteView sealedEmpty = msg.subspan(kRespEmpty, kAEADTag);
  Bytes plain;
  if (!awgOpen(out[2], 0, sealedEmpty, h, plain)) {
    return util::fail(handshakeError("response does not decrypt"));
  }
  mixHash(h, sealedEmpty);
  awgSessionKeys keys;
  Key32 tk[2];
  awgKdf(ck, {}, tk);
  keys.send = tk[0];
  keys.recv = tk[1];
  keys.localIndex = localIndex_;
  keys.remoteIndex = awgLoad32(msg.data() + kRespSender);
  keys.initiator = true;
  awgWipe(shared);
  for (auto& k : out) awgWipe(k);
  for (auto& k : tk) awgWipe(k);
  awgWipe(ck);
  clear();
  return keys;
}

util::Result<void> awgHandshake::acceptInitiation(const awgInitiationSeen& seen) {
  if (!awgEqual(seen.remoteStatic, remoteStatic_)) {
    return util::fail(handshakeError("initiation from another peer"));
  }
  if (!staticOk_) return util::fail(handshakeError("peer key is of low order"));
  // The timestamp is big-endian, so byte order is time order.
  if (std::lexicographical_compare(seen.timestamp.begin(), seen.timestamp.end(),
                                   lastTimestamp_.begin(), lastTimestamp_.end()) ||
      seen.timestamp == lastTimestamp_) {
    return util::fail(handshakeError("replayed initiation (timestamp not newer)"));
  }
  lastTimestamp_ = seen.timestamp;
  hash_ = seen.hash;
  chainingKey_ = seen.chainingKey;
  remoteEphemeral_ = seen.remoteEphemeral;
  remoteIndex_ = seen.remoteIndex;
  state_ = State::kInitiationConsumed;
  return {};
}

util::Result<std::pair<Bytes, awgSessionKeys>> awgHandshake::createResponse(
    std::uint32_t header, std::uint32_t localIndex, const Key32& ephemeral) {
  if (state_ != State::kInitiationConsumed) {
    return util::fail(handshakeError("no initiation to respond to"));
  }
  Bytes msg(kResponseSize, 0);
  awgStore32(msg.data(), header);
  awgStore32(msg.data() + kRespSender, localIndex);
  awgStore32(msg.data() + kRespReceiver, remoteIndex_);
  localEphemeral_ = awgClampPrivate(ephemeral);
  const Key32 ephemeralPub = awgPublicKey(localEphemeral_);
  std::memcpy(msg.data() + kRespEphemeral, ephemeralPub.data(), 32);
  mixHash(hash_, ephemeralPub);
  chainingKey_ = kdf1(chainingKey_, ephemeralPub);
  Key32 shared{};
  if (!awgDH(localEphemeral_, remoteEphemeral_, shared)) {
    clear();
    return util::fail(handshakeError("initiation with a low-order ephemeral key"));
  }
  chainingKey_ = kdf1(chainingKey_, shared);
  awgDH(localEphemeral_, remoteStatic_, shared);
  chainingKey_ = kdf1(chainingKey_, shared);
  Key32 out[3];
  awgKdf(chainingKey_, psk_, out);
  chainingKey_ = out[0];
  mixHash(hash_, out[1]);
  Bytes sealedEmpty = awgSeal(out[2], 0, {}, hash_);
  std::memcpy(msg.data() + kRespEmpty, sealedEmpty.data(), sealedEmpty.size());
  mixHash(hash_, sealedEmpty);
  awgSessionKeys keys;
  Key32 tk[2];
  awgKdf(chainingKey_, {}, tk);
  keys.recv = tk[0];
  keys.send = tk[1];
  keys.localIndex = localIndex;
  keys.remoteIndex = remoteIndex_;
  keys.initiator = false;
  awgWipe(shared);
  for (auto& k : out) awgWipe(k);
  for (auto& k : tk) awgWipe(k);
  clear();
  return std::make_pair(std::move(msg), keys);
}

}  // namespace engines::awg
