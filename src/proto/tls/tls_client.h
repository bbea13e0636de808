// The TLS client as a stream connection over another one (OpenSSL). Verification is on unless the
// caller chooses otherwise: the chain must lead to a trusted root (the system's store through
// OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply as they do for curl, or the
// roots given) and the certificate must name the server (host name or IP address).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/stream.h"
#include "proto/tls/fingerprint.h"
#include "proto/tls/progress.h"

namespace proto::tls {

struct TlsOptions {
  // The server's host name, sent as SNI and checked against the certificate; an IP literal is
  // checked against the certificate's IP addresses and sends no SNI.
  std::string serverName;
  // Trusted roots in PEM; empty: the system's.
  std::string caPem;
  // Protocols offered by ALPN, in order of preference; empty: the fingerprint's, else none.
  std::vector<std::string> alpn;
  // SHA-256 hashes (base64, base64url or hex) of the peer's certificates: one of the chain's
  // certificates, or the chain as a whole (the hash of the leaf's hash followed by the hash of
  // each next certificate, folded in order), must match one of them. Checked on top of
  // verification, and also when allowInsecure skips it.
  std::vector<std::string> pinnedPeerCertificateChainSha256;
  // SHA-256 hashes of a chain certificate's SubjectPublicKeyInfo (DER), the form HPKP used.
  std::vector<std::string> pinnedPeerCertificatePublicKeySha256;
  // The browser whose ClientHello to resemble (see fingerprint.h); empty: OpenSSL's own.
  std::string fingerprint;
  // A raw ClientHello's profile (client_hello_raw.h); when set it is sent instead of the
  // fingerprint's.
  std::shared_ptr<const HelloProfile> hello;
  // No post-quantum hybrid group is offered (for a node whose TLS cannot take one).
  bool disablePQ = false;
  // Accept a chain or name that fails verification. Honoured because a configuration chose it,
  // never silently: the connection's TlsInfo says "peer unchecked" unless a pin vouched for it.
  bool allowInsecure = false;
  // Handshake steps for a prober, marked as they happen; null: not recorded.
  std::shared_ptr<HandshakeProgress> progress;
  // Runs on the connection's strand once the ClientHello has been written to `raw`: where a
  // caller that knows `raw` is a kernel TCP socket can wait for the kernel to see it acknowledged
  // and mark HandshakeStep::kClientHelloAcked. Must not block.
  std::function<void(const std::shared_ptr<net::StreamConn>& raw, HandshakeProgress& progress)>
      afterClientHello;
};

// What the handshake settled, for the caller to log or act on.
struct TlsInfo {
  std::string alpn;     // the protocol the server chose; empty: none
  std::string version;  // "TLSv1.3" and the like
  // allowInsecure let through a peer that failed verification and that no pin vouched for: the
  // caller logs it as "peer unchecked".
  bool peerUnchecked = false;
  bool pinMatched = false;
};

// Runs the handshake over `raw` and returns the encrypted stream; ending `ctx` during the handshake
// closes `raw`. The connection owns `raw` and closes it with itself. CloseWrite sends close_notify
// (TLS's end of stream; reads go on until the server's), not a TCP FIN.
util::Task<util::Result<std::shared_ptr<net::StreamConn>>> tlsClient(
    util::Context ctx, std::shared_ptr<net::StreamConn> raw, TlsOptions options);

// What the handshake of a connection made by tlsClient settled; nullopt for any other connection.
std::optional<TlsInfo> tlsInfoOf(const net::StreamConn& conn);

}  // namespace proto::tls
