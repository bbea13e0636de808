// One peer of the device, as a pure state machine: datagrams in, datagrams and packets out.
// Sockets, timers and the in-tunnel stack sit on top of it; it takes the time of every event as
// an argument (monotonic `now` from util::Clock, wall time for the handshake timestamp) and keeps
// the instants a timer driver needs to decide on retries, rekeying and keepalives.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engines/awg/cookie.h"
#include "engines/awg/framing.h"
#include "engines/awg/keypair.h"
#include "engines/awg/noise.h"
#include "engines/awg/random.h"

namespace engines::awg {

struct awgSessionSettings {
  Key32 privateKey{};
  Key32 peerPublicKey{};
  Key32 presharedKey{};  // zeros: none
  awgObfuscation obfuscation;
};

struct awgReceived {
  enum class Kind {
    kDropped,            // `why` says what was wrong
    kHandshakeAnswered,  // an initiation was taken; `reply` holds the response
    kHandshakeComplete,  // a response was taken; `reply` holds a keepalive that confirms the keys
    kCookieSent,         // under load: `reply` holds a cookie reply instead of a response
    kCookieTaken,        // the peer's cookie is stored; the next initiation carries mac2
    kKeepalive,
    kData,  // `packet` holds the inner packet (with the sender's zero padding)
  };
  Kind kind = Kind::kDropped;
  std::string why;
  std::vector<Bytes> reply;
  Bytes packet;
};

// Instants of the last events, for the timer driver.
struct awgPeerTimes {
  std::optional<util::TimePoint> handshakeSent;
  std::optional<util::TimePoint> handshakeCompleted;
  std::optional<util::TimePoint> lastSent;
  std::optional<util::TimePoint> lastReceived;
  std::int64_t lastHandshakeWallNs = 0;
  int attempts = 0;  // initiations since the last completed handshake
};

class awgPeerSession {
 public:
  // `rng` must outlive the session.
  awgPeerSession(const awgSessionSettings& settings, awgRandom& rng);
  ~awgPeerSession();
  awgPeerSession(const awgPeerSession&) = delete;
  awgPeerSession& operator=(const awgPeerSession&) = delete;

  // Initiator: the datagrams of a new handshake, in sending order (signature packets, junk, the
  // initiation).
  std::vector<Bytes> beginHandshake(util::TimePoint now, std::int64_t wallNs);
  // One datagram from the peer's address; `source` is that address as bytes (for cookies).
  awgReceived receive(ByteView datagram, ByteView source, util::TimePoint now, std::int64_t wallNs);
  // A data datagram for `packet` (empty: a keepalive); fails when there are no usable keys.
  util::Result<Bytes> seal(ByteView packet, util::TimePoint now);

  // A responder under load answers initiations without a valid mac2 with a cookie reply.
  void setUnderLoad(bool on) { underLoad_ = on; }

  const awgPeerTimes& times() const { return times_; }
  const awgKeypairs& keypairs() const { return keypairs_; }
  bool handshakeInFlight() const {
    return handshake_.state() == awgHandshake::State::kInitiationCreated;
  }
  // The keys this side started are old or used enough that a new handshake is due.
  bool needsRekey(util::TimePoint now) const;
  const awgIdentity& identity() const { return identity_; }
  // Drops (and zeroes) every keypair: keys nobody renewed in time are not kept around.
  void clearKeys() { keypairs_.clear(); }
  // Forgets the initiation in flight: an abandoned handshake is not answered later.
  void abandonHandshake() { handshake_.clear(); }

 private:
  awgReceived drop(std::string why) const;
  std::uint32_t newIndex();
  awgReceived onInitiation(ByteView msg, ByteView source, util::TimePoint now);
  awgReceived onResponse(ByteView msg, ByteView source, util::TimePoint now);
  awgReceived onCookie(ByteView msg, util::TimePoint now);
  awgReceived onTransport(ByteView msg, util::TimePoint now);
  Bytes frame(awgMsgType t, Bytes msg, util::TimePoint now);
  Bytes cookieReply(ByteView msg, std::uint32_t senderIndex, ByteView source, util::TimePoint now);

  awgIdentity identity_;
  awgObfuscation obf_;
  awgRandom& rng_;
  awgHandshake handshake_;
  awgMacSender macSender_;
  awgMacChecker macChecker_;
  awgKeypairs keypairs_;
  awgPeerTimes times_;
  std::uint32_t signatureCounter_ = 0;
  bool underLoad_ = false;
};

}  // namespace engines::awg
