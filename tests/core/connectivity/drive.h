// Drives a coroutine on a private io_context while a ManualClock moves forward in steps, so
// time-driven code runs through its timers without real waiting. Real sockets may take part: each
// step also gives pending I/O a short real moment.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "util/async.h"
#include "util/clock.h"

namespace conntest {

inline void settle(boost::asio::io_context& io, int rounds = 20) {
  for (int i = 0; i < rounds; ++i) {
    io.restart();
    if (io.poll() == 0) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(1));
    }
  }
}

// Steps the clock by `step` until `done()` or `limit` of manual time has passed.
inline void advanceUntil(boost::asio::io_context& io, util::ManualClock& clock,
                         const std::function<bool()>& done, util::Duration limit,
                         util::Duration step = std::chrono::milliseconds(100)) {
  settle(io);
  for (util::Duration t{}; t < limit && !done(); t += step) {
    clock.advance(step);
    settle(io);
  }
}

// Starts `task`; the returned slot fills when it finishes (a fault is rethrown by take()).
template <typename T>
struct Running {
  std::optional<T> value;
  std::exception_ptr failure;
  bool finished() const { return value.has_value() || failure != nullptr; }
  T take() {
    if (failure) std::rethrow_exception(failure);
    if (!value) throw std::runtime_error("task has not finished");
    return std::move(*value);
  }
};

template <typename T>
std::shared_ptr<Running<T>> start(boost::asio::io_context& io, util::Task<T> task) {
  auto slot = std::make_shared<Running<T>>();
  boost::asio::co_spawn(io, std::move(task), [slot](std::exception_ptr e, T v) {
    slot->failure = e;
    if (!e) slot->value.emplace(std::move(v));
  });
  return slot;
}

}  // namespace conntest
