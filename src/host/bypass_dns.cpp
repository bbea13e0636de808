#include "host/bypass_dns.h"

#include <CLI/CLI.hpp>

#include "net/bypass_resolver.h"
#include "net/env.h"
#include "util/runtime.h"

namespace host {

CLI::Option* addBypassDnsOption(CLI::App& cmd, std::string& servers) {
  return cmd
      .add_option("--bypass-dns", servers,
                  "DNS servers (IP or IP:PORT, [IPv6]:PORT, comma-separated) for the core's own "
                  "names instead of the physical network's")
      ->check([](const std::string& v) {
        auto list = net::parseDnsServerList(v);
        return list ? std::string() : list.error().text();
      });
}

util::Result<void> installBypassResolver(const std::string& servers,
                                         const platform::HostRoutingOptions& routing) {
  net::DnsServerSources sources;
  if (!servers.empty()) {
    auto list = net::parseDnsServerList(servers);
    if (!list) return util::fail(util::Error::wrap("--bypass-dns", list.error()));
    sources.explicitServers = std::move(*list);
  }
  sources.stateDir = routing.stateDir;
  sources.resolvConfPath = routing.resolvConfPath;
  sources.tunnelInterface = routing.ifname;
  auto& rt = util::Runtime::global();
  net::setProcessResolver(std::make_shared<net::BypassResolver>(
      rt.executor(), rt.clock(), net::SocketProtector::global(), std::move(sources)));
  return {};
}

}  // namespace host
