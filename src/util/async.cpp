#include "util/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace util {

// A timer that never expires on its own is the wait; fire() cancels it. Both the wait's start and
// the cancel run on the signal's strand, so they never race.
struct Signal::Impl {
  explicit Impl(const Executor& ex) : strand(asio::make_strand(ex)), timer(strand) {
    timer.expires_at(asio::steady_timer::time_point::max());
  }
  asio::strand<Executor> strand;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, asio::strand<Executor>>
      timer;
  mutable std::mutex mu;
  bool fired = false;
  std::optional<Error> result;
};

Signal::Signal(const Executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
Signal::~Signal() = default;

std::shared_ptr<Signal> Signal::make(const Executor& ex) {
  return std::shared_ptr<Signal>(new Signal(ex));
}

bool Signal::fired() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fired;
}

void Signal::fire(std::optional<Error> err) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->fired) return;
    impl_->fired = true;
    impl_->result = std::move(err);
  }
  asio::post(impl_->strand, [self = shared_from_this()] { self->impl_->timer.cancel(); });
}

Task<std::optional<Error>> Signal::wait() {
  // `self` keeps the signal alive across the wait. The initiation captures only `this`: g++ 12
  // destroys some argument temporaries of a co_await expression twice, so nothing that owns
  // anything may be one.
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this](auto handler) {
        asio::dispatch(impl_->strand,
                       [self = shared_from_this(), h = std::move(handler)]() mutable {
                         bool done;
                         {
                           std::lock_guard lock(self->impl_->mu);
                           done = self->impl_->fired;
                         }
                         if (done) {
                           // Already fired: complete through the waiter's executor, never inline.
                           auto ex = asio::get_associated_executor(h, self->impl_->strand);
                           asio::post(ex, [h = std::move(h)]() mutable {
                             std::move(h)(boost::system::error_code());
                           });
                           return;
                         }
                         self->impl_->timer.async_wait(std::move(h));
                       });
      },
      token);
  std::lock_guard lock(impl_->mu);
  if (!impl_->fired) co_return errCanceled();  // the wait itself was cancelled
  co_return impl_->result;
}

}  // namespace util
