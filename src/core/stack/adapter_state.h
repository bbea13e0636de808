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

// A packet for an interface whose output runs after the stack lock is released.
struct QueuedOutput {
  std::shared_ptr<const OutputFn> plain;  // one of the two
  std::shared_ptr<const SegmentedOutputFn> segmented;
  std::vector<std::uint8_t> bytes;  // the packet is the first `size` bytes
  std::size_t size = 0;
  std::uint16_t segmentSize = 0;
};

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

  // Output sent during the current stack lock section (guarded by stackMu); at the release it
  // moves to the output queue, which one thread at a time writes out, in order.
  std::vector<QueuedOutput> staged;
  std::mutex outMu;
  std::vector<QueuedOutput> outQueue;  // under outMu
  bool outDraining = false;            // under outMu: a thread is writing the queue out
};

AdapterState& state();

// Holds the stack lock. Before releasing it, hands the interfaces' joined segments on, reports to
// their connections the pcb frees that lwIP made during the section and did not report itself,
// then deletes the freed key cells. After releasing it, writes out the queued output unless
// another thread is doing so already (which then writes this section's packets too).
class StackLock {
 public:
  StackLock();
  ~StackLock();
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Stack lock held: queues one packet to be written out after the release.
void queueOutputLocked(QueuedOutput out);

// Whether this thread holds the stack lock.
bool stackLockHeldHere();

// lwIP's callbacks run with the stack lock held. Work they start (a handler's task, a reader's
// wake-up) is queued on its executor, never spawned or resumed inline: asio starts a spawned
// coroutine at once when the caller runs on its executor, and user code running under the stack
// lock deadlocks on its first call back into the stack. A queued handler runs from the executor's
// queue, where no thread holds the stack lock; queued from a pool thread, it is that thread's next
// work.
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
