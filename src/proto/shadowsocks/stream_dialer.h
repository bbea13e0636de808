// The Shadowsocks TCP client: dials a destination through a Shadowsocks server reached over a
// stream endpoint. Each connection sends [salt][chunks]; its first chunk carries the target
// address and, when the application writes soon enough, the application's first bytes, so the
// request and the first data leave in one packet.
#pragma once

#include <memory>

#include "net/endpoint.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/salt.h"
#include "util/clock.h"

namespace proto::shadowsocks {

// How long a new connection waits for the application's first Write before sending the target
// address alone (server-speaks-first protocols never write first).
inline constexpr util::Duration kClientDataWait = std::chrono::milliseconds(10);

struct StreamDialerOptions {
  // Zero or less sends the target address as soon as the connection is made.
  util::Duration ClientDataWait = kClientDataWait;
  // Null: random salts.
  std::shared_ptr<const SaltGenerator> saltGenerator;
};

class StreamDialer final : public net::StreamDialer {
 public:
  // Fails with "argument key must not be nil" without a key, and when the salt generator cannot
  // make salts for the key's cipher. The clock outlives the dialer and its connections.
  static util::Result<std::shared_ptr<StreamDialer>> make(
      std::shared_ptr<net::StreamEndpoint> endpoint, std::shared_ptr<const Key> key,
      util::Clock& clock, StreamDialerOptions options = {});

  // Connects the endpoint and returns the connection at once; nothing is sent until the first
  // Write, CloseWrite or the end of ClientDataWait.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  bool singleRoute() const override { return true; }

  StreamDialer(std::shared_ptr<net::StreamEndpoint> endpoint, std::shared_ptr<const Key> key,
               util::Clock& clock, StreamDialerOptions options);

 private:
  std::shared_ptr<net::StreamEndpoint> endpoint_;
  std::shared_ptr<const Key> key_;
  util::Clock& clock_;
  StreamDialerOptions options_;
};

}  // namespace proto::shadowsocks
