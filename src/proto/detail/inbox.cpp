#include "proto/detail/inbox.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace proto::detail {

void Inbox::pushBytes(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (closedErr_ || finished_) return;
    queue_.push_back({{data.begin(), data.end()}, 0, {}});
    bytes_ += data.size();
  }
  dataWaker_.notify();
}

bool Inbox::pushDatagram(std::span<const std::uint8_t> data, const net::Destination& from) {
  {
    std::lock_guard lock(mu_);
    if (closedErr_ || finished_) return false;
    if (bytes_ + data.size() > capacity_ && !queue_.empty()) return false;
    queue_.push_back({{data.begin(), data.end()}, 0, from});
    bytes_ += data.size();
  }
  dataWaker_.notify();
  return true;
}

void Inbox::finish(std::optional<util::Error> err) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    endErr_ = std::move(err);
  }
  dataWaker_.notify();
}

bool Inbox::full() const {
  std::lock_guard lock(mu_);
  return bytes_ >= capacity_ && !closedErr_;
}

std::size_t Inbox::queuedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

util::Task<bool> Inbox::waitForRoom(util::Clock& clock, util::Duration limit) {
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<util::Timer> timer;
  bool room = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (bytes_ < capacity_ || closedErr_) break;
    }
    if (timedOut->load()) {
      room = false;
      break;
    }
    if (!timer) {
      std::weak_ptr<Inbox> weak = weak_from_this();
      timer = clock.schedule(limit, [timedOut, weak] {
        timedOut->store(true);
        if (auto self = weak.lock()) self->roomWaker_.notify();
      });
    }
    if (!co_await roomWaker_.wait()) {
      room = false;
      break;
    }
  }
  if (timer) timer->cancel();
  co_return room;
}

util::Task<util::Result<std::size_t>> Inbox::read(std::span<std::uint8_t> buf) {
  if (buf.empty()) co_return std::size_t{0};
  for (;;) {
    std::size_t n = 0;
    bool wasFull = false;
    {
      std::lock_guard lock(mu_);
      if (closedErr_) co_return util::fail(*closedErr_);
      wasFull = bytes_ >= capacity_;
      while (n < buf.size() && !queue_.empty()) {
        Piece& p = queue_.front();
        std::size_t take = std::min(buf.size() - n, p.data.size() - p.offset);
        std::memcpy(buf.data() + n, p.data.data() + p.offset, take);
        p.offset += take;
        n += take;
        bytes_ -= take;
        if (p.offset == p.data.size()) queue_.pop_front();
      }
      if (n == 0 && finished_) {
        if (endErr_) co_return util::fail(*endErr_);
        co_return std::size_t{0};
      }
    }
    if (n > 0) {
      if (wasFull) roomWaker_.notify();
      co_return n;
    }
    if (!co_await dataWaker_.wait()) co_return util::fail(util::errCanceled());
  }
}

util::Task<util::Result<net::Datagram>> Inbox::readDatagram(std::span<std::uint8_t> buf,
                                                            util::Clock& clock) {
  for (;;) {
    std::shared_ptr<util::Timer> timer;
    {
      std::lock_guard lock(mu_);
      if (closedErr_) co_return util::fail(*closedErr_);
      if (!queue_.empty()) {
        Piece p = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= p.data.size();
        std::size_t n = std::min(buf.size(), p.data.size());
        std::memcpy(buf.data(), p.data.data(), n);
        co_return net::Datagram{n, std::move(p.from)};
      }
      if (finished_) {
        if (endErr_) co_return util::fail(*endErr_);
        co_return util::fail(util::Error("use of closed network connection"));
      }
      if (deadline_) {
        auto now = clock.now();
        if (now >= *deadline_) {
          co_return util::fail(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
        }
        std::weak_ptr<Inbox> weak = weak_from_this();
        timer = clock.schedule(*deadline_ - now, [weak] {
          if (auto self = weak.lock()) self->dataWaker_.notify();
        });
      }
    }
    bool woke = co_await dataWaker_.wait();
    if (timer) timer->cancel();
    if (!woke) co_return util::fail(util::errCanceled());
  }
}

void Inbox::setDeadline(std::optional<util::TimePoint> when) {
  {
    std::lock_guard lock(mu_);
    deadline_ = when;
  }
  dataWaker_.notify();  // a waiting read re-checks under the new deadline
}

void Inbox::close(util::Error err) {
  {
    std::lock_guard lock(mu_);
    if (closedErr_) return;
    closedErr_ = std::move(err);
    queue_.clear();
    bytes_ = 0;
  }
  dataWaker_.notify();
  roomWaker_.notify();
}

}  // namespace proto::detail
