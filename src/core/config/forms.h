// Parsers of the Shadowsocks and websocket forms, called by the transport provider.
#pragma once

#include "core/config/provider.h"

namespace config {

util::Result<StreamDialer> parseShadowsocksStreamDialer(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TransportProvider& p);
util::Result<PacketDialer> parseShadowsocksPacketDialer(const util::Context& ctx,
                                                        const ConfigNode& node,
                                                        const TransportProvider& p);
util::Result<PacketListener> parseShadowsocksPacketListener(const util::Context& ctx,
                                                            const ConfigNode& node,
                                                            const TransportProvider& p);
util::Result<TransportPairRef> parseShadowsocksTransport(const util::Context& ctx,
                                                         const ConfigNode& node,
                                                         const TransportProvider& p);
util::Result<StreamEndpoint> parseWebsocketStreamEndpoint(const util::Context& ctx,
                                                          const ConfigNode& node,
                                                          const TransportProvider& p);
util::Result<PacketEndpoint> parseWebsocketPacketEndpoint(const util::Context& ctx,
                                                          const ConfigNode& node,
                                                          const TransportProvider& p);

}  // namespace config
