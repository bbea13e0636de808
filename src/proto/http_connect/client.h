// The HTTP CONNECT client (HTTP/1.1, RFC 9110 section 9.3.6) over a stream endpoint that reaches
// the proxy, with optional basic authentication (RFC 7617). Any 2xx reply opens the tunnel; any
// other fails the dial with "http connect: status 407 Proxy Authentication Required" and the like.
// Errors never carry the credentials; the proxy's address goes beside the text (see
// proto/server_address.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/endpoint.h"
#include "util/clock.h"

namespace proto::http_connect {

// How long the request and its reply may take, unless the options say.
inline constexpr util::Duration kHandshakeTimeout = std::chrono::seconds(20);

struct BasicAuth {
  std::string username;  // without ':' or control characters
  std::string password;  // without control characters
};

struct ClientOptions {
  std::optional<BasicAuth> auth;
  // The proxy as "host:port", attached to errors. Empty: unknown.
  std::string server;
  // Zero or less: bounded only by the caller's context.
  util::Duration handshakeTimeout = kHandshakeTimeout;
};

class StreamDialer final : public net::StreamDialer {
 public:
  // Fails on credentials that cannot go into the header. The clock outlives the dialer.
  static util::Result<std::shared_ptr<StreamDialer>> make(
      std::shared_ptr<net::StreamEndpoint> proxy, util::Clock& clock, ClientOptions options);

  // Connects the proxy and asks it for a tunnel to `dest` (a domain name goes as it is). The
  // connection returned is the proxy's own stream, unless the proxy sent tunnel bytes right
  // behind its reply: then a thin wrapper hands those out first.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  bool singleRoute() const override { return true; }

  StreamDialer(std::shared_ptr<net::StreamEndpoint> proxy, util::Clock& clock,
               ClientOptions options);

 private:
  std::shared_ptr<net::StreamEndpoint> proxy_;
  util::Clock& clock_;
  ClientOptions options_;
  std::string authHeader_;  // the whole "Proxy-Authorization" line, or empty
};

}  // namespace proto::http_connect
