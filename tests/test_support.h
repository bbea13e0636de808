// Helpers shared by the tests: running a coroutine to its end on a private io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "net/destination.h"
#include "net/env.h"
#include "util/async.h"

namespace testing_support {

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// "host:port" as a destination; a malformed text in a test is the test's own fault.
inline net::Destination dest(std::string_view hostPort, net::Network n = net::Network::kTcp) {
  auto d = net::Destination::parse(hostPort, n);
  if (!d) throw std::invalid_argument("bad test destination: " + std::string(hostPort));
  return std::move(*d);
}

// A dialer environment on a test's executor, clock and protector, resolving through the
// process resolver.
inline net::Env env(util::Executor ex, util::Clock& clock, const net::SocketProtector& protector) {
  return net::Env{std::move(ex), &clock, &protector, net::processResolver()};
}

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
