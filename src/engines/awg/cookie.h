// The two MACs at the end of both handshake messages, and the cookie that mac2 carries when a
// responder under load asks for proof that the initiator owns its source address.
#pragma once

#include <array>
#include <chrono>
#include <optional>

#include "engines/awg/crypto.h"
#include "engines/awg/random.h"
#include "util/clock.h"

namespace engines::awg {

inline constexpr auto kCookieLifetime = std::chrono::seconds(120);

// Sender side, one per peer: writes mac1 (keyed by the peer's public key) and mac2 (keyed by the
// latest cookie the peer sent, while it is fresh), and reads cookie replies.
class awgMacSender {
 public:
  explicit awgMacSender(const Key32& peerPublic);
  // Fills the last 32 bytes of a handshake message.
  void writeMacs(std::span<std::uint8_t> msg, util::TimePoint now);
  // Takes a cookie reply (64 bytes, header not checked) for the last message this side sent.
  bool consumeCookieReply(ByteView reply, util::TimePoint now);
  bool hasFreshCookie(util::TimePoint now) const;

 private:
  Key32 mac1Key_{};
  Key32 cookieKey_{};
  Mac16 lastMac1_{};
  bool sentAny_ = false;
  Mac16 cookie_{};
  std::optional<util::TimePoint> cookieAt_;
};

// Receiver side, one per device: checks mac1 against its own public key and, under load, mac2
// against the cookie of the sender's address; makes the cookie replies.
class awgMacChecker {
 public:
  explicit awgMacChecker(const Key32& ownPublic);
  bool mac1Valid(ByteView msg) const;
  // `source` is the sender's address as bytes (IP and port).
  bool mac2Valid(ByteView msg, ByteView source, util::TimePoint now);
  // A 64-byte reply to `msg` (whose sender index is `receiverIndex`), first 4 bytes `header`.
  Bytes makeCookieReply(std::uint32_t header, ByteView msg, std::uint32_t receiverIndex,
                        ByteView source, util::TimePoint now, awgRandom& rng);

 private:
  Mac16 cookieFor(ByteView source, util::TimePoint now);
  Key32 mac1Key_{};
  Key32 cookieKey_{};
  Key32 secret_{};
  std::optional<util::TimePoint> secretAt_;
};

}  // namespace engines::awg
