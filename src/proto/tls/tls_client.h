// The TLS client as a stream connection over another one. Verification is always on: the chain
// must lead to a trusted root and the certificate must name the server (host name or IP address).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/stream.h"

namespace proto::tls {

struct TlsOptions {
  // The server's host name, sent as SNI and checked against the certificate; an IP literal is
  // checked against the certificate's IP addresses and sends no SNI.
  std::string serverName;
  // Trusted roots in PEM; empty: the system's.
  std::string caPem;
  // Protocols offered by ALPN, in order of preference ("h2"); empty: no ALPN.
  std::vector<std::string> alpn;
};

// Runs the handshake over `raw` and returns the encrypted stream; ending `ctx` during the handshake
// closes `raw`. The connection owns `raw` and closes it with itself. It has no half-close:
// CloseWrite fails as unsupported.
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> tlsClient(
    util::Context ctx, std::shared_ptr<net::StreamConn> raw, TlsOptions options);

}  // namespace proto::tls
