/*
 * Keeps two process-wide records, each behind its own lock: the split-tunnel state of the session
 * and the last line logged about it. begin wipes the known flag, so it has to run before
 * configArrived in a session.
 */
#include "host/split_session.h"

namespace host {

StSession& StSession::shared() {
  static StSession s;
  return s;
}

void StSession::begin(bool includeAll) {
  std::lock_guard lock(lock_);
  state_ = StSessionState{false, false, includeAll};
}

bool StSession::configArrived() {
  std::lock_guard lock(lock_);
  if (!state_.known) {
    state_.known = true;
    state_.armed = false;
  }
  return false;
}

StSessionState StSession::read() const {
  std::lock_guard lock(lock_);
  return state_;
}

StLogMemo& StLogMemo::shared() {
  static StLogMemo m;
  return m;
}

bool StLogMemo::changed(const std::string& line) {
  std::lock_guard lock(lock_);
  if (line == last_) return false;
  last_ = line;
  return true;
}

// Afterwards even a repeat of the previous line counts as changed.
void StLogMemo::clear() {
  std::lock_guard lock(lock_);
  last_.clear();
}

std::string stStateSuffix(const StSessionState& s) {
  if (!s.known) return " (waiting for this session's split config)";
  if (!s.armed) return " (not armed this session)";
  return "";
}

}  // namespace host
