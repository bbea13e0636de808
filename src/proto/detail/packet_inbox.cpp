#include "proto/detail/packet_inbox.h"

#include <algorithm>

namespace proto::detail {

namespace {

util::Error closedError() {
  return util::Error("use of closed network connection");
}

}  // namespace

bool PacketInbox::push(std::vector<std::uint8_t> payload, net::Destination from) {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || end_) return false;
    if (items_.size() < kLimit) items_.push_back({std::move(payload), std::move(from)});
    wake = takeWaiterLocked();
  }
  if (wake) wake->fire();
  return true;
}

void PacketInbox::end(util::Error err) {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu_);
    if (end_) return;
    end_ = std::move(err);
    wake = takeWaiterLocked();
  }
  if (wake) wake->fire();
}

void PacketInbox::close() {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();
    wake = takeWaiterLocked();
  }
  if (wake) wake->fire();
}

void PacketInbox::setDeadline(std::optional<util::TimePoint> when) {
  std::shared_ptr<util::Signal> wake;
  {
    std::lock_guard lock(mu_);
    deadline_ = when;
    wake = takeWaiterLocked();  // the waiting reader re-checks under the new deadline
  }
  if (wake) wake->fire();
}

util::Task<util::Result<net::Datagram>> PacketInbox::read(std::span<std::uint8_t> buf) {
  auto self = shared_from_this();
  std::optional<Item> item;
  // Each pass ends the read or waits for one event: a datagram, the end, the deadline, a new
  // deadline or close().
  for (;;) {
    std::shared_ptr<util::Signal> sig;
    std::shared_ptr<util::Timer> timer;
    std::shared_ptr<util::Signal> displaced;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return util::fail(closedError());
      if (!items_.empty()) {
        item.emplace(std::move(items_.front()));
        items_.pop_front();
        break;
      }
      if (end_) co_return util::fail(*end_);
      if (deadline_ && clock_.now() >= *deadline_) {
        co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
      }
      sig = util::Signal::make(ex_);
      displaced = std::exchange(waiter_, sig);
      if (deadline_) timer = clock_.schedule(*deadline_ - clock_.now(), [sig] { sig->fire(); });
    }
    if (displaced) displaced->fire();
    co_await sig->wait();
    if (timer) timer->cancel();
  }
  if (item->payload.size() > buf.size()) co_return util::fail("datagram larger than buffer");
  std::copy(item->payload.begin(), item->payload.end(), buf.begin());
  co_return net::Datagram{item->payload.size(), std::move(item->from)};
}

}  // namespace proto::detail
