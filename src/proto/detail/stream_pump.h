// Internal to src/proto: carries the reads, or the writes, that a ConnStream asks of a connection
// with only the coroutine interface (a TCP socket, a Shadowsocks stream). One coroutine per
// direction, started by the first operation and parked between operations, replaces a coroutine
// spawned for every call. Include only from .cpp files.
#pragma once

#include <mutex>
#include <optional>

#include "proto/detail/async_layer.h"

namespace boost::asio {
class cancellation_signal;
}

namespace proto::detail {

class StreamPump : public std::enable_shared_from_this<StreamPump> {
 public:
  enum class Kind { kRead, kWrite };

  StreamPump(std::shared_ptr<net::StreamConn> conn, Strand strand, Kind kind);
  ~StreamPump();

  // On the strand, one at a time: a Read into `buf` or a Write of `data`, completed as
  // AsyncLayer's operations are. A cancellation of the handler cancels the call on `conn`.
  void startRead(boost::asio::mutable_buffer buf, LayerHandler h);
  void startWrite(boost::asio::const_buffer data, LayerHandler h);

  // From any thread, by the owner when it goes: the coroutine ends once no call is in progress.
  void stop();

 private:
  struct Request {
    boost::asio::mutable_buffer in;
    boost::asio::const_buffer out;
    LayerHandler h;
  };
  using Parked = boost::asio::any_completion_handler<void()>;

  static util::Task<void> run(std::shared_ptr<StreamPump> self);
  void start(Request r);
  void complete(LayerHandler h, util::Result<std::size_t> r);

  const std::shared_ptr<net::StreamConn> conn_;
  const Strand strand_;
  const Kind kind_;
  // Reaches the call in progress on `conn_`; shared with the coroutine's completion, which may
  // outlive the pump.
  const std::shared_ptr<boost::asio::cancellation_signal> cancel_;

  // On the strand only.
  std::optional<Request> request_;
  bool running_ = false;
  bool initiating_ = false;  // the coroutine runs inside start(): completions must not run inline

  // stop() comes from any thread.
  std::mutex mu_;
  bool stopped_ = false;
  std::optional<Parked> parked_;  // the idle coroutine, resumed by the next request
};

}  // namespace proto::detail
