// Helpers of the leg prober's tests: an in-memory packet connection whose peer answers by rule,
// and a driver that runs a probe on a ManualClock, moving time in small steps.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "net/packet.h"
#include "util/async.h"
#include "util/clock.h"

namespace legsel_test {

// One datagram waiting to be read. The answer function chooses `from`, so a reply can seem to come
// from an address other than the one written to.
struct Reply {
  std::vector<std::uint8_t> bytes;
  net::Destination from;
};

// A packet connection whose far side is a function: every datagram written gets the replies the
// function returns, delivered at once.
class FakePacketConn final : public net::PacketConn,
                             public std::enable_shared_from_this<FakePacketConn> {
 public:
  using Answer =
      std::function<std::vector<Reply>(std::span<const std::uint8_t>, const net::Destination&)>;
  FakePacketConn(util::Executor ex, util::Clock& clock, Answer answer)
      : ex_(std::move(ex)), clock_(clock), answer_(std::move(answer)) {}

  // Checks in a fixed order: closed, then queued data, then the deadline. So a queued reply is
  // still delivered after the deadline has passed, but is no longer delivered after Close().
  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override {
    for (int rounds = 0; rounds < 10000; ++rounds) {
      std::shared_ptr<util::Signal> sig;
      std::shared_ptr<util::Timer> timer;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return util::fail("use of closed packet connection");
        if (!q_.empty()) {
          Reply r = std::move(q_.front());
          q_.pop_front();
          // A buffer smaller than the datagram gets its first bytes and the rest is lost, since
          // the whole reply has already left the queue.
          std::size_t n = std::min(buf.size(), r.bytes.size());
          std::copy_n(r.bytes.begin(), n, buf.begin());
          co_return net::Datagram{n, r.from};
        }
        if (deadline_ && clock_.now() >= *deadline_) {
          co_return util::fail(util::Error("read udp: i/o timeout", util::ErrorFlag::kTimeout));
        }
        // The signal is registered under the same lock as the checks, so no write can slip in
        // between them. There is one waiter slot, hence one pending read at a time.
        sig = util::Signal::make(ex_);
        waiter_ = sig;
        if (deadline_) timer = clock_.schedule(*deadline_ - clock_.now(), [sig] { sig->fire(); });
      }
      co_await sig->wait();
      // A wake-up does not say what happened, so the timer is dropped and the loop looks at the
      // state again.
      if (timer) timer->cancel();
    }
    co_return util::fail("fake packet connection: too many wake-ups");
  }

  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                                net::Destination to) override {
    // Runs before the lock is taken, so the answer function may itself call written(), which locks
    // the same non-recursive mutex.
    auto replies = answer_(data, to);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return util::fail("use of closed packet connection");
      written_.emplace_back(data.begin(), data.end());
      for (auto& r : replies) q_.push_back(std::move(r));
    }
    wake();
    co_return data.size();
  }

  void SetReadDeadline(std::optional<util::TimePoint> when) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = when;
    }
    // A read already waiting has a timer for the old deadline; waking it makes it schedule one for
    // the new.
    wake();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    wake();
  }

  std::vector<std::vector<std::uint8_t>> written() const {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  void wake() {
    std::shared_ptr<util::Signal> s;
    {
      std::lock_guard lk(mu_);
      s = std::exchange(waiter_, nullptr);
    }
    if (s) s->fire();
  }
  util::Executor ex_;
  util::Clock& clock_;
  Answer answer_;
  mutable std::mutex mu_;
  std::deque<Reply> q_;
  std::vector<std::vector<std::uint8_t>> written_;
  std::shared_ptr<util::Signal> waiter_;
  std::optional<util::TimePoint> deadline_;
  bool closed_ = false;
};

// Runs `task` on `io`, advancing `clock` by `step` whenever nothing is left to run, until it ends
// or `maxSteps` steps have passed.
template <typename T>
T drive(boost::asio::io_context& io, util::ManualClock& clock, util::Task<T> task,
        util::Duration step = std::chrono::milliseconds(10), int maxSteps = 3000) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  // With the defaults this covers 3000 steps of 10 ms, 30 s of manual time.
  for (int i = 0; i < maxSteps && !out && !failure; ++i) {
    // Once an io_context has run out of work it counts as stopped, and poll() would return at once
    // without this.
    io.restart();
    io.poll();
    if (out || failure) break;
    clock.advance(step);
  }
  // Runs what the last advance made ready, so a task ending on the final step still counts.
  io.restart();
  io.poll();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the task did not finish in the steps given");
  return std::move(*out);
}

}  // namespace legsel_test
