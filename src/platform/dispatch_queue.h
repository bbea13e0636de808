// A serial queue on its own thread (the platform's dispatch queues): tasks run one at a time in
// the order queued. Destroying the queue runs what is already queued, then joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class DispatchQueue {
 public:
  explicit DispatchQueue(std::string label);
  ~DispatchQueue();
  DispatchQueue(const DispatchQueue&) = delete;
  DispatchQueue& operator=(const DispatchQueue&) = delete;

  const std::string& label() const { return shared_->label; }
  void async(std::function<void()> task);
  // Runs `task` on the queue and waits for it; runs it inline when already on the queue.
  void sync(const std::function<void()>& task);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  // Held by the queue's thread as well: a queue destroyed from one of its own tasks leaves its
  // thread running on this state until the task returns, never on freed members.
  struct Shared {
    explicit Shared(std::string l) : label(std::move(l)) {}
    const std::string label;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void loop(const std::shared_ptr<Shared>& shared);
  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace platform
