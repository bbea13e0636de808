// The SOCKS5 client (RFC 1928, username/password from RFC 1929) over a stream endpoint that reaches
// the server: CONNECT as a stream dialer, UDP ASSOCIATE as a packet listener. Destinations go to
// the server as they are (IPv4, IPv6 or a domain name the server resolves).
//
// Errors name the protocol and the step ("socks5: auth: username or password rejected", "socks5:
// connect: connection refused (reply 5)"); they never carry the credentials, and the server's
// address goes beside the text (see proto/server_address.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/endpoint.h"
#include "util/clock.h"

namespace proto::socks5 {

// How long greeting, authentication and request may take together, unless the options say.
inline constexpr util::Duration kHandshakeTimeout = std::chrono::seconds(20);

struct Credentials {
  std::string username;  // 1 to 255 bytes each
  std::string password;
};

struct ClientOptions {
  // Offered besides "no authentication" when set.
  std::optional<Credentials> credentials;
  // The server as "host:port": attached to errors, and the relay's host for UDP when the server
  // names the unspecified address as its relay. Empty: unknown.
  std::string server;
  // Zero or less: bounded only by the caller's context.
  util::Duration handshakeTimeout = kHandshakeTimeout;
};

// Checks the options' lengths ("socks5: username must have 1 to 255 bytes").
util::Result<void> checkOptions(const ClientOptions& options);

class StreamDialer final : public net::StreamDialer {
 public:
  // The clock (handshake time) outlives the dialer.
  static util::Result<std::shared_ptr<StreamDialer>> make(
      std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options);

  // Connects the server and runs CONNECT for `dest`; the connection returned is the server's own
  // stream, so reads, writes and half-closes cost nothing extra.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  bool singleRoute() const override { return true; }

  StreamDialer(std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock,
               ClientOptions options)
      : server_(std::move(server)), clock_(clock), options_(std::move(options)) {}

 private:
  std::shared_ptr<net::StreamEndpoint> server_;
  util::Clock& clock_;
  ClientOptions options_;
};

class PacketListener final : public net::PacketListener {
 public:
  // `udp` makes the datagram side, toward the relay the server names; the clock (handshake time,
  // read deadlines) outlives the listener and its connections.
  static util::Result<std::shared_ptr<PacketListener>> make(
      std::shared_ptr<net::StreamEndpoint> server, std::shared_ptr<net::PacketDialer> udp,
      util::Clock& clock, ClientOptions options);

  // Connects the server, runs UDP ASSOCIATE and dials the relay. The association lives as long as
  // its control connection: when the server ends that, reads fail with "socks5: udp associate:
  // control connection ended"; Close ends both.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  bool singleRoute() const override { return true; }

  PacketListener(std::shared_ptr<net::StreamEndpoint> server,
                 std::shared_ptr<net::PacketDialer> udp, util::Clock& clock, ClientOptions options)
      : server_(std::move(server)),
        udp_(std::move(udp)),
        clock_(clock),
        options_(std::move(options)) {}

 private:
  std::shared_ptr<net::StreamEndpoint> server_;
  std::shared_ptr<net::PacketDialer> udp_;
  util::Clock& clock_;
  ClientOptions options_;
};

}  // namespace proto::socks5
