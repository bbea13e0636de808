// The server a protocol failure happened at, carried beside the error's text rather than in it:
// a log shows or redacts it as its own rules say, and the text stays free of service hosts.
#pragma once

#include <string>

#include "util/error.h"

namespace proto {

struct ServerAddress {
  std::string hostPort;
};

// `e` with `server` attached (unchanged when `server` is empty).
inline util::Error atServer(const util::Error& e, const std::string& server) {
  if (server.empty()) return e;
  return e.attach(ServerAddress{server});
}

// The server attached to `e` or one of its causes; empty when none is.
inline std::string serverOf(const util::Error& e) {
  const auto* s = e.as<ServerAddress>();
  return s ? s->hostPort : std::string();
}

}  // namespace proto
