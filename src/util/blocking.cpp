#include "util/blocking.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/fault.h"

namespace util {

namespace {

boost::asio::thread_pool& pool() {
  // Never destroyed: work may still be queued while the process exits.
  static auto* p = new boost::asio::thread_pool(2);
  return *p;
}

}  // namespace

Task<void> runBlocking(std::function<void()> fn) {
  auto body = [](std::function<void()> f) -> Task<void> {
    try {
      f();
    } catch (...) {
      FaultLogger::global().report("util.runBlocking", describeException(std::current_exception()),
                                   {}, currentStack());
    }
    co_return;
  };
  auto task = body(std::move(fn));
  co_await boost::asio::co_spawn(pool().get_executor(), std::move(task),
                                 boost::asio::use_awaitable);
}

}  // namespace util
