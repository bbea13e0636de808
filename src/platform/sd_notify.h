// Readiness and stop notices to the service manager (systemd's notify protocol): one datagram of
// newline-separated KEY=VALUE lines to the unix socket that NOTIFY_SOCKET names. Without that
// variable (not started by systemd with Type=notify) nothing is sent.
#pragma once

#include <string>

#include "util/result.h"

namespace platform {

// Sends `state` ("READY=1", "STOPPING=1", "STATUS=..."); false when no manager listens. An error
// is returned only for a socket the variable names but that cannot take the notice.
util::Result<bool> sdNotify(const std::string& state);

// The same with the socket given (the value NOTIFY_SOCKET would hold): a path, or "@name" for an
// abstract socket.
util::Result<bool> sdNotifyTo(const std::string& socket, const std::string& state);

}  // namespace platform
