// The process-wide runtime: one io_context served by a small thread pool, and the clock on it.
#pragma once

#include <memory>

#include "util/async.h"
#include "util/clock.h"

namespace boost::asio {
class io_context;
}

namespace util {

class Runtime {
 public:
  // The process's runtime; its threads start on first use (as many as the machine has cores).
  static Runtime& global();
  // The size of the global pool; only before its first use (0: one per core, at least 2).
  static void setGlobalThreads(unsigned threads);
  // Stops and joins the process's runtime if it was started. The process calls it before it
  // exits: the libraries' exit-time clean-up (OpenSSL frees its random generator's lock) must not
  // run under pool threads that are still working.
  static void stopGlobal();

  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();
  boost::asio::io_context& context();
  Clock& clock();
  // Stops the pool and joins its threads; pending work is dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace util
