// Transport sessions: the keys of one handshake with their send counter and receive window, the
// three slots a peer keeps them in while keys rotate, and the data messages sealed with them.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>

#include "engines/awg/noise.h"
#include "util/clock.h"
#include "util/result.h"

namespace engines::awg {

// Limits of one keypair, as WireGuard fixes them.
inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = UINT64_MAX - (1ull << 13);
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);

// The receive counters seen: a sliding window of 2048 bits over the highest counter, kept as a
// ring of 64-bit words. One word is always being recycled, so the last 1984 counters below the
// highest are tracked exactly; anything older is refused.
class awgReplayWindow {
 public:
  static constexpr std::uint64_t kBits = 2048;
  static constexpr std::uint64_t kTracked = kBits - 64;

  // True when `counter` was not seen and is not too old; it is then recorded.
  bool accept(std::uint64_t counter);
  // The same test without recording (to skip decrypting what would be refused).
  bool wouldAccept(std::uint64_t counter) const;

 private:
  std::array<std::uint64_t, kBits / 64> ring_{};
  std::uint64_t highest_ = 0;
};

struct awgKeypair {
  awgSessionKeys keys;
  util::TimePoint created{};
  std::uint64_t sendCounter = 0;
  awgReplayWindow replay;

  ~awgKeypair();
};

// Previous, current and next keypair of one peer. The initiator uses new keys at once; the
// responder holds them as "next" until the initiator proves it has them by sending with them.
class awgKeypairs {
 public:
  void install(const awgSessionKeys& keys, util::TimePoint now);
  // The keypair a data message addressed to `localIndex` is for, if any.
  std::shared_ptr<awgKeypair> find(std::uint32_t localIndex) const;
  // A data message was authenticated with `kp`: a "next" keypair becomes current.
  void confirmed(const std::shared_ptr<awgKeypair>& kp);
  // The keypair to send with, if it is still usable at `now`.
  std::shared_ptr<awgKeypair> sending(util::TimePoint now) const;
  const std::shared_ptr<awgKeypair>& current() const { return current_; }
  const std::shared_ptr<awgKeypair>& next() const { return next_; }
  const std::shared_ptr<awgKeypair>& previous() const { return previous_; }
  void clear();

 private:
  std::shared_ptr<awgKeypair> previous_, current_, next_;
};

// A data message for `packet` (padded to 16 bytes), first 4 bytes `header`; fails when the
// keypair may send no more.
util::Result<Bytes> awgSealTransport(awgKeypair& kp, std::uint32_t header, ByteView packet,
                                     util::TimePoint now);
// The plaintext of a data message (its padding included; empty for a keepalive). A message that
// does not authenticate, or whose counter was seen or is too old, is refused.
util::Result<Bytes> awgOpenTransport(awgKeypair& kp, ByteView msg, util::TimePoint now);

}  // namespace engines::awg
