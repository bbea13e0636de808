/*
 * Keeps the last reported flags in memory and mirrors them into a small JSON file. Writes,
 * re-stamps and verdicts go through writeLocked and clears through clearLocked; both expect the
 * caller to hold the mutex, so two changes never interleave. The written flag tells whether the
 * stored flags count since the last clear, and publishedEpoch remembers which session last got a
 * verdict, so that a supervisor starting after it does not wipe it.
 */
#include "core/config/reconnect/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/config/reconnect/state_folder.h"
#include "util/log.h"
#include "util/runtime.h"

namespace config::reconnect {

// For a dead, reconnecting tunnel with requiredDown set and tsMs 5000 the result is
// {"alive":false,"reconnecting":true,"req":true,"ts":5000}. The escalate and req keys appear only
// when true, and req never beside a true alive.
std::string composeReconnectState(bool alive, bool reconnecting, bool escalate, bool requiredDown,
                                  std::int64_t tsMs) {
  std::string s = "{\"alive\":";
  s += alive ? "true" : "false";
  s += ",\"reconnecting\":";
  s += reconnecting ? "true" : "false";
  if (escalate) s += ",\"escalate\":true";
  if (!alive && requiredDown) s += ",\"req\":true";
  s += ",\"ts\":" + std::to_string(tsMs) + "}";
  return s;
}

ReconnectStateStore::ReconnectStateStore(const util::Clock& clock, const ConnectionEpoch& epoch,
                                         std::function<std::string()> statePath)
    : clock_(clock), epoch_(epoch), statePath_(std::move(statePath)) {}

void ReconnectStateStore::writeLocked(bool alive, bool reconnecting, bool escalate) {
  s_.alive = alive;
  s_.reconnecting = reconnecting;
  s_.escalate = escalate;
  s_.written = true;
  // requiredDown is not a parameter: a value set by a dead verdict lasts through later dead writes
  // until an alive write, a clear or a new verdict changes it.
  if (alive) s_.requiredDown = false;
  auto body = composeReconnectState(alive, reconnecting, escalate, s_.requiredDown,
                                    clock_.wallNowNs() / 1'000'000);
  // A failed write leaves the flags as stored: the next write or re-stamp tries again. An unsafe
  // folder is reported by the folder check itself.
  if (auto r = writeStateFileNoFollow(statePath_(), body, stateFileMode()); !r) {
    util::log::debug("reconnect state not written", {{"err", r.error()}});
  }
}

void ReconnectStateStore::clearLocked() {
  // alive and reconnecting keep their old values; with written false, re-stamps and publishVerdict
  // disregard them.
  s_.written = false;
  s_.escalate = false;
  s_.requiredDown = false;
  s_.publishedEpoch = 0;
  std::string path = statePath_();
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return;
  // For "/state" the slash is at 0 and the cut would leave an empty folder name, so "/" is passed
  // outright.
  auto root = openReconnectStateRoot(slash == 0 ? "/" : path.substr(0, slash));
  if (!root) return;
  // Removing a name never follows it; whatever sits there under this name is the old state.
  ::unlinkat(root->fd.get(), path.substr(slash + 1).c_str(), 0);
}

void ReconnectStateStore::writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate) {
  std::lock_guard lock(mu_);
  writeLocked(alive, reconnecting, escalate);
}

void ReconnectStateStore::reconnectVerdictRestamp() {
  std::lock_guard lock(mu_);
  if (s_.written) writeLocked(s_.alive, s_.reconnecting, s_.escalate);
}

void ReconnectStateStore::clearReconnectState() {
  std::lock_guard lock(mu_);
  clearLocked();
}

void ReconnectStateStore::ClearStaleReconnectState() {
  std::lock_guard lock(mu_);
  if (!s_.written) clearLocked();
}

util::Result<std::string> ReconnectStateStore::readReconnectStateFile() const {
  return readStateFileNoFollowOwnerOnly(statePath_(), kReconnectStateReadLimit);
}

void ReconnectStateStore::publishVerdict(std::uint64_t epoch, bool alive, bool required) {
  std::lock_guard lock(mu_);
  if (epoch != epoch_.current()) return;
  s_.publishedEpoch = epoch;
  if (alive) {
    writeLocked(true, false, false);
    return;
  }
  // Read before writeLocked overwrites the flags. An alive verdict or a clear ends the outage, so
  // the next dead verdict starts without escalation.
  bool escalate = s_.written && !s_.alive && s_.escalate;
  s_.requiredDown = required;
  writeLocked(false, true, escalate);
}

void ReconnectStateStore::supervisorStart(std::uint64_t epoch) {
  std::lock_guard lock(mu_);
  // If the verdict for epoch 7 came first, publishedEpoch is 7 and a start for 7 keeps it; a start
  // for 8 clears.
  if (epoch != s_.publishedEpoch) clearLocked();
}

ReconnectStateStore::Snapshot ReconnectStateStore::snapshot() const {
  std::lock_guard lock(mu_);
  return s_;
}

ReconnectStateStore& reconnectState() {
  static ReconnectStateStore* store =
      new ReconnectStateStore(util::Runtime::global().clock(), connectionEpoch(),
                              [] { return stateFilePath(kReconnectStateFileName); });
  return *store;
}

void writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate) {
  reconnectState().writeReconnectStateEsc(alive, reconnecting, escalate);
}
void reconnectVerdictRestamp() {
  reconnectState().reconnectVerdictRestamp();
}
void clearReconnectState() {
  reconnectState().clearReconnectState();
}
void ClearStaleReconnectState() {
  reconnectState().ClearStaleReconnectState();
}
util::Result<std::string> readReconnectStateFile() {
  return reconnectState().readReconnectStateFile();
}

}  // namespace config::reconnect
