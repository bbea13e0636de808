// A read deadline that reads already waiting follow: moving it later keeps them waiting, moving it
// earlier (or to a time already past) ends them then. Packet relays push the deadline forward on
// every datagram they send, so a flow that only uploads must not time out under a waiting read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/clock.h"

namespace net {

class ReadDeadline {
 public:
  // Fires its callback at most once, when the deadline passes while it is armed.
  class Watch : public std::enable_shared_from_this<Watch> {
   public:
    Watch(util::Clock& clock, std::function<void()> onExpire);
    bool expired() const;
    // No callback after this returns... unless it is already running on another thread.
    void disarm();

   private:
    friend class ReadDeadline;
    void arm(std::optional<util::TimePoint> when);
    void fire(std::uint64_t generation);

    util::Clock& clock_;
    mutable std::mutex mu_;
    std::function<void()> onExpire_;
    std::shared_ptr<util::Timer> timer_;
    std::uint64_t generation_ = 0;
    bool expired_ = false;
    bool disarmed_ = false;
  };

  explicit ReadDeadline(util::Clock& clock) : clock_(clock) {}

  void set(std::optional<util::TimePoint> when);
  std::optional<util::TimePoint> get() const;
  bool passed() const;

  // Arms a watch on the deadline as it stands now and as it moves until the watch is disarmed.
  std::shared_ptr<Watch> watch(std::function<void()> onExpire);

 private:
  util::Clock& clock_;
  // Serializes the arming of watches, so the last deadline set is the one they follow.
  std::mutex armMu_;
  mutable std::mutex mu_;
  std::optional<util::TimePoint> when_;
  std::vector<std::weak_ptr<Watch>> watches_;
};

}  // namespace net
