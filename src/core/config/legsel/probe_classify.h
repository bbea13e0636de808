// How the leg prober reads an error: a time-out (silence), a cancellation (no evidence), or a
// failure the leg itself caused. Flags and system error codes decide first; texts only where the
// engine's errors are known by their words (QUIC time-outs, a closed transport or selector).
#pragma once

#include <chrono>

#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace config::legsel {

// A QUIC time-out reported sooner than this into a probe cannot be the probe's own connection
// timing out: the leg answered with a failure, not with silence.
inline constexpr util::Duration kLegQUICEarlyTimeout = std::chrono::seconds(3);

// The error of a closed selector, as the xray transport words it.
inline constexpr const char* kLegSelectorClosed = "xray: the leg selector is closed";

// A deadline error: a context deadline, an I/O deadline, the prober's own "no reply" error, a
// network time-out, or a text that says so ("i/o timeout", "deadline exceeded", "timed out").
bool legProbeIsDeadline(const util::Error& e);
// One of QUIC's time-out texts ("timeout: no recent network activity", "timeout: handshake did
// not complete in time").
bool legProbeIsQUICTimeout(const util::Error& e);
// A deadline error or a QUIC time-out.
bool legProbeIsTimeout(const util::Error& e);
// The probe was called off: a cancellation, a closed selector or a closed transport.
bool legProbeIsCancellation(const util::Error& e);
// The context ended by a cancel (not by its deadline).
bool legProbeContextCancelled(const util::Context& ctx);

}  // namespace config::legsel
