// The reconnect state: what the core last told the app about the tunnel (alive, reconnecting,
// escalate) and the file "quill-reconnect-state" that carries it. One mutex serialises every
// write, re-stamp, clear and verdict publication; the file is written with it held so the file
// always matches the last decision.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/config/reconnect/epoch.h"
#include "util/clock.h"
#include "util/result.h"

namespace config::reconnect {

inline constexpr std::string_view kReconnectStateFileName = "quill-reconnect-state";
inline constexpr std::size_t kReconnectStateReadLimit = 4096;

// The file content for these flags at `tsMs` (Unix milliseconds).
std::string composeReconnectState(bool alive, bool reconnecting, bool escalate, bool requiredDown,
                                  std::int64_t tsMs);

class ReconnectStateStore {
 public:
  // `statePath` names the state file at each use (the state folder may change at run time);
  // `clock` gives the write times; `epoch` is the session counter verdicts are checked against.
  ReconnectStateStore(const util::Clock& clock, const ConnectionEpoch& epoch,
                      std::function<std::string()> statePath);

  void writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate);
  // Writes the stored flags again with a fresh time, when a state was written since the clear.
  void reconnectVerdictRestamp();
  void clearReconnectState();
  // Removes a state file left by an earlier run, when nothing was written since the last clear.
  void ClearStaleReconnectState();
  util::Result<std::string> readReconnectStateFile() const;

  // The leg selector's verdict for `epoch`; ignored unless it is the current epoch. A dead
  // verdict keeps an escalation already written for this outage.
  void publishVerdict(std::uint64_t epoch, bool alive, bool required);
  // The supervisor's start for `epoch`: clears unless a verdict was already published for it.
  void supervisorStart(std::uint64_t epoch);

  struct Snapshot {
    bool alive = false, reconnecting = false, escalate = false, written = false;
    bool requiredDown = false;
    std::uint64_t publishedEpoch = 0;
  };
  Snapshot snapshot() const;

 private:
  void writeLocked(bool alive, bool reconnecting, bool escalate);
  void clearLocked();

  const util::Clock& clock_;
  const ConnectionEpoch& epoch_;
  std::function<std::string()> statePath_;
  mutable std::mutex mu_;
  Snapshot s_;
};

// The store of the process: the state folder's "quill-reconnect-state", the runtime's clock and
// the process's connection epoch.
ReconnectStateStore& reconnectState();

// The same operations on the store of the process.
void writeReconnectStateEsc(bool alive, bool reconnecting, bool escalate);
void reconnectVerdictRestamp();
void clearReconnectState();
void ClearStaleReconnectState();
util::Result<std::string> readReconnectStateFile();

}  // namespace config::reconnect
