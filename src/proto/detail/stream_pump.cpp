#include "proto/detail/stream_pump.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/detail/layer_ops.h"
#include "util/fault.h"

namespace asio = boost::asio;

namespace proto::detail {

StreamPump::StreamPump(std::shared_ptr<net::StreamConn> conn, Strand strand, Kind kind)
    : conn_(std::move(conn)),
      strand_(std::move(strand)),
      kind_(kind),
      cancel_(std::make_shared<asio::cancellation_signal>()) {}

StreamPump::~StreamPump() = default;

void StreamPump::startRead(asio::mutable_buffer buf, LayerHandler h) {
  start({buf, {}, std::move(h)});
}

void StreamPump::startWrite(asio::const_buffer data, LayerHandler h) {
  start({{}, data, std::move(h)});
}

void StreamPump::start(Request r) {
  request_.emplace(std::move(r));
  if (!running_) {
    running_ = true;
    auto task = run(shared_from_this());
    auto sig = cancel_;
    asio::co_spawn(strand_, std::move(task),
                   asio::bind_cancellation_slot(sig->slot(), [sig](std::exception_ptr) {}));
    return;
  }
  std::optional<Parked> wake;
  {
    std::lock_guard lock(mu_);
    wake.swap(parked_);
  }
  // Not parked: the coroutine is finishing the previous call and takes this one next.
  if (!wake) return;
  initiating_ = true;
  std::move (*wake)();
  initiating_ = false;
}

void StreamPump::stop() {
  std::optional<Parked> wake;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    wake.swap(parked_);
  }
  // The parked coroutine's executor is the strand.
  if (wake) asio::post(strand_, [w = std::move(*wake)]() mutable { std::move(w)(); });
}

void StreamPump::complete(LayerHandler h, util::Result<std::size_t> r) {
  // The layer above may be inside the initiation that resumed us; its handler must not run there.
  if (initiating_) return completeLater(strand_, std::move(h), std::move(r));
  auto ex = asio::get_associated_executor(h, util::Executor(strand_));
  asio::dispatch(ex,
                 [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
}

util::Task<void> StreamPump::run(std::shared_ptr<StreamPump> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    if (!self->request_) {
      // Parked: the pump keeps the resumption of this coroutine for start() or stop().
      auto park = [self](auto handler) {
        {
          std::lock_guard lock(self->mu_);
          if (!self->stopped_) {
            self->parked_.emplace(std::move(handler));
            return;
          }
        }
        asio::post(self->strand_, [h = std::move(handler)]() mutable { std::move(h)(); });
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(park,
                                                                           asio::use_awaitable);
      bool stopped;
      {
        std::lock_guard lock(self->mu_);
        stopped = self->stopped_;
      }
      if (stopped && !self->request_) co_return;
      continue;
    }
    Request req = std::move(*self->request_);
    self->request_.reset();
    auto slot = req.h.get_cancellation_slot();
    if (slot.is_connected()) {
      auto sig = self->cancel_;
      slot.assign([sig](asio::cancellation_type type) { sig->emit(type); });
    }
    util::Result<std::size_t> r = util::fail("unused");
    try {
      if (self->kind_ == Kind::kRead) {
        auto read = self->conn_->Read({static_cast<std::uint8_t*>(req.in.data()), req.in.size()});
        r = co_await std::move(read);
      } else {
        auto write =
            self->conn_->Write({static_cast<const std::uint8_t*>(req.out.data()), req.out.size()});
        auto wrote = co_await std::move(write);
        if (wrote) {
          r = req.out.size();
        } else {
          r = util::fail(wrote.error());
        }
      }
    } catch (...) {
      util::FaultLogger::global().report(
          "proto.stream_pump", "recovered panic in a layered stream",
          {{"panic", util::describeException(std::current_exception())}}, util::currentStack());
      r = util::fail(self->kind_ == Kind::kRead ? "read failed" : "write failed");
    }
    // A cancellation belongs to the call it was meant for, never to the next one.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    if (slot.is_connected()) slot.clear();
    self->complete(std::move(req.h), std::move(r));
  }
}

}  // namespace proto::detail
