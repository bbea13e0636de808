// Parse-only marks: a configuration can be built just to read it (the tunnel-configuration parse)
// without starting a live session. Engine builds ask classifyBuild() and start nothing that would
// outlive them while a parse is in progress.
//
// The calling task is identified by a thread-local identity that a task runner installs with
// TaskIdentityScope. A build on a thread without one (for example after a coroutine moved to a
// pool thread) cannot be told apart from the parse, so it is treated as parse-only, but not known
// to be.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

namespace config::reconnect {

// 0 when the calling thread carries no task identity.
std::uint64_t currentTaskIdentity();
// A fresh identity, never 0.
std::uint64_t newTaskIdentity();

// Installs `id` as the calling thread's task identity until destroyed.
class TaskIdentityScope {
 public:
  explicit TaskIdentityScope(std::uint64_t id);
  ~TaskIdentityScope();
  TaskIdentityScope(const TaskIdentityScope&) = delete;
  TaskIdentityScope& operator=(const TaskIdentityScope&) = delete;

 private:
  std::uint64_t previous_;
};

struct BuildClass {
  bool parseOnly = false;
  bool known = false;  // the calling task itself is inside a parse-only section
  bool operator==(const BuildClass&) const = default;
};

class ParseOnlyMarks {
 public:
  void SetParseOnly(bool on);
  BuildClass classifyBuild() const;

 private:
  std::atomic<std::int64_t> count_{0};
  mutable std::mutex mu_;
  std::map<std::uint64_t, int> perTask_;
};

ParseOnlyMarks& parseOnlyMarks();
void SetParseOnly(bool on);
BuildClass classifyBuild();

}  // namespace config::reconnect
