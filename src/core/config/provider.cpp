/*
 * Builds the parser table that turns a configuration node into dialers, listeners, endpoints or a
 * transport pair. Each kind of object gets one parser with a fallback function, then named
 * sub-parsers are registered on it for the typed forms. The functions reach the other parsers
 * through the provider, so a nested node can be resolved by the parser of its own kind, down to
 * the base dialers given at construction. All parsers have to be created before the first
 * registration, and the provider has to outlive any parse.
 */
#include "core/config/provider.h"

#include "core/config/awg/transport.h"
#include "core/config/xray/transport.h"

#include "core/config/forms.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"

namespace config {

// The base dialers and the listener are captured by shared pointer, so they live at least as long
// as the parsers. They are not checked for null here: a null one would come back inside a
// successful result.
std::shared_ptr<TransportProvider> NewDefaultTransportProvider(
    std::shared_ptr<net::StreamDialer> baseStream, std::shared_ptr<net::PacketDialer> basePacket,
    std::shared_ptr<net::PacketListener> directListener, net::Env env) {
  auto p = std::make_shared<TransportProvider>();
  p->env = std::move(env);
  // A raw pointer, because capturing the shared pointer would make a cycle (provider, parser,
  // function, provider) and nothing would ever be freed.
  TransportProvider* self = p.get();  // the parsers live exactly as long as *p

  p->streamDialers = TypeParser<StreamDialer>::make(
      "StreamDialer",
      [self, baseStream](const util::Context& ctx,
                         const ConfigNode& n) -> util::Result<StreamDialer> {
        // An absent node means a direct connection and returns the shared base dialer itself, not
        // a new one; a text node is read as Shadowsocks; any other kind that reaches this function
        // is an error.
        if (n.isNone()) return StreamDialer{{ConnType::kDirect, ""}, baseStream};
        if (n.isText()) return parseShadowsocksStreamDialer(ctx, n, *self);
        return util::fail("parser not specified");
      });
  p->packetDialers = TypeParser<PacketDialer>::make(
      "PacketDialer",
      [self, basePacket](const util::Context& ctx,
                         const ConfigNode& n) -> util::Result<PacketDialer> {
        if (n.isNone()) return PacketDialer{{ConnType::kDirect, ""}, basePacket};
        if (n.isText()) return parseShadowsocksPacketDialer(ctx, n, *self);
        return util::fail("parser not specified");
      });
  p->packetListeners = TypeParser<PacketListener>::make(
      "PacketListener",
      [directListener](const util::Context&, const ConfigNode& n) -> util::Result<PacketListener> {
        // Unlike the dialers, a listener has no text form: only an absent node is accepted here.
        if (n.isNone()) return PacketListener{{ConnType::kDirect, ""}, directListener};
        return util::fail("parser not specified");
      });
  // The dialer parser is looked up when a node is parsed, not when this function is stored, so it
  // must be set by the first parse.
  p->streamEndpoints = TypeParser<StreamEndpoint>::make(
      "StreamEndpoint", [self](const util::Context&, const ConfigNode& n) {
        return parseDirectStreamEndpoint(n, *self->streamDialers);
      });
  p->packetEndpoints = TypeParser<PacketEndpoint>::make(
      "PacketEndpoint", [self](const util::Context&, const ConfigNode& n) {
        return parseDirectPacketEndpoint(n, *self->packetDialers);
      });
  // No check for an absent node here: whatever reaches this fallback goes to the Shadowsocks pair
  // parser, which decides.
  p->transportPairs = TypeParser<TransportPairRef>::make(
      "TransportPair", [self](const util::Context& ctx, const ConfigNode& n) {
        return parseShadowsocksTransport(ctx, n, *self);
      });

  p->streamDialers->RegisterSubParser("shadowsocks",
                                      [self](const util::Context& ctx, const ConfigNode& n) {
                                        return parseShadowsocksStreamDialer(ctx, n, *self);
                                      });
  p->packetDialers->RegisterSubParser("shadowsocks",
                                      [self](const util::Context& ctx, const ConfigNode& n) {
                                        return parseShadowsocksPacketDialer(ctx, n, *self);
                                      });
  p->packetListeners->RegisterSubParser("shadowsocks",
                                        [self](const util::Context& ctx, const ConfigNode& n) {
                                          return parseShadowsocksPacketListener(ctx, n, *self);
                                        });
  // Same call as the endpoint fallback above, so an untyped endpoint and one typed "dial" parse
  // alike; a change to one belongs in both.
  p->streamEndpoints->RegisterSubParser("dial", [self](const util::Context&, const ConfigNode& n) {
    return parseDirectStreamEndpoint(n, *self->streamDialers);
  });
  p->packetEndpoints->RegisterSubParser("dial", [self](const util::Context&, const ConfigNode& n) {
    return parseDirectPacketEndpoint(n, *self->packetDialers);
  });
  p->streamEndpoints->RegisterSubParser("websocket",
                                        [self](const util::Context& ctx, const ConfigNode& n) {
                                          return parseWebsocketStreamEndpoint(ctx, n, *self);
                                        });
  p->packetEndpoints->RegisterSubParser("websocket",
                                        [self](const util::Context& ctx, const ConfigNode& n) {
                                          return parseWebsocketPacketEndpoint(ctx, n, *self);
                                        });
  // Receives just the stream-dialer and packet-listener parsers, while the engine forms below get
  // the whole provider.
  p->transportPairs->RegisterSubParser(
      "tcpudp", [self](const util::Context& ctx, const ConfigNode& n) {
        return parseTCPUDPTransportPair(ctx, n, *self->streamDialers, *self->packetListeners);
      });
  p->transportPairs->RegisterSubParser("xray",
                                       [self](const util::Context& ctx, const ConfigNode& n) {
                                         return xray::parseXrayTransport(ctx, n, *self);
                                       });
  p->transportPairs->RegisterSubParser("awg",
                                       [self](const util::Context& ctx, const ConfigNode& n) {
                                         return awg::parseAWGTransport(ctx, n, *self);
                                       });
  // The engine forms register their own type keys as they are built.
  return p;
}

// One UDP object serves as both the packet dialer and the direct listener. The environment is
// copied into each dialer and the provider, so all of them work from the same one.
std::shared_ptr<TransportProvider> NewSystemTransportProvider(net::Env env) {
  auto tcp = std::make_shared<net::TCPDialer>(env, net::TCPDialerOptions{});  // keep-alive off
  auto udp = std::make_shared<net::UDPDialer>(env);
  return NewDefaultTransportProvider(tcp, udp, udp, env);
}

}  // namespace config
