#include "proto/detail/waker.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

namespace asio = boost::asio;

namespace proto::detail {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waker::State {
  std::mutex mu;
  bool pending = false;
  std::optional<Handler> handler;
  util::Executor ex;

  // Resumes the waiter, if any, through its executor.
  void complete(boost::system::error_code ec, bool keepIfNone) {
    std::optional<Handler> h;
    util::Executor e;
    {
      std::lock_guard lock(mu);
      if (!handler) {
        if (keepIfNone) pending = true;
        return;
      }
      h.swap(handler);
      e = ex;
    }
    asio::post(e, [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
  }
};

Waker::Waker() : s_(std::make_shared<State>()) {}
Waker::~Waker() = default;

util::Task<bool> Waker::wait() {
  auto s = s_;
  auto ex = co_await asio::this_coro::executor;
  // The initiation and the operation are named locals: g++ 12 may destroy temporaries of a
  // co_await operand twice, and these own a shared pointer and an executor.
  auto initiation = [s, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    {
      std::unique_lock lock(s->mu);
      if (!s->pending) {
        if (slot.is_connected()) {
          slot.assign(
              [s](asio::cancellation_type) { s->complete(asio::error::operation_aborted, false); });
        }
        s->handler.emplace(std::move(handler));
        s->ex = ex;
        return;
      }
      s->pending = false;
    }
    asio::post(ex,
               [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto op =
      asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation, token);
  auto [ec] = co_await std::move(op);
  co_return !ec;
}

void Waker::notify() {
  s_->complete({}, true);
}

}  // namespace proto::detail
