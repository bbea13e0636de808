// The per-outbound builder: turns one outbound of the configuration into a handler, composing its
// protocol over its stream transport (tcp, websocket, h2) over its security (TLS) over the system
// dialer or another handler's stream. Building is free of side effects: it opens no socket,
// resolves no name and reads no file; only dispatch does. What this build does not speak, and
// served settings that would reach local resources, are refused here with a clear error.
#pragma once

#include <memory>

#include "engines/xray/config.h"
#include "engines/xray/handler.h"
#include "engines/xray/system_dialer.h"
#include "net/resolver.h"
#include "proto/tls/fingerprint.h"

namespace engines::xray {

struct BuildEnv {
  util::Executor executor;
  util::Clock* clock = nullptr;  // outlives the handlers
  // The instance's system dialer (its slot, so a replacement reaches built handlers).
  std::shared_ptr<SystemDialer> systemDialer;
  // For freedom's domainStrategy: the engine's DNS client (the core's bypass resolver).
  std::shared_ptr<net::Resolver> resolver;
  // Finds the handler a chained outbound dials through, at dial time.
  HandlerLookup lookup;
  // Server addresses on loopback or link-local are refused unless this is set (tests).
  bool allowLocalServers = false;
  // The instance the handlers belong to (its mux workers tell it), and its retired-worker hold.
  InstanceId instance = 0;
  RetiredHold retiredHold;
  // The instance's TLS extras: a raw ClientHello's profile (null: the named fingerprints) and
  // whether post-quantum groups stay out of every hello.
  std::shared_ptr<const proto::tls::HelloProfile> tlsHello;
  bool disablePQ = false;
};

// Checks what `o` asks for without building it: the refusals of the builder.
util::Result<void> checkOutbound(const OutboundConfig& o, bool allowLocalServers);

// Builds the handler for `o`. Errors read "xray-schema engine: ..." and never carry the server's
// address or a secret.
util::Result<std::shared_ptr<OutboundHandler>> buildOutbound(const OutboundConfig& o,
                                                             const BuildEnv& env);

}  // namespace engines::xray
