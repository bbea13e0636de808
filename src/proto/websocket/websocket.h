// Websocket endpoints (RFC 6455 over Boost.Beast): streams and datagrams carried in binary
// websocket messages, over any inner stream endpoint, with TLS for wss. Proxies use them to look
// like ordinary web traffic.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/endpoint.h"
#include "util/clock.h"

namespace proto::websocket {

struct WebsocketOptions {
  // Extra request headers of the opening handshake, in order (the caller sets "User-Agent").
  std::vector<std::pair<std::string, std::string>> headers;
  // Trusted roots for wss in PEM; empty: the system's. Verification is never switched off.
  std::string caPem;
};

// How long a closing handshake may take before the connection under it is simply closed.
inline constexpr util::Duration kCloseGrace = std::chrono::seconds(2);

// The URL is "ws://host[:port][/path][?query]" or "wss://..." (default ports 80 and 443). The
// endpoint connects `inner`, which reaches the server, runs TLS for wss (SNI and certificate checks
// against the URL's host) and the opening handshake for the URL's path. The clock bounds closing
// handshakes and outlives the endpoint and its connections.
//
// Stream variant: a StreamConn whose writes are binary messages and whose reads return message
// payload as a byte stream; CloseWrite starts the closing handshake, after which reads continue
// until the server's close. Close starts the closing handshake and closes the connection under it
// when the handshake ends or after kCloseGrace.
util::Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options);

// The stream variant wrapped in `wsCloseSafeConn`, so Close never writes a closing frame while a
// write is under way.
util::Result<std::shared_ptr<net::StreamEndpoint>> newWebsocketStreamEndpointCloseSafe(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options);

// Packet variant: each datagram is one binary message.
util::Result<std::shared_ptr<net::PacketEndpoint>> newWebsocketPacketEndpoint(
    std::string_view url, std::shared_ptr<net::StreamEndpoint> inner, util::Clock& clock,
    WebsocketOptions options);

// A websocket stream made close-safe: Read and CloseRead count in `inRead`, Write and CloseWrite
// in `inWrite`. Close runs once: with nothing in progress it closes the websocket (closing
// handshake); with only reads in progress it half-closes the websocket's write side and then closes
// `raw`; with a write in progress it closes only `raw`. After Close, Read and Write fail with
// "use of closed network connection" and the half-closes return no error.
class wsCloseSafeConn final : public net::StreamConn {
 public:
  wsCloseSafeConn(std::shared_ptr<net::StreamConn> ws, std::shared_ptr<net::StreamConn> raw);
  ~wsCloseSafeConn() override;
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;

 private:
  std::shared_ptr<net::StreamConn> StreamConn;
  std::shared_ptr<net::StreamConn> raw;
  std::mutex mu;
  int inRead = 0;
  int inWrite = 0;
  bool closed = false;
};

}  // namespace proto::websocket
