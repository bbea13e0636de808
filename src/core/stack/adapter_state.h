// Process-wide state of the stack adapter, shared by the stack, its TCP and UDP connections and
// the lwIP callbacks. Internal to the adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stack/handlers.h"
#include "core/stack/segment_coalescer.h"
#include "util/clock.h"

namespace stack {

class LwipStack;

namespace detail {

struct AdapterState {
  // The stack lock: every call into lwIP happens under it, and lwIP's callbacks run under it.
  std::mutex stackMu;
  // Raised each time a stack is closed: UDP connections of an older stack may not send.
  std::atomic<std::uint64_t> generation{0};

  // Registrations and the current stack: guarded by stackMu.
  OutputFn output;
  SegmentedOutputFn segmentedOutput;
  SegmentCoalescer coalescer;  // what segmentedOutput has not been given yet
  std::shared_ptr<TCPConnHandler> tcpHandler;
  std::shared_ptr<UDPConnHandler> udpHandler;
  LwipStack* current = nullptr;

  // The clock of the current stack; lwIP's timers read it through sys_now.
  std::atomic<util::Clock*> clock{nullptr};

  // TCP registry: connection key -> connection.
  std::mutex tcpMu;
  std::unordered_map<std::uint32_t, std::shared_ptr<TcpConn>> tcp;
  std::mt19937 rng{std::random_device{}()};

  // UDP registry: the application's "address:port" -> connection.
  std::mutex udpMu;
  std::unordered_map<std::string, std::shared_ptr<UdpConn>> udp;
};

AdapterState& state();

// Holds the stack lock. Before releasing it, reports to their connections the pcb frees that lwIP
// made during the section and did not report itself, then deletes the freed key cells.
class StackLock {
 public:
  StackLock();
  ~StackLock();
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Whether this thread holds the stack lock.
bool stackLockHeldHere();

// lwIP's callbacks run with the stack lock held. Work they start (a handler's task, a reader's
// wake-up) is posted to its executor, never spawned or resumed inline: asio starts a spawned
// coroutine at once when the caller runs on its executor, and user code running under the stack
// lock deadlocks on its first call back into the stack. A posted handler runs from the
// executor's queue, where no thread holds the stack lock.
void postOffStack(const util::Executor& ex, std::function<void()> fn);
void spawnOffStack(const util::Executor& ex, util::Task<void> task);

// Registers `conn` under a fresh random key and returns the key.
std::uint32_t registerTcp(const std::shared_ptr<TcpConn>& conn);
std::shared_ptr<TcpConn> findTcp(std::uint32_t key);
// Removes the entry only while it still names `conn`.
void unregisterTcp(std::uint32_t key, const TcpConn* conn);
std::vector<std::shared_ptr<TcpConn>> snapshotTcp();

// Monotonic nanoseconds of the current clock (never 0), and wall nanoseconds.
std::int64_t monoNowNs();
std::int64_t wallNowNs();

}  // namespace detail
}  // namespace stack
