#include "platform/dispatch_queue.h"

#include <future>

#include "util/fault.h"
#include "util/log.h"

namespace platform {

DispatchQueue::DispatchQueue(std::string label)
    : shared_(std::make_shared<Shared>(std::move(label))) {
  thread_ = std::thread([shared = shared_] { loop(shared); });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (thread_.joinable()) {
    if (isCurrent()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void DispatchQueue::async(std::function<void()> task) {
  // Notified under the lock: once it is released the task may run and drop the last owner of
  // this queue, so nothing of `this` may be read after it.
  std::lock_guard lock(shared_->mu);
  shared_->tasks.push_back(std::move(task));
  shared_->cv.notify_one();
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

void DispatchQueue::loop(const std::shared_ptr<Shared>& s) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [&] { return s->stopping || !s->tasks.empty(); });
      if (s->tasks.empty()) return;
      task = std::move(s->tasks.front());
      s->tasks.pop_front();
    }
    // A fault in one task must not take the queue (and the tunnel) down with it.
    try {
      task();
    } catch (...) {
      util::log::error(
          "recovered panic in a queued task",
          {{"queue", s->label}, {"panic", util::describeException(std::current_exception())}});
    }
  }
}

}  // namespace platform
