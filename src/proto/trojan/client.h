// The trojan client: streams (CONNECT) and UDP (UDP ASSOCIATE, datagrams framed inside the
// stream) through a trojan server, over a stream endpoint that runs TLS to it (tls::TlsEndpoint).
// The request rides in front of the application's first bytes, as the protocol intends, or goes
// alone after a short wait when the application does not write first.
//
// A trojan server answers nothing: with a wrong password it hands the connection to its fallback
// site, and with a refused destination it closes. Either way the stream ends before its first
// byte, which this client reports as "trojan: server closed the connection before any data (wrong
// password, or the destination refused)" rather than as a clean end. Errors never carry the
// password or its hash; the server's address goes beside the text (see proto/server_address.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/endpoint.h"
#include "util/clock.h"

namespace proto::trojan {

// How long a new connection waits for the application's first Write before its request goes out
// alone (server-speaks-first protocols never write first).
inline constexpr util::Duration kClientDataWait = std::chrono::milliseconds(10);

struct ClientOptions {
  std::string password;  // not empty
  // The server as "host:port", attached to errors. Empty: unknown.
  std::string server;
  // Zero or less sends the request as soon as the connection is made.
  util::Duration clientDataWait = kClientDataWait;
};

class StreamDialer final : public net::StreamDialer {
 public:
  // The clock (first-data wait) outlives the dialer and its connections.
  static util::Result<std::shared_ptr<StreamDialer>> make(
      std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options);

  // Connects the server and returns the connection at once; the request leaves with the first
  // Write, with CloseWrite, or when the first-data wait ends.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  bool singleRoute() const override { return true; }

  StreamDialer(std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock,
               ClientOptions options);

 private:
  std::shared_ptr<net::StreamEndpoint> server_;
  util::Clock& clock_;
  std::string key_;  // the password's hash: as good as the password, never logged
  ClientOptions options_;
};

class PacketListener final : public net::PacketListener {
 public:
  // The clock (read deadlines) outlives the listener and its connections.
  static util::Result<std::shared_ptr<PacketListener>> make(
      std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock, ClientOptions options);

  // Connects the server; the request leaves with the first datagram, whose destination it names.
  // One connection carries datagrams to any destination; ReadFrom reports each reply's source.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  bool singleRoute() const override { return true; }

  PacketListener(std::shared_ptr<net::StreamEndpoint> server, util::Clock& clock,
                 ClientOptions options);

 private:
  std::shared_ptr<net::StreamEndpoint> server_;
  util::Clock& clock_;
  std::string key_;
  ClientOptions options_;
};

}  // namespace proto::trojan
