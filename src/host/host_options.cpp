/*
 * Binds the routing and DNS flags directly to fields of the caller's RunOptions, so that object
 * must outlive the parse. The defaults in the help are the values the fields hold when the options
 * are registered.
 */
#include "host/host_options.h"

#include <CLI/CLI.hpp>

namespace host {

void addRoutingOptions(CLI::App& cmd, RunOptions& o) {
  auto& r = o.routing;
  cmd.add_option("--ifname", r.ifname, "the TUN interface")->capture_default_str();
  cmd.add_option("--mark", r.mark, "firewall mark of the core's own sockets")->capture_default_str();
  cmd.add_option("--table", r.table, "routing table of the tunnel")->capture_default_str();
  cmd.add_option("--rule-priority", r.rulePriority, "priority of the tunnel's policy rule")
      ->capture_default_str();
  cmd.add_option("--dns", o.dnsMode, "DNS settings: auto, resolved, resolvconf or none")
      ->capture_default_str()
      ->check([](const std::string& v) {
        return platform::parseDnsMode(v) ? std::string() : "expected auto, resolved, resolvconf or none";
      })
      ->each([&o](const std::string& v) {
        // Runs only when --dns is given; otherwise routing.dns keeps its own initial value,
        // whatever dnsMode holds.
        if (auto m = platform::parseDnsMode(v)) o.routing.dns = *m;
      });
  cmd.add_option("--resolv-conf", r.resolvConfPath, "the resolv.conf the resolvconf mode swaps")
      ->capture_default_str();
  cmd.add_option("--state-dir", r.stateDir, "private folder for the record of what a run changed")
      ->capture_default_str();
}

}  // namespace host
