// WireGuard's handshake, Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s, for one peer: the initiator's
// initiation and its reading of the response, the responder's reading of an initiation and its
// response, and the transport keys both derive. Pure: randomness, indices and time come in as
// arguments; MACs and the obfuscation framing are applied by the caller.
#pragma once

#include <array>
#include <cstdint>

#include "engines/awg/crypto.h"
#include "util/result.h"

namespace engines::awg {

struct awgIdentity {
  Key32 priv{};
  Key32 pub{};
  static awgIdentity fromPrivate(const Key32& priv);
};

// The transport keys of one completed handshake.
struct awgSessionKeys {
  Key32 send{};
  Key32 recv{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
};

// What a responder reads from an initiation before it knows which peer sent it.
struct awgInitiationSeen {
  Key32 remoteStatic{};
  Key32 remoteEphemeral{};
  std::array<std::uint8_t, 12> timestamp{};
  Key32 hash{};
  Key32 chainingKey{};
  std::uint32_t remoteIndex = 0;
};

// Decrypts the static key and timestamp of an initiation (148 bytes, header not checked).
util::Result<awgInitiationSeen> awgReadInitiation(const awgIdentity& self, ByteView msg);

class awgHandshake {
 public:
  enum class State { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated };

  awgHandshake(const awgIdentity& self, const Key32& remoteStatic, const Key32& psk);
  ~awgHandshake();
  awgHandshake(const awgHandshake&) = delete;
  awgHandshake& operator=(const awgHandshake&) = delete;

  // Initiator: a 148-byte initiation whose first four bytes are `header` and whose MAC fields
  // are zero.
  Bytes createInitiation(std::uint32_t header, std::uint32_t localIndex, const Key32& ephemeral,
                         std::int64_t wallNs);
  // Initiator: reads a 92-byte response to the initiation in flight.
  util::Result<awgSessionKeys> consumeResponse(ByteView msg);

  // Responder: takes an initiation read by awgReadInitiation that came from this peer; refuses a
  // timestamp not newer than the last one taken (a replayed initiation).
  util::Result<void> acceptInitiation(const awgInitiationSeen& seen);
  // Responder: the 92-byte response (MAC fields zero) and the keys.
  util::Result<std::pair<Bytes, awgSessionKeys>> createResponse(std::uint32_t header,
                                                                std::uint32_t localIndex,
                                                                const Key32& ephemeral);

  State state() const { return state_; }
  std::uint32_t localIndex() const { return localIndex_; }
  const Key32& remoteStatic() const { return remoteStatic_; }
  // Forgets the handshake in flight (after it completed, failed or timed out).
  void clear();

 private:
  awgIdentity self_;
  Key32 remoteStatic_{};
  Key32 psk_{};
  Key32 staticStatic_{};  // DH(own static, peer static), computed once
  bool staticOk_ = false;

  State state_ = State::kZeroed;
  Key32 hash_{};
  Key32 chainingKey_{};
  Key32 localEphemeral_{};
  Key32 remoteEphemeral_{};
  std::uint32_t localIndex_ = 0;
  std::uint32_t remoteIndex_ = 0;
  std::array<std::uint8_t, 12> lastTimestamp_{};
};

}  // namespace engines::awg
