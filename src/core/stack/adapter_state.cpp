#include "core/stack/adapter_state.h"

#include <boost/asio/defer.hpp>

#include "core/stack/interface.h"
#include "core/stack/lwip_stack.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/tcp_conn.h"

namespace stack::detail {

namespace {

thread_local int stackLockDepth = 0;

}  // namespace

// Writes the output queue out; run by the one thread that took the queue's drain.
void drainOutput();

AdapterState& state() {
  static AdapterState s;
  return s;
}

StackLock::StackLock() : lock_(state().stackMu) {
  ++stackLockDepth;
}

StackLock::~StackLock() {
  // Joined segments leave once lwIP is done sending for this call.
  for (Interface* i : state().interfaces) i->flushLocked();
  // Frees that lwIP made without calling the error callback itself are reported here, once the
  // lwIP call that made them has returned; then the key cells can go.
  KeyCell* cell = nullptr;
  while (takeFreedCell(cell)) {
    if (!cell->reported) {
      if (auto conn = findTcp(cell->key)) conn->onFreedLocked(cell, cell->code);
    }
    delete cell;
  }
  --stackLockDepth;
  auto& s = state();
  bool drain = false;
  if (!s.staged.empty()) {
    // Moved on in the order of the lock sections, so every connection's packets leave in the
    // order lwIP sent them.
    std::lock_guard out(s.outMu);
    if (s.outQueue.empty()) {
      s.outQueue.swap(s.staged);
    } else {
      std::move(s.staged.begin(), s.staged.end(), std::back_inserter(s.outQueue));
      s.staged.clear();
    }
    if (!s.outDraining) drain = s.outDraining = true;
  }
  lock_.unlock();
  if (drain) drainOutput();
}

void queueOutputLocked(QueuedOutput out) {
  state().staged.push_back(std::move(out));
}

void drainOutput() {
  // Runs until the queue is empty: what other threads queue meanwhile is theirs to have sent, and
  // they left it to this thread. A write failing (the TUN busy or closed) loses that packet, as a
  // congested link would; the writer counts it.
  auto& s = state();
  std::vector<QueuedOutput> batch;
  for (;;) {
    {
      std::lock_guard out(s.outMu);
      if (s.outQueue.empty()) {
        s.outDraining = false;
        return;
      }
      batch.swap(s.outQueue);
    }
    for (auto& o : batch) {
      const std::span<const std::uint8_t> packet(o.bytes.data(), o.size);
      if (o.segmented) {
        (void)(*o.segmented)(packet, o.segmentSize);
      } else if (o.plain) {
        (void)(*o.plain)(packet);
      }
      // Pool-sized buffers go back; a joined segment's is released.
      if (o.bytes.size() <= 2048) FreeBytes(std::move(o.bytes));
    }
    batch.clear();
  }
}

bool stackLockHeldHere() {
  return stackLockDepth > 0;
}

// Deferred, not posted: on a pool thread (the TUN's reader, a relay writing into the stack) the
// work runs on the same thread as soon as the current handler returns, without waking another
// thread for it; from any other thread it is queued as a post would.
void postOffStack(const util::Executor& ex, std::function<void()> fn) {
  boost::asio::defer(ex, std::move(fn));
}

void spawnOffStack(const util::Executor& ex, util::Task<void> task) {
  boost::asio::defer(ex,
                     [ex, task = std::move(task)]() mutable { util::spawn(ex, std::move(task)); });
}

std::uint32_t registerTcp(const std::shared_ptr<TcpConn>& conn) {
  auto& s = state();
  std::lock_guard lock(s.tcpMu);
  for (;;) {
    std::uint32_t key = s.rng();
    if (key != 0 && s.tcp.emplace(key, conn).second) return key;
  }
}

std::shared_ptr<TcpConn> findTcp(std::uint32_t key) {
  auto& s = state();
  std::lock_guard lock(s.tcpMu);
  auto it = s.tcp.find(key);
  return it == s.tcp.end() ? nullptr : it->second;
}

void unregisterTcp(std::uint32_t key, const TcpConn* conn) {
  auto& s = state();
  std::lock_guard lock(s.tcpMu);
  auto it = s.tcp.find(key);
  if (it != s.tcp.end() && it->second.get() == conn) s.tcp.erase(it);
}

std::vector<std::shared_ptr<TcpConn>> snapshotTcp() {
  auto& s = state();
  std::lock_guard lock(s.tcpMu);
  std::vector<std::shared_ptr<TcpConn>> out;
  out.reserve(s.tcp.size());
  for (auto& [k, c] : s.tcp) out.push_back(c);
  return out;
}

std::int64_t monoNowNs() {
  util::Clock* c = state().clock.load();
  if (c == nullptr) return 1;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c->now().time_since_epoch());
  return ns.count() <= 0 ? 1 : ns.count();
}

std::int64_t wallNowNs() {
  util::Clock* c = state().clock.load();
  return c == nullptr ? 1 : c->wallNowNs();
}

}  // namespace stack::detail
