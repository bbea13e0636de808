// The stack core: what every interface of the one lwIP stack shares. The stack lock, the clock
// lwIP's timers read, the generation, the interfaces attached to lwIP and the TCP registry that
// every connection of every interface is found in. Internal to the adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "core/stack/handlers.h"
#include "util/clock.h"

namespace stack {

class Interface;
class LwipStack;

namespace detail {

struct AdapterState {
  // The stack lock: every call into lwIP happens under it, and lwIP's callbacks run under it.
  std::mutex stackMu;
  // Raised each time a stack is closed: UDP connections of an older stack may not send.
  std::atomic<std::uint64_t> generation{0};

  // Guarded by stackMu: the open stack, and every interface whose netifs are in lwIP (the TUN
  // while a stack is open, and each device interface until it is removed).
  LwipStack* current = nullptr;
  std::vector<Interface*> interfaces;

  // The clock of the current stack; lwIP's timers read it through sys_now.
  std::atomic<util::Clock*> clock{nullptr};

  // TCP registry of every interface: connection key -> connection.
  std::mutex tcpMu;
  std::unordered_map<std::uint32_t, std::shared_ptr<TcpConn>> tcp;
  std::mt19937 rng{std::random_device{}()};
};

AdapterState& state();

// Holds the stack lock. Before releasing it, hands the interfaces' joined segments on, reports to
// their connections the pcb frees that lwIP made during the section and did not report itself,
// then deletes the freed key cells.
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
