// Internal to the socks5 client: method negotiation, authentication and one request on a
// connection to the server.
#pragma once

#include "proto/socks5/client.h"
#include "proto/socks5/wire.h"

namespace proto::socks5 {

// Runs the handshake for `command` and `dest` and returns the server's successful reply. Errors
// read "socks5: STEP: ..." and carry the server's address; a reply code other than success fails
// with its meaning. The guard inside closes `conn` when `ctx` ends or the options' time runs out.
util::Task<util::Result<Reply>> handshake(const util::Context& ctx, util::Clock& clock,
                                          std::shared_ptr<net::StreamConn> conn,
                                          const ClientOptions& options, std::uint8_t command,
                                          const net::Destination& dest);

}  // namespace proto::socks5
