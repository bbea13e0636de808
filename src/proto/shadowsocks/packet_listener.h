// The Shadowsocks UDP client: a packet connection whose datagrams travel to a Shadowsocks server
// over a packet endpoint, each one [salt][sealed target address + payload] with its own salt.
#pragma once

#include <memory>

#include "net/endpoint.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/salt.h"
#include "util/clock.h"

namespace proto::shadowsocks {

class PacketListener final : public net::PacketListener {
 public:
  // Fails with "argument key must not be nil" without a key, and when the salt generator cannot
  // make salts for the key's cipher. Null salts: random salts. The clock (for read deadlines)
  // outlives the listener and its connections.
  static util::Result<std::shared_ptr<PacketListener>> make(
      std::shared_ptr<net::PacketEndpoint> endpoint, std::shared_ptr<const Key> key,
      util::Clock& clock, std::shared_ptr<const SaltGenerator> salts = nullptr);

  // Connects the endpoint; the connection's WriteTo sends to any destination through the server
  // and ReadFrom reports the source address the server put in front of each reply.
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  bool singleRoute() const override { return true; }

  PacketListener(std::shared_ptr<net::PacketEndpoint> endpoint, std::shared_ptr<const Key> key,
                 util::Clock& clock, std::shared_ptr<const SaltGenerator> salts);

 private:
  std::shared_ptr<net::PacketEndpoint> endpoint_;
  std::shared_ptr<const Key> key_;
  util::Clock& clock_;
  std::shared_ptr<const SaltGenerator> salts_;
};

}  // namespace proto::shadowsocks
