// Coroutine vocabulary shared by the whole core, and Signal, the one-shot wake-up that lets
// callbacks from any thread (timers, lwIP, context cancellation) resume a waiting coroutine on its
// own executor, never inline.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "util/error.h"

namespace util {

template <typename T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Starts `task` on `ex`, detached, like co_spawn: it starts at once when the caller runs on `ex`.
// A task that finishes without suspending (a datagram sent at once) ends on the thread it ran on,
// without waking another.
void spawn(const Executor& ex, Task<void> task);

class Signal : public std::enable_shared_from_this<Signal> {
 public:
  static std::shared_ptr<Signal> make(const Executor& ex);
  ~Signal();

  // Completes the wait; the first call wins and later calls are ignored. Thread-safe.
  void fire(std::optional<Error> err = std::nullopt);
  bool fired() const;

  // Waits until fire() and returns what it was given. One waiter at a time. Cancelling the
  // awaiting operation (for example the losing side of `||`) ends it with errCanceled().
  Task<std::optional<Error>> wait();

  struct Impl;  // internal to async.cpp

 private:
  explicit Signal(const Executor& ex);
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
