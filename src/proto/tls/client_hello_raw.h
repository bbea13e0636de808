// A raw ClientHello (a captured hello as hex or base64, with or without its record header) turned
// into the hello profile OpenSSL sends: its cipher suites, groups, signature algorithms, ALPN and
// the status, timestamp and padding requests, in the hello's order. OpenSSL sends its extensions
// in one fixed order and only those it knows, so a hello that carries another extension, puts
// them in another order, or names a suite, group or signature algorithm this OpenSSL lacks cannot
// be sent as it is: it is refused with the reason, and the caller keeps its named fingerprint.
// GREASE values are skipped (no OpenSSL sends them; fingerprint.h says what else differs).
//
// X25519MLKEM768: offered only where this OpenSSL has it (3.5 and later; Debian 12's 3.0 does
// not), so on 3.0 a hello that names it is sent without it; withoutPostQuantum removes it from
// any profile.
#pragma once

#include <string_view>

#include "proto/tls/fingerprint.h"
#include "util/result.h"

namespace proto::tls {

// The profile of `text`; errors read "tls: clientHelloRaw: ..." and say what cannot be sent.
util::Result<HelloProfile> helloFromRaw(std::string_view text);

// `p` without post-quantum hybrid groups.
HelloProfile withoutPostQuantum(HelloProfile p);

// Whether this OpenSSL can offer the X25519MLKEM768 group.
bool postQuantumAvailable();

}  // namespace proto::tls
