// Internal to src/proto: an Asio AsyncStream over a net::StreamConn, so Asio and Beast layers (TLS,
// websocket) can ride on any stream of ours, a proxied one included. Include only from .cpp files.
//
// Operations start on the layer's strand and their steps come back to the handler's associated
// executor, which callers bind to that strand. Over a connection with a fast path (AsyncLayer, on
// the same strand) a read or write starts the lower layer's operation directly; over any other
// connection a StreamPump per direction carries the calls. The error of the last failed call is
// kept, because an error code alone would lose our error's text and flags (a flow reset, for
// example).
#pragma once

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "proto/detail/async_layer.h"
#include "proto/detail/stream_pump.h"

namespace proto::detail {

// The error of the last failed read or write of a ConnStream, shared with its owner.
class StreamErrors {
 public:
  void set(const util::Error& e) {
    std::lock_guard lock(mu_);
    last_ = e;
  }
  std::optional<util::Error> last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<util::Error> last_;
};

inline boost::system::error_code toErrorCode(const util::Error& e) {
  if (auto code = e.code()) return {code.value(), boost::system::generic_category()};
  return boost::asio::error::connection_reset;  // a failure of ours: the stream is gone
}

class ConnStream {
 public:
  using executor_type = util::Executor;

  ConnStream(std::shared_ptr<net::StreamConn> conn, const Strand& strand,
             std::shared_ptr<StreamErrors> errors)
      : ex_(strand), state_(std::make_shared<State>(std::move(conn), strand, std::move(errors))) {}

  // The bottom of any layering over it (Asio's SSL stream asks).
  using lowest_layer_type = ConnStream;

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::shared_ptr<net::StreamConn>& conn() const { return state_->conn; }
  // On the strand: what a read of the connection would take now (see AsyncLayer::readable).
  std::size_t readable() const { return state_->layer ? state_->layer->readable() : 0; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [ex = ex_, state = state_](auto handler, boost::asio::mutable_buffer buf) {
          using H = decltype(handler);
          // Asio's SSL stream defers its completions with an empty read: it must not run inline.
          if (buf.size() == 0) {
            postCompletion(ex, std::move(handler), {}, 0);
            return;
          }
          LayerOp<H> op{std::move(handler), ex, state->errors, true};
          if (state->layer) {
            state->layer->asyncReadSome(buf, std::move(op));
          } else {
            state->pump(StreamPump::Kind::kRead).startRead(buf, std::move(op));
          }
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // A write goes down whole when it is one buffer or starts with a large one; a small head (a
    // websocket frame header) is gathered with what follows, so the layer below frames it once
    // (one TLS record, one proxy chunk) instead of twice.
    boost::asio::const_buffer first;
    std::size_t more = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (first.size() == 0) {
        first = b;
      } else {
        more += b.size();
      }
    }
    if (more > 0 && first.size() < kGatherBelow) {
      auto& scratch = state_->scratch;
      scratch.clear();
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && scratch.size() < kGatherLimit; ++it) {
        boost::asio::const_buffer b(*it);
        auto p = static_cast<const std::uint8_t*>(b.data());
        std::size_t n = std::min(b.size(), kGatherLimit - scratch.size());
        scratch.insert(scratch.end(), p, p + n);
      }
      first = boost::asio::buffer(scratch);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [ex = ex_, state = state_](auto handler, boost::asio::const_buffer data) {
          using H = decltype(handler);
          if (data.size() == 0) {
            postCompletion(ex, std::move(handler), {}, 0);
            return;
          }
          LayerOp<H> op{std::move(handler), ex, state->errors, false, data.size()};
          if (state->layer) {
            state->layer->asyncWrite(data, std::move(op));
          } else {
            state->pump(StreamPump::Kind::kWrite).startWrite(data, std::move(op));
          }
        },
        token, first);
  }

 private:
  // Heads below this size are gathered with what follows, up to kGatherLimit bytes in all.
  static constexpr std::size_t kGatherBelow = 1024;
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  struct State {
    State(std::shared_ptr<net::StreamConn> c, Strand s, std::shared_ptr<StreamErrors> e)
        : conn(std::move(c)),
          layer(asyncLayerOf(conn)),
          strand(std::move(s)),
          errors(std::move(e)) {}
    ~State() {
      if (reader) reader->stop();
      if (writer) writer->stop();
    }
    // On the strand.
    StreamPump& pump(StreamPump::Kind kind) {
      auto& p = kind == StreamPump::Kind::kRead ? reader : writer;
      if (!p) p = std::make_shared<StreamPump>(conn, strand, kind);
      return *p;
    }

    const std::shared_ptr<net::StreamConn> conn;
    AsyncLayer* const layer;  // conn's fast path, if it has one
    const Strand strand;
    const std::shared_ptr<StreamErrors> errors;
    std::shared_ptr<StreamPump> reader, writer;
    std::vector<std::uint8_t> scratch;  // one write at a time: the layer above serializes them
  };

  // Turns a layer's result into the error code and count Asio expects, keeping our error in
  // `errors`. The handler's executor, allocator and cancellation slot stay visible through it, so
  // the layer below completes on the right strand and a cancellation reaches it.
  template <class Handler>
  struct LayerOp {
    Handler handler;
    util::Executor ex;
    std::shared_ptr<StreamErrors> errors;
    bool read;
    std::size_t size = 0;

    using executor_type = boost::asio::associated_executor_t<Handler, util::Executor>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, ex);
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler);
    }
    using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;
    cancellation_slot_type get_cancellation_slot() const noexcept {
      return boost::asio::get_associated_cancellation_slot(handler);
    }

    void operator()(util::Result<std::size_t> r) {
      if (!r) {
        errors->set(r.error());
        std::move(handler)(toErrorCode(r.error()), 0);
      } else if (read && *r == 0) {
        std::move(handler)(boost::asio::error::eof, 0);
      } else {
        std::move(handler)(boost::system::error_code{}, read ? *r : size);
      }
    }
  };

  template <class Handler>
  static void postCompletion(const util::Executor& ex, Handler h, boost::system::error_code ec,
                             std::size_t n) {
    auto hex = boost::asio::get_associated_executor(h, ex);
    boost::asio::defer(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  util::Executor ex_;
  std::shared_ptr<State> state_;
};

// Beast closes the lowest layer when an operation fails for good.
inline void beast_close_socket(ConnStream& s) {
  s.conn()->Close();
}

}  // namespace proto::detail
