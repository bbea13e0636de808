// Internal to src/net: starts an asynchronous socket operation from the calling thread, while the
// completion goes back to the awaiting coroutine's own executor. Every call on a socket object
// (these initiations, cancel, shutdown, close, the direct sends and receives) holds the socket's
// descriptor mutex, so Close() from another thread never races an initiation; no trip through a
// strand is needed to start a wait, which would hand each wait to another thread first.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"

namespace net::detail {

// `initiate` (taking the completion handler) is taken by reference and copied inside: callers
// pass a named local, because g++ 12 destroys some temporaries of a co_await operand twice. It
// runs once the awaiting coroutine is suspended and must take the socket's mutex itself.
template <typename Signature, typename Initiate>
auto startOp(const Initiate& initiate) {
  // Completion values come back as a tuple: failures are values here, never exceptions.
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  return boost::asio::async_initiate<decltype(token), Signature>(
      [](auto handler, Initiate init) { init(std::move(handler)); }, token, initiate);
}

}  // namespace net::detail
