// What a connection offers besides reading and writing, asked through dynamic_cast so the stream
// interface stays small: the kernel socket of a plain TCP connection, and the connection a layer
// (TLS, websocket, a proxy protocol) runs over.
#pragma once

#include <functional>
#include <memory>

#include "net/stream.h"

namespace net {

// A connection that owns a kernel TCP socket.
class TCPSocketConn {
 public:
  virtual ~TCPSocketConn() = default;
  // Runs `f` with the socket's descriptor while the socket is open and cannot be closed under it
  // (so the descriptor cannot be reused by another socket meanwhile); false when it is closed.
  // `f` must be short and must not block: option reads and ioctls only.
  virtual bool withSocket(const std::function<void(int fd)>& f) const = 0;
};

// A connection that runs over another one.
class LayeredConn {
 public:
  virtual ~LayeredConn() = default;
  // The connection under this layer; null when there is none (yet).
  virtual std::shared_ptr<StreamConn> NetConn() const = 0;
};

}  // namespace net
