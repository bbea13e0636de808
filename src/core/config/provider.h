// The transport provider: the six type parsers of the transport grammar with every type key
// registered, over the base dialers that direct connections use.
#pragma once

#include <memory>

#include "core/config/transport.h"
#include "core/configyaml/type_parser.h"
#include "net/env.h"

namespace config {

using configyaml::ConfigNode;
using configyaml::TypeParser;

// Owns its parsers; the sub-parsers refer to each other through the provider, so a parser is
// used only while its provider lives.
struct TransportProvider {
  std::shared_ptr<TypeParser<StreamDialer>> streamDialers;
  std::shared_ptr<TypeParser<PacketDialer>> packetDialers;
  std::shared_ptr<TypeParser<PacketListener>> packetListeners;
  std::shared_ptr<TypeParser<StreamEndpoint>> streamEndpoints;
  std::shared_ptr<TypeParser<PacketEndpoint>> packetEndpoints;
  std::shared_ptr<TypeParser<TransportPairRef>> transportPairs;
  // Where the transports built here run and what their sockets and names go through.
  net::Env env;

  util::Result<TransportPairRef> Parse(const util::Context& ctx, const ConfigNode& node) const {
    return transportPairs->Parse(ctx, node);
  }
};

// `directListener` serves untyped packet-listener nodes (plain UDP, direct).
std::shared_ptr<TransportProvider> NewDefaultTransportProvider(
    std::shared_ptr<net::StreamDialer> baseStream, std::shared_ptr<net::PacketDialer> basePacket,
    std::shared_ptr<net::PacketListener> directListener, net::Env env = net::Env::process());

// The provider over plain TCP (keep-alive off) and UDP dialers of `env`.
std::shared_ptr<TransportProvider> NewSystemTransportProvider(net::Env env = net::Env::process());

// Parsers of the simple forms, registered by NewDefaultTransportProvider.
util::Result<StreamEndpoint> parseDirectStreamEndpoint(const ConfigNode& node,
                                                       const TypeParser<StreamDialer>& dialers);
util::Result<PacketEndpoint> parseDirectPacketEndpoint(const ConfigNode& node,
                                                       const TypeParser<PacketDialer>& dialers);
util::Result<TransportPairRef> parseTCPUDPTransportPair(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TypeParser<StreamDialer>& sd,
                                                        const TypeParser<PacketListener>& pl);

}  // namespace config
