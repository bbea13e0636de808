// The resolver the core's own names go through while this process runs: the bypass resolver,
// told where the host keeps the original resolv.conf and which interface is the tunnel's, or
// given the servers outright by `--bypass-dns`.
#pragma once

#include <string>

#include "platform/route_manager.h"
#include "util/result.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace host {

// Adds `--bypass-dns ADDR[,ADDR]` to `cmd`, storing the text in `servers`.
CLI::Option* addBypassDnsOption(CLI::App& cmd, std::string& servers);

// Installs the process resolver: `servers` (an `--bypass-dns` text) when not empty, otherwise
// servers discovered from the state folder, resolv.conf and systemd-resolved as `routing` names
// them. The global runtime starts here if it has not.
util::Result<void> installBypassResolver(const std::string& servers,
                                         const platform::HostRoutingOptions& routing);

}  // namespace host
