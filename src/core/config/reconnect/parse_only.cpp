/*
 * Counts the parse-only sections in progress, process-wide and per task, so that a build can find
 * out whether it belongs to one. SetParseOnly(true) and SetParseOnly(false) must pair up under the
 * same task identity.
 */
#include "core/config/reconnect/parse_only.h"

namespace config::reconnect {

namespace {
thread_local std::uint64_t tlsTaskIdentity = 0;
}

std::uint64_t currentTaskIdentity() {
  return tlsTaskIdentity;
}

std::uint64_t newTaskIdentity() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1) + 1;
}

TaskIdentityScope::TaskIdentityScope(std::uint64_t id) : previous_(tlsTaskIdentity) {
  tlsTaskIdentity = id;
}

TaskIdentityScope::~TaskIdentityScope() {
  tlsTaskIdentity = previous_;
}

void ParseOnlyMarks::SetParseOnly(bool on) {
  std::uint64_t task = currentTaskIdentity();
  if (on) {
    count_.fetch_add(1);
    if (task != 0) {
      std::lock_guard lock(mu_);
      ++perTask_[task];
    }
    return;
  }
  // An unmatched "off" must not drive the count below zero.
  std::int64_t c = count_.load();
  // A failed exchange reloads `c`, so the test against zero is repeated with the fresh count.
  while (c > 0 && !count_.compare_exchange_weak(c, c - 1)) {
  }
  if (task != 0) {
    std::lock_guard lock(mu_);
    auto it = perTask_.find(task);
    // Sections nest: going from 2 to 1 keeps the entry, going from 1 to 0 erases it, so
    // classifyBuild needs only contains().
    if (it != perTask_.end() && --it->second < 1) perTask_.erase(it);
  }
}

BuildClass ParseOnlyMarks::classifyBuild() const {
  if (count_.load() == 0) return {};
  std::uint64_t task = currentTaskIdentity();
  if (task == 0) return {.parseOnly = true, .known = false};
  std::lock_guard lock(mu_);
  bool mine = perTask_.contains(task);
  return {.parseOnly = mine, .known = mine};
}

ParseOnlyMarks& parseOnlyMarks() {
  static ParseOnlyMarks* marks = new ParseOnlyMarks();
  return *marks;
}

void SetParseOnly(bool on) {
  parseOnlyMarks().SetParseOnly(on);
}
BuildClass classifyBuild() {
  return parseOnlyMarks().classifyBuild();
}

}  // namespace config::reconnect
