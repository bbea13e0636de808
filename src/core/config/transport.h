// The results of the transport grammar: dialers, endpoints and listeners labelled with what kind
// of connection they provide, and the transport pair that the client is built from.
#pragma once

#include <memory>

#include "net/endpoint.h"
#include "net/packet.h"
#include "net/stream.h"

namespace config {

using net::ConnectionProviderInfo;
using net::ConnType;

// `info` is the ConnectionProviderInfo of the object: direct or tunneled, and its first hop.
template <typename Impl>
struct Provided {
  ConnectionProviderInfo info;
  std::shared_ptr<Impl> impl;
};

using StreamDialer = Provided<net::StreamDialer>;
using PacketDialer = Provided<net::PacketDialer>;
using PacketListener = Provided<net::PacketListener>;
using StreamEndpoint = Provided<net::StreamEndpoint>;
using PacketEndpoint = Provided<net::PacketEndpoint>;

// A stream dialer and a packet listener built together; itself usable as either.
class TransportPair final : public net::StreamDialer, public net::PacketListener {
 public:
  TransportPair(config::StreamDialer sd, config::PacketListener pl)
      : streamDialer(std::move(sd)), packetListener(std::move(pl)) {}

  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      net::Context ctx, net::Destination dest) override {
    return streamDialer.impl->DialStream(std::move(ctx), std::move(dest));
  }
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override {
    return packetListener.impl->ListenPacket(std::move(ctx));
  }
  bool singleRoute() const override {
    return streamDialer.impl && streamDialer.impl->singleRoute();
  }
  std::string knownUDPUnsupportedReason() const override {
    return packetListener.impl ? packetListener.impl->knownUDPUnsupportedReason() : std::string();
  }

  config::StreamDialer streamDialer;
  config::PacketListener packetListener;
};

using TransportPairRef = std::shared_ptr<TransportPair>;

// A packet dialer made from a packet listener: each dial opens a packet connection whose
// datagrams all go to the dialed address.
std::shared_ptr<net::PacketDialer> packetDialerFromListener(
    std::shared_ptr<net::PacketListener> pl);

}  // namespace config
