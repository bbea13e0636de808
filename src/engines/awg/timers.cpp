#include "engines/awg/timers.h"

#include <algorithm>

namespace engines::awg {

awgTimerSettings awgTimerSettings::from(const std::map<std::string, std::uint32_t>& timing,
                                        std::uint32_t persistentKeepaliveSec) {
  awgTimerSettings s;
  auto seconds = [&](const char* key, util::Duration& out) {
    auto it = timing.find(key);
    if (it != timing.end() && it->second > 0) out = std::chrono::seconds(it->second);
  };
  seconds("rekey_after_time", s.rekeyAfterTime);
  seconds("reject_after_time", s.rejectAfterTime);
  seconds("rekey_timeout", s.rekeyTimeout);
  seconds("keepalive_timeout", s.keepaliveTimeout);
  if (auto it = timing.find("max_handshake_attempts"); it != timing.end() && it->second > 0) {
    s.maxHandshakeAttempts = it->second;
  }
  s.persistentKeepalive = std::chrono::seconds(persistentKeepaliveSec);
  return s;
}

void awgTimers::setSettings(const awgTimerSettings& s) {
  // A changed keepalive interval is armed again by the next packet (the device sends one at once).
  if (s.persistentKeepalive != s_.persistentKeepalive) persistentDue_.reset();
  s_ = s;
}

void awgTimers::initiationSent(util::TimePoint now, bool retry, util::Duration jitter) {
  if (!retry || !inFlight_) attempts_ = 0;
  inFlight_ = true;
  ++attempts_;
  lastInitiation_ = now;
  retryDue_ = now + s_.rekeyTimeout + jitter;
}

void awgTimers::handshakeComplete(util::TimePoint now) {
  inFlight_ = false;
  attempts_ = 0;
  retryDue_.reset();
  zeroDue_ = now + 3 * s_.rejectAfterTime;
}

void awgTimers::anySent(util::TimePoint now) {
  keepaliveDue_.reset();
  if (s_.persistentKeepalive > util::Duration::zero())
    persistentDue_ = now + s_.persistentKeepalive;
}

void awgTimers::anyReceived(util::TimePoint now) {
  newHandshakeDue_.reset();
  if (s_.persistentKeepalive > util::Duration::zero())
    persistentDue_ = now + s_.persistentKeepalive;
}

void awgTimers::dataSent(util::TimePoint now) {
  if (!newHandshakeDue_) newHandshakeDue_ = now + s_.keepaliveTimeout + s_.rekeyTimeout;
}

void awgTimers::dataReceived(util::TimePoint now) {
  if (!keepaliveDue_) keepaliveDue_ = now + s_.keepaliveTimeout;
}

void awgTimers::keysCleared() {
  zeroDue_.reset();
  keepaliveDue_.reset();
  newHandshakeDue_.reset();
}

bool awgTimers::mayInitiate(util::TimePoint now) const {
  if (inFlight_) return false;
  return !lastInitiation_ || now - *lastInitiation_ >= s_.rekeyTimeout;
}

std::vector<awgTimerAction> awgTimers::poll(util::TimePoint now) {
  std::vector<awgTimerAction> out;
  auto due = [&](std::optional<util::TimePoint>& t) {
    if (!t || *t > now) return false;
    t.reset();
    return true;
  };
  if (due(retryDue_)) {
    if (attempts_ > s_.maxHandshakeAttempts) {
      inFlight_ = false;
      attempts_ = 0;
      out.push_back(awgTimerAction::kGiveUp);
      // Keys nobody renews are dropped in the end, counted from the give-up when there were none.
      if (!zeroDue_) zeroDue_ = now + 3 * s_.rejectAfterTime;
    } else {
      out.push_back(awgTimerAction::kRetryHandshake);
    }
  }
  if (due(newHandshakeDue_) && !inFlight_) out.push_back(awgTimerAction::kNewHandshake);
  if (due(keepaliveDue_)) out.push_back(awgTimerAction::kSendKeepalive);
  if (due(persistentDue_)) out.push_back(awgTimerAction::kPersistentKeepalive);
  if (due(zeroDue_)) out.push_back(awgTimerAction::kZeroKeys);
  return out;
}

std::optional<util::TimePoint> awgTimers::nextDue() const {
  std::optional<util::TimePoint> best;
  for (const auto* t :
       {&retryDue_, &keepaliveDue_, &newHandshakeDue_, &persistentDue_, &zeroDue_}) {
    if (*t && (!best || **t < *best)) best = *t;
  }
  return best;
}

}  // namespace engines::awg
