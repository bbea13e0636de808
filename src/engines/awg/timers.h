// The protocol's timers for one peer as a pure state machine: the device reports what it sent and
// received with the time, and asks at each instant which timer actions are due and when to ask
// again. Keeps WireGuard's behaviour (handshake retries with jitter and a give-up, rekeying,
// passive and persistent keepalives, a new handshake when the peer stops answering, zeroing keys
// that have not been renewed) with the timer settings of the AmneziaWG 3.x overrides.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"

namespace engines::awg {

struct awgTimerSettings {
  util::Duration rekeyAfterTime = std::chrono::seconds(120);
  util::Duration rejectAfterTime = std::chrono::seconds(180);
  util::Duration rekeyTimeout = std::chrono::seconds(5);
  util::Duration keepaliveTimeout = std::chrono::seconds(10);
  // Retries after the first initiation of a handshake before giving up (90 s at 5 s each).
  std::uint32_t maxHandshakeAttempts = 18;
  util::Duration persistentKeepalive = util::Duration::zero();  // zero: off

  // From the device's timer keys ("rekey_after_time", ... in seconds; zero keeps the default).
  static awgTimerSettings from(const std::map<std::string, std::uint32_t>& timing,
                               std::uint32_t persistentKeepaliveSec);
};

enum class awgTimerAction {
  kRetryHandshake,  // the initiation went unanswered for the rekey timeout
  kGiveUp,          // too many retries: the handshake is abandoned, staged packets dropped
  kNewHandshake,    // data went out and nothing came back for keepalive + rekey timeout
  kSendKeepalive,   // data came in and nothing went out for the keepalive timeout
  kPersistentKeepalive,
  kZeroKeys,  // no new keys for three times the reject-after time
};

class awgTimers {
 public:
  explicit awgTimers(awgTimerSettings s = {}) : s_(s) {}
  void setSettings(const awgTimerSettings& s);
  const awgTimerSettings& settings() const { return s_; }

  // An initiation went out; `retry` when it repeats the handshake in flight. `jitter` (up to a
  // third of a second) spreads the retries of many devices.
  void initiationSent(util::TimePoint now, bool retry, util::Duration jitter);
  void handshakeComplete(util::TimePoint now);
  // Any authenticated datagram (data, keepalive, handshake message) sent / received.
  void anySent(util::TimePoint now);
  void anyReceived(util::TimePoint now);
  // A data message with a packet in it (not a keepalive) sent / received.
  void dataSent(util::TimePoint now);
  void dataReceived(util::TimePoint now);
  // The keys were dropped (zeroed or the device reconfigured).
  void keysCleared();

  bool handshakeInFlight() const { return inFlight_; }
  // Initiations of the handshake in flight (0 when none).
  std::uint32_t attempts() const { return attempts_; }
  // A new handshake may start now (none in flight and none started within the rekey timeout).
  bool mayInitiate(util::TimePoint now) const;

  // The actions due at `now`, in order; each is consumed.
  std::vector<awgTimerAction> poll(util::TimePoint now);
  // The earliest instant an action falls due, if any.
  std::optional<util::TimePoint> nextDue() const;

 private:
  awgTimerSettings s_;
  bool inFlight_ = false;
  std::uint32_t attempts_ = 0;
  std::optional<util::TimePoint> lastInitiation_;
  std::optional<util::TimePoint> retryDue_;
  std::optional<util::TimePoint> keepaliveDue_;
  std::optional<util::TimePoint> newHandshakeDue_;
  std::optional<util::TimePoint> persistentDue_;
  std::optional<util::TimePoint> zeroDue_;
};

}  // namespace engines::awg
