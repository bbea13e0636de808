// Internal to src/net: starts an asynchronous socket operation on the socket's strand while the
// completion goes back to the awaiting coroutine's own executor. Sockets are touched only on their
// strand, so Close() from another thread never races an initiation.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"

namespace net::detail {

using Strand = boost::asio::strand<util::Executor>;

// `initiate` is taken by reference and copied inside: callers pass a named local, because g++ 12
// destroys some temporaries of a co_await operand twice.
template <typename Signature, typename Initiate>
auto onStrand(const Strand& strand, const Initiate& initiate) {
  // Completion values come back as a tuple: failures are values here, never exceptions.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), Signature>(
      [strand](auto handler, Initiate init) {
        boost::asio::dispatch(strand, [h = std::move(handler), init = std::move(init)]() mutable {
          init(std::move(h));
        });
      },
      token, initiate);
}

}  // namespace net::detail
