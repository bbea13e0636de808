// `cleanup`: undoes the routes, rules and DNS settings that a killed run left behind.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "host/commands.h"
#include "host/host_options.h"

namespace host {

CommandAction addCleanupCommand(CLI::App& app) {
  auto o = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand(
      "cleanup", "Remove the routes, rules and DNS settings that a killed run left behind");
  addRoutingOptions(*cmd, *o);
  return {cmd, [o] {
            auto done = platform::cleanupLeftovers(o->routing);
            if (!done) {
              std::cerr << "VpnExtension: cleanup: " << done.error().text() << "\n";
              return 1;
            }
            std::cout << *done << "\n";
            return 0;
          }};
}

}  // namespace host
