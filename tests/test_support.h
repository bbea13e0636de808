// Helpers shared by the tests: running a coroutine to its end on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "util/async.h"

namespace testing_support {

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs `task` on `io` (one thread, this one) until it finishes or `limit` passes.
template <typename T>
T run(boost::asio::io_context& io, util::Task<T> task,
      std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out && !failure && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("task did not finish in time");
  return std::move(*out);
}

}  // namespace testing_support
