// Typed error kinds of the xray-schema engine. The kind rides on the error as a payload, beside its
// text, so callers decide on kinds rather than on words; the server an error happened at rides in
// a field of its own (proto::atServer), so a log can redact it while the text stays readable.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace engines::xray {

enum class ErrorKind {
  kOther,
  kConfig,        // the configuration cannot run (whole or one outbound)
  kUnsupported,   // a feature this build does not speak
  kTimeout,       // the engine gave up waiting (handshake, connect)
  kAuthRefused,   // the server refused our credentials
  kLocalNetwork,  // the local network refused (no route, firewall)
  kRefused,       // the server or destination refused the connection
  kReset,         // the connection broke after it was made
  kClosed,        // the instance or handler is closed
};

std::string_view errorKindName(ErrorKind k);

struct EngineErrorKind {
  ErrorKind kind = ErrorKind::kOther;
};

// An error of `kind` with `text`.
util::Error engineError(ErrorKind kind, std::string text);
// "xray-schema engine: FEATURE is not supported by this build", of kind kUnsupported and flagged
// unsupported.
util::Error unsupportedFeature(std::string_view feature);
// `cause` with a kind attached: the first kind found along the chain wins in kindOf.
util::Error withKind(const util::Error& cause, ErrorKind kind);

// The kind of `e`: an attached kind, else one read from its flags and system codes.
ErrorKind kindOf(const util::Error& e);

}  // namespace engines::xray
