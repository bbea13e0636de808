// Internal to src/proto: how one Asio operation of a layer (a TLS read, a websocket write) starts
// on the layer's strand without a coroutine of its own: for a coroutine that awaits it (onStrand),
// or for the layer above through AsyncLayer (onLayer). Every step of the operation runs on the
// strand, so a read and a write in flight at once never touch the layer's state together. Include
// only from .cpp files.
//
// `start(handler)` begins the operation with a handler of signature void(error_code, size_t);
// `finish(ec, n)` turns that into our result on the strand, where the layer's state may be read.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/detail/async_layer.h"

namespace proto::detail {

// Ends an operation started by onStrand: the result goes to the awaiting coroutine on its own
// executor. A cancellation of the coroutine comes in through `relay`, already on the strand.
//
// The handlers below name the strand as an any_io_executor: Beast keeps work guards of a handler's
// executor type, which a strand over an any_io_executor does not support.
template <class Handler, class Finish>
struct StrandDone {
  Handler handler;
  util::Executor strand;
  Finish finish;
  std::shared_ptr<boost::asio::cancellation_signal> relay;

  using executor_type = util::Executor;
  executor_type get_executor() const noexcept { return strand; }
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return relay ? relay->slot() : cancellation_slot_type();
  }

  void operator()(boost::system::error_code ec, std::size_t n) {
    util::Result<std::size_t> r = finish(ec, n);
    auto ex = boost::asio::get_associated_executor(handler, strand);
    // Not inline: the caller's code must not run on the strand, where it would hold up the other
    // direction of every layer that shares it. Deferred, it runs next on this thread, without
    // waking another.
    boost::asio::defer(
        ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
};

struct StrandInitiation {
  template <class Handler, class Start, class Finish>
  void operator()(Handler handler, const Strand& strand, Start start, Finish finish) const {
    std::shared_ptr<boost::asio::cancellation_signal> relay;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      // Emitted on the caller's thread; the operation's steps may only be touched on the strand.
      relay = std::make_shared<boost::asio::cancellation_signal>();
      slot.assign([strand, relay](boost::asio::cancellation_type type) {
        boost::asio::dispatch(strand, [relay, type] { relay->emit(type); });
      });
    }
    StrandDone<Handler, Finish> done{std::move(handler), util::Executor(strand), std::move(finish),
                                     std::move(relay)};
    // The operation starts once the caller has suspended, on this thread: a handoff to another
    // thread per call would cost more than the call.
    boost::asio::defer(strand, [done = std::move(done), start = std::move(start)]() mutable {
      start(std::move(done));
    });
  }
};

// Awaitable: the result of one operation of a layer, run on `strand` for the awaiting coroutine.
template <class Start, class Finish>
auto onStrand(const Strand& strand, Start start, Finish finish) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                     void(util::Result<std::size_t>)>(
      StrandInitiation{}, boost::asio::use_awaitable, strand, std::move(start), std::move(finish));
}

// Ends an operation started by onLayer: the layer above shares the strand, so its handler
// usually runs at once.
template <class Finish>
struct LayerDone {
  LayerHandler handler;
  util::Executor strand;
  Finish finish;

  using executor_type = util::Executor;
  executor_type get_executor() const noexcept { return strand; }
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return handler.get_cancellation_slot();
  }

  void operator()(boost::system::error_code ec, std::size_t n) {
    util::Result<std::size_t> r = finish(ec, n);
    auto ex = boost::asio::get_associated_executor(handler, strand);
    boost::asio::dispatch(
        ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
};

template <class Start, class Finish>
void onLayer(const Strand& strand, LayerHandler h, Start start, Finish finish) {
  LayerDone<Finish> done{std::move(h), util::Executor(strand), std::move(finish)};
  boost::asio::dispatch(strand, [done = std::move(done), start = std::move(start)]() mutable {
    start(std::move(done));
  });
}

// Completes an AsyncLayer operation later, never inside the call that started it: by way of the
// strand, since the handler's own executor (type-erased) cannot be posted to.
inline void completeLater(const Strand& strand, LayerHandler h, util::Result<std::size_t> r) {
  util::Executor ex(strand);
  boost::asio::defer(ex, [ex, h = std::move(h), r = std::move(r)]() mutable {
    auto hex = boost::asio::get_associated_executor(h, ex);
    boost::asio::dispatch(
        hex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  });
}

// Fails an AsyncLayer operation without starting it.
inline void failLayer(const Strand& strand, LayerHandler h, util::Error e) {
  completeLater(strand, std::move(h), util::fail(std::move(e)));
}

}  // namespace proto::detail
