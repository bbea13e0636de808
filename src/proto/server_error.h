// Errors that name the server they came from. The server's address never goes into the error's
// text: it rides as the error's payload, so a log line can show the step that failed and redact the
// address, or leave it out, as its sink decides.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace proto {

// The server an error belongs to, as "host:port".
struct ServerAddress {
  std::string hostPort;
};

// `e` with the server attached; an empty `server` attaches nothing.
inline util::Error atServer(const util::Error& e, const std::string& server) {
  if (server.empty()) return e;
  return e.attach(ServerAddress{server});
}

// "prefix: cause" with the server attached.
inline util::Error wrapAtServer(std::string_view prefix, const util::Error& cause,
                                const std::string& server) {
  return atServer(util::Error::wrap(prefix, cause), server);
}

inline util::Error serverError(std::string message, const std::string& server,
                               util::ErrorFlag flags = util::ErrorFlag::kNone) {
  return atServer(util::Error(std::move(message), flags), server);
}

// The server named anywhere along the chain of `e`, or an empty text.
inline std::string serverOf(const util::Error& e) {
  if (const auto* s = e.as<ServerAddress>()) return s->hostPort;
  return {};
}

}  // namespace proto
