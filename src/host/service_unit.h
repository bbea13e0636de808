// The systemd unit that runs the provider as a service: `cleanup` of a crashed run's leftovers
// before each start, `run` with readiness sent once the tunnel is up (Type=notify), the control
// socket under /run so a desktop user's group can reach it. Without a user it runs as root; with
// one it runs as that user with CAP_NET_ADMIN alone, which the DNS modes that need no root file
// allow. Every value written into the unit is checked first: the unit file is text systemd
// parses (specifiers, variables, quoting, line breaks), so only plain names and paths go in.
#pragma once

#include <string>

#include "host/host_options.h"
#include "util/result.h"

namespace host {

inline constexpr const char* kServiceUnitMarker = "# Written by VpnExtension install-service.";

struct ServiceUnitOptions {
  std::string name = "vpnextension";  // the unit is NAME.service
  std::string executable = "/usr/local/bin/VpnExtension";
  std::string profile = "/etc/vpnextension/profile.json";
  std::string user;          // empty: root
  std::string controlGroup;  // empty: root and the service's user only
  RunOptions run;            // routing, DNS mode, state and data folders
};

// The unit's text, or why a value cannot go into it.
util::Result<std::string> serviceUnitText(const ServiceUnitOptions& o);

// The control socket the unit's run listens on.
std::string serviceControlSocket(const std::string& name);

// Checks of the values a unit carries, each with an error that names `what`.
util::Result<void> checkUnitName(const std::string& name);
util::Result<void> checkUnitPath(const std::string& what, const std::string& path);
util::Result<void> checkAccountName(const std::string& what, const std::string& name);

// Whether a unit file's text is one install-service wrote (so uninstall may remove it).
bool isOurServiceUnit(const std::string& text);

}  // namespace host
