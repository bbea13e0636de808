#include "host/cli.h"

#include <CLI/CLI.hpp>
#include <utility>
#include <vector>

#include "host/commands.h"

namespace host {

int runCommandLine(int argc, char** argv) {
  CLI::App app{"VpnExtension: the packet-tunnel extension process"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VL_VERSION);

  // Subcommands in the order --help lists them.
  std::vector<CommandAction> actions;
  for (auto add : {addRunCommand, addStatusCommand, addMessageCommand, addCleanupCommand,
                   addInstallServiceCommand, addUninstallServiceCommand, addInvokeCommand,
                   addFetchCommand, addNormalizeCommand}) {
    actions.push_back(add(app));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  for (auto& action : actions) {
    if (action.command && action.command->parsed()) return action.run();
  }
  return 2;
}

}  // namespace host
