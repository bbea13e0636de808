#include "platform/dispatch_queue.h"

#include <future>

#include "util/fault.h"
#include "util/log.h"

namespace platform {

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { loop(); });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void DispatchQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void DispatchQueue::sync(const std::function<void()>& task) {
  if (isCurrent()) {
    task();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    try {
      task();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  finished.get();
}

void DispatchQueue::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // A fault in one task must not take the queue (and the tunnel) down with it.
    try {
      task();
    } catch (...) {
      util::log::error(
          "recovered panic in a queued task",
          {{"queue", label_}, {"panic", util::describeException(std::current_exception())}});
    }
  }
}

}  // namespace platform
