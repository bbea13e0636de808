// Stream connections and the dialers that make them. Every proxied TCP flow is a StreamConn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/destination.h"
#include "util/async.h"
#include "util/context.h"
#include "util/result.h"

namespace net {

using util::Context;
using util::Result;
using util::Task;

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // Reads at least one byte into `buf`; 0 means the peer has finished writing.
  virtual Task<Result<std::size_t>> Read(std::span<std::uint8_t> buf) = 0;
  // Waits until a Read would not wait: data, the end of the stream or an error is there. Lets an
  // idle reader hold no buffer while it waits. Connections that cannot tell answer at once (their
  // Read then waits as usual). Never together with a Read.
  virtual Task<Result<void>> WaitReadable();
  // Writes all of `data`.
  virtual Task<Result<void>> Write(std::span<const std::uint8_t> data) = 0;
  // Half-closes: no more reads, or no more writes (the peer sees end of stream).
  virtual Result<void> CloseRead() = 0;
  virtual Result<void> CloseWrite() = 0;
  // Ends the connection from any thread, any number of times; pending reads and writes end with
  // an error.
  virtual void Close() = 0;
  // Ends the connection gracefully: what the connection still queues toward its peer is
  // delivered first, then it closes. Connections with no queue of their own close at once.
  virtual void CloseFlush() { Close(); }
};

// Kind of path a dialer's connections take: straight to the destination or through a proxy.
enum class ConnType : int { kDirect = 0, kTunneled = 1 };

struct ConnectionProviderInfo {
  ConnType connType = ConnType::kDirect;
  std::string firstHop;  // host:port of the first server the route reaches; empty when unknown
};

class StreamDialer {
 public:
  virtual ~StreamDialer() = default;
  // Dials `dest` (its network is tcp). A domain name is resolved where the route resolves it: the
  // plain dialer through its resolver, a proxy on the server. Ends early with the context's error.
  virtual Task<Result<std::shared_ptr<StreamConn>>> DialStream(Context ctx, Destination dest) = 0;

  // What the route behind this dialer is, asked through wrappers instead of casting to them.
  // True when every dial takes one fixed route (one server), so a failure there is final.
  virtual bool singleRoute() const { return false; }
};

// Splits "host:port" ("[v6]:port" for IPv6). The port must be a number from 0 to 65535.
Result<std::pair<std::string, std::uint16_t>> splitHostPort(std::string_view addr);
// The reverse, with brackets around IPv6 hosts.
std::string joinHostPort(std::string_view host, std::uint16_t port);

}  // namespace net
