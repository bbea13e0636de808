// The split-tunnel session record and the split-state log memo: whether this session's split
// configuration has arrived and whether the core's bypass set may be used, and the last
// split-state line logged, so the same line is not repeated.
#pragma once

#include <mutex>
#include <string>

namespace host {

struct StSessionState {
  bool known = false;
  bool armed = false;
  bool includeAll = false;
};

class StSession {
 public:
  static StSession& shared();
  void begin(bool includeAll);
  // Marks the configuration known; returns whether the in-core set may be used now (never: the
  // in-core bypass build is off, split tunnelling rides on the excluded routes).
  bool configArrived();
  StSessionState read() const;

 private:
  mutable std::mutex lock_;
  StSessionState state_;
};

class StLogMemo {
 public:
  static StLogMemo& shared();
  // True (and remembered) when `line` differs from the last one.
  bool changed(const std::string& line);
  void clear();

 private:
  std::mutex lock_;
  std::string last_;
};

// The suffix of the split-state lines for a session state.
std::string stStateSuffix(const StSessionState& s);

}  // namespace host
