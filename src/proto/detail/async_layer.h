// Internal to src/proto: the fast path between stacked layers. A connection of ours whose reads and
// writes are Asio operations on a strand (TLS, websocket) offers them here in initiation form too,
// so a layer built on it (through ConnStream) starts them directly: no coroutine per call and no
// copy. Include only from .cpp files.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <optional>

#include "net/stream.h"

namespace proto::detail {

using Strand = boost::asio::strand<util::Executor>;

// How an operation of a layer ends: the bytes moved (a read's 0: the peer finished writing), or our
// error with its text and flags, which an error code would lose.
using LayerHandler = boost::asio::any_completion_handler<void(util::Result<std::size_t>)>;

class AsyncLayer {
 public:
  virtual ~AsyncLayer() = default;

  // Every step of this layer's operations runs on this strand. A layer built on this one runs on
  // the same strand, so an operation passes between the layers without a hop between threads.
  virtual const Strand& strand() const = 0;

  // Both start on strand(), at most one read and one write at a time, and complete through the
  // handler's associated executor, never inside the call. A read moves at least one byte into
  // `buf`; a write moves all of `data`. The buffers stay valid until the handler runs.
  virtual void asyncReadSome(boost::asio::mutable_buffer buf, LayerHandler h) = 0;
  virtual void asyncWrite(boost::asio::const_buffer data, LayerHandler h) = 0;

  // On strand(): bytes a read would take now, without waiting for the peer; 0 when none or
  // unknown.
  virtual std::size_t readable() const = 0;

  // On strand(), with no read under way: what a read would return without waiting (0: the end of
  // the stream), or nullopt when it would have to wait or fail (the read then tells).
  virtual std::optional<util::Result<std::size_t>> tryReadSome(boost::asio::mutable_buffer) {
    return std::nullopt;
  }
};

// The fast path of `conn`, when it has one.
inline AsyncLayer* asyncLayerOf(const std::shared_ptr<net::StreamConn>& conn) {
  return dynamic_cast<AsyncLayer*>(conn.get());
}

// The strand for a layer over `lower`: the lower layer's own when it has a fast path, else a new
// one on `ex`.
inline Strand layerStrand(const std::shared_ptr<net::StreamConn>& lower, const util::Executor& ex) {
  if (auto* layer = asyncLayerOf(lower)) return layer->strand();
  return boost::asio::make_strand(ex);
}

}  // namespace proto::detail
