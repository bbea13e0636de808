// Certificate pins: SHA-256 hashes a configuration names for the peer's certificates or their
// public keys, checked against the chain the peer presented.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace proto::tls {

using Sha256 = std::array<std::uint8_t, 32>;

struct Pins {
  std::vector<Sha256> certificates;  // a chain certificate's DER, or the folded chain
  std::vector<Sha256> publicKeys;    // a chain certificate's SubjectPublicKeyInfo DER
  bool empty() const { return certificates.empty() && publicKeys.empty(); }
};

// Decodes pins given in base64 (standard or URL alphabet, padded or not) or hex. A pin that is
// not 32 bytes fails with its position ("tls: pinned hash 2 is not a SHA-256 ..."), never its
// text.
util::Result<Pins> parsePins(const std::vector<std::string>& certificates,
                             const std::vector<std::string>& publicKeys);

// True when a pin matches the chain of `ssl`'s peer (after its handshake).
bool pinsMatch(SSL* ssl, const Pins& pins);

}  // namespace proto::tls
