#include "util/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace util {

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  RealClock clock{io.get_executor()};
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() {
  stop();
}

namespace {
std::atomic<unsigned> globalThreads{0};
std::atomic<Runtime*> globalRuntime{nullptr};

// The cores this process may run on: hardware_concurrency() counts the machine's, and a pool
// larger than the affinity mask only adds threads that wake each other for the same cores.
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

}  // namespace

void Runtime::setGlobalThreads(unsigned threads) {
  globalThreads.store(threads);
}

Runtime& Runtime::global() {
  // Never destroyed: work still queued at exit is dropped, not run by destructors.
  static Runtime* rt = [] {
    unsigned n = globalThreads.load();
    auto* r = new Runtime(n != 0 ? n : std::max(2u, usableCores()));
    globalRuntime.store(r);
    return r;
  }();
  return *rt;
}

void Runtime::stopGlobal() {
  if (auto* rt = globalRuntime.load()) rt->stop();
}

Executor Runtime::executor() {
  return impl_->io.get_executor();
}
asio::io_context& Runtime::context() {
  return impl_->io;
}
Clock& Runtime::clock() {
  return impl_->clock;
}

void Runtime::stop() {
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace util
