// The connection epoch: a process-wide counter that every background task of a session carries.
// A task compares its epoch with the current one and ends itself once the session has moved on.
#pragma once

#include <atomic>
#include <cstdint>

namespace config::reconnect {

class ConnectionEpoch {
 public:
  std::uint64_t current() const { return value_.load(std::memory_order_acquire); }
  // Moves to the next epoch and returns it.
  std::uint64_t advance() { return value_.fetch_add(1, std::memory_order_acq_rel) + 1; }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The one counter of the process.
ConnectionEpoch& connectionEpoch();

}  // namespace config::reconnect
