// Browser-like ClientHellos from OpenSSL: a fingerprint name ("chrome", "firefox", "safari", ...)
// maps to the closest hello OpenSSL 3.0 can send. What matches the browser: the cipher suites and
// their order (TLS 1.3 first), the supported groups and their order, the signature algorithms and
// their order, the ALPN list, the status_request and signed_certificate_timestamp requests, the
// padding extension where the browser pads, and no encrypt_then_mac (which no browser sends).
//
// What OpenSSL cannot send, so a careful observer still tells this hello from the browser's:
// - GREASE values (Chrome, Safari) in cipher suites, groups, extensions and versions;
// - the browser's extension order, and Chrome's shuffling of it per connection;
// - more than one key share (Firefox sends X25519 and P-256) and post-quantum hybrid shares
//   (X25519MLKEM768 in current Chrome and Firefox);
// - compress_certificate, application_settings (ALPS), encrypted_client_hello (and its GREASE),
//   delegated_credentials and record_size_limit;
// - the exact padding length: OpenSSL pads only hellos between 256 and 511 bytes;
// - SHA-1 signature algorithms (Firefox, Safari), refused at OpenSSL 3's default security level,
//   and 3DES suites (Safari), which OpenSSL 3 no longer offers;
// - the renegotiation SCSV, which OpenSSL adds after the cipher suites.
// "android", "edge", "360" and "qq" are Chromium and take Chrome's hello; "ios" takes Safari's.
// "random" picks one of the named hellos per connection; "randomized" builds one from the same
// pieces in a random order and selection.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace proto::tls {

struct HelloProfile {
  std::string name;          // the browser it stands for
  std::string cipherSuites;  // TLS 1.3, OpenSSL names in order
  std::string cipherList;    // TLS 1.2, OpenSSL names in order
  std::string groups;
  std::string sigalgs;
  std::vector<std::string> alpn;
  bool statusRequest = true;
  bool sct = false;
  bool padding = false;
  bool encryptThenMac = false;  // no browser sends it
};

// Random numbers for "random" and "randomized"; the default draws from OpenSSL's generator.
using RandomSource = std::function<std::uint32_t()>;

// The hello a name stands for (case-insensitive); nullopt for an empty name (OpenSSL's own). An
// unknown name fails with "tls: unknown fingerprint".
util::Result<std::optional<HelloProfile>> helloProfile(std::string_view name,
                                                       const RandomSource& random = {});

// Sets the profile on a connection before its handshake.
util::Result<void> applyProfile(SSL* ssl, const HelloProfile& profile);

// ALPN's wire form of `protocols` (each 1 to 255 bytes).
util::Result<std::vector<std::uint8_t>> alpnWire(const std::vector<std::string>& protocols);

}  // namespace proto::tls
