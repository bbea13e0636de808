// The server a protocol failure happened at, carried beside the error's text rather than in it:
// a log shows or redacts it as its own rules say, and the text stays free of service hosts.
#pragma once

#include <string>
#include <string_view>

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

// "prefix: cause" with `server` attached, where the cause's text (a dialer below names the address
// it dialed) reads "[server]" in place of the server's address, and "[relay]" in place of `relay`
// (another address of the server's, such as a socks5 UDP relay); the cause itself stays in the
// chain for is(), as<>() and its flags.
inline util::Error wrapAtServer(std::string_view prefix, const util::Error& cause,
                                const std::string& server, std::string_view relay = {}) {
  std::string text = cause.text();
  auto hide = [&text](std::string_view what, std::string_view label) {
    if (what.empty()) return;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
      text.replace(at, what.size(), label);
    }
  };
  hide(server, "[server]");
  hide(relay, "[relay]");
  return atServer(util::Error::withCause(std::string(prefix) + ": " + text, cause), server);
}

inline util::Error serverError(std::string message, const std::string& server,
                               util::ErrorFlag flags = util::ErrorFlag::kNone) {
  return atServer(util::Error(std::move(message), flags), server);
}

// The server attached to `e` or one of its causes; empty when none is.
inline std::string serverOf(const util::Error& e) {
  const auto* s = e.as<ServerAddress>();
  return s ? s->hostPort : std::string();
}

}  // namespace proto
