#include "core/stack/adapter_state.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/stack/interface.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/tcp_conn.h"

namespace stack::detail {

namespace {

thread_local int stackLockDepth = 0;

}  // namespace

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
}

bool stackLockHeldHere() {
  return stackLockDepth > 0;
}

void postOffStack(const util::Executor& ex, std::function<void()> fn) {
  boost::asio::post(ex, std::move(fn));
}

void spawnOffStack(const util::Executor& ex, util::Task<void> task) {
  boost::asio::post(ex, [ex, task = std::move(task)]() mutable {
    boost::asio::co_spawn(ex, std::move(task), boost::asio::detached);
  });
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
