#include "util/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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
}

void Runtime::setGlobalThreads(unsigned threads) { globalThreads.store(threads); }

Runtime& Runtime::global() {
  static Runtime* rt = new Runtime([] {
    unsigned n = globalThreads.load();
    return n != 0 ? n : std::max(2u, std::thread::hardware_concurrency());
  }());
  return *rt;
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
