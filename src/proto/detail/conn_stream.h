// Internal to src/proto: an Asio AsyncStream over a net::StreamConn, so Asio and Beast layers (TLS,
// websocket) can ride on any stream of ours, a proxied one included. Include only from .cpp files.
//
// Completions go to the handler's associated executor; callers run the layered operation on one
// strand, so every step of it stays there. The error of the last failed call is kept, because an
// error code alone would lose our error's text and flags (a flow reset, for example).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <mutex>

#include "net/stream.h"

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

inline util::Task<util::Result<std::size_t>> connRead(std::shared_ptr<net::StreamConn> conn,
                                                      boost::asio::mutable_buffer buf) {
  co_return co_await conn->Read({static_cast<std::uint8_t*>(buf.data()), buf.size()});
}

inline util::Task<util::Result<void>> connWrite(std::shared_ptr<net::StreamConn> conn,
                                                std::vector<std::uint8_t> data) {
  co_return co_await conn->Write(data);
}

class ConnStream {
 public:
  using executor_type = util::Executor;

  ConnStream(std::shared_ptr<net::StreamConn> conn, util::Executor ex,
             std::shared_ptr<StreamErrors> errors)
      : conn_(std::move(conn)), ex_(std::move(ex)), errors_(std::move(errors)) {}

  // The bottom of any layering over it (Asio's SSL stream asks).
  using lowest_layer_type = ConnStream;

  executor_type get_executor() const noexcept { return ex_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }
  const std::shared_ptr<net::StreamConn>& conn() const { return conn_; }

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
        [conn = conn_, ex = ex_, errors = errors_](auto handler, boost::asio::mutable_buffer buf) {
          if (buf.size() == 0) {
            complete(ex, std::move(handler), {}, 0);
            return;
          }
          auto task = connRead(conn, buf);
          boost::asio::co_spawn(ex, std::move(task),
                                [h = std::move(handler), ex, errors](
                                    std::exception_ptr e, util::Result<std::size_t> n) mutable {
                                  if (e || !n) {
                                    auto err = e ? util::Error("read failed") : n.error();
                                    errors->set(err);
                                    complete(ex, std::move(h), toErrorCode(err), 0);
                                  } else if (*n == 0) {
                                    complete(ex, std::move(h), boost::asio::error::eof, 0);
                                  } else {
                                    complete(ex, std::move(h), {}, *n);
                                  }
                                });
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // Gathered into one write: the layer below may frame every write (a proxy chunk, say).
    std::vector<std::uint8_t> data;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      auto p = static_cast<const std::uint8_t*>(b.data());
      data.insert(data.end(), p, p + b.size());
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [conn = conn_, ex = ex_, errors = errors_](auto handler, std::vector<std::uint8_t> d) {
          std::size_t n = d.size();
          if (n == 0) {
            complete(ex, std::move(handler), {}, 0);
            return;
          }
          auto task = connWrite(conn, std::move(d));
          boost::asio::co_spawn(ex, std::move(task),
                                [h = std::move(handler), ex, errors, n](
                                    std::exception_ptr e, util::Result<void> r) mutable {
                                  if (e || !r) {
                                    auto err = e ? util::Error("write failed") : r.error();
                                    errors->set(err);
                                    complete(ex, std::move(h), toErrorCode(err), 0);
                                  } else {
                                    complete(ex, std::move(h), {}, n);
                                  }
                                });
        },
        token, std::move(data));
  }

 private:
  template <class Handler>
  static void complete(const util::Executor& ex, Handler h, boost::system::error_code ec,
                       std::size_t n) {
    auto hex = boost::asio::get_associated_executor(h, ex);
    boost::asio::post(hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  std::shared_ptr<net::StreamConn> conn_;
  util::Executor ex_;
  std::shared_ptr<StreamErrors> errors_;
};

// Beast closes the lowest layer when an operation fails for good.
inline void beast_close_socket(ConnStream& s) {
  s.conn()->Close();
}

}  // namespace proto::detail
