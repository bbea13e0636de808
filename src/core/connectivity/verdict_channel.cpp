/*
 * Passes one verdict from a sender to its waiters. send and close both go through deliver, which
 * fills the slot once and fires the registered signals after unlocking.
 */
#include "core/connectivity/verdict_channel.h"

#include <boost/asio/this_coro.hpp>

namespace connectivity {

void VerdictChannel::deliver(ChannelValue v) {
  std::vector<std::shared_ptr<util::Signal>> wake;
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(v);
    wake.swap(waiters_);
  }
  for (auto& s : wake) s->fire();
}

void VerdictChannel::send(platerrors::PlatformErrorRef err) {
  deliver(ChannelValue{false, std::move(err)});
}
void VerdictChannel::close() {
  deliver(ChannelValue{true, nullptr});
}

std::optional<ChannelValue> VerdictChannel::poll() const {
  std::lock_guard lock(mu_);
  return value_;
}

util::Task<std::optional<ChannelValue>> VerdictChannel::wait(util::Clock& clock,
                                                             util::Duration limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto sig = util::Signal::make(ex);
  {
    // Checking the slot and registering under one lock ensures a delivery cannot slip in between
    // and leave this waiter unsignalled.
    std::lock_guard lock(mu_);
    if (value_) co_return value_;
    waiters_.push_back(sig);
  }
  std::weak_ptr<util::Signal> weak = sig;
  auto timer = clock.schedule(limit, [weak] {
    if (auto s = weak.lock()) s->fire(util::errDeadlineExceeded());
  });
  auto w = sig->wait();
  co_await std::move(w);
  timer->cancel();
  std::lock_guard lock(mu_);
  std::erase(waiters_, sig);
  // Read again after waking, so a verdict that lands just as the timer fires is still returned.
  co_return value_;
}

}  // namespace connectivity
