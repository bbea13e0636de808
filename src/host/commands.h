// Subcommands of VpnExtension. Each lives in its own file and adds itself to the application here;
// the returned action runs when that subcommand was the one parsed.
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace host {

// The subcommand made (null when the command is not offered) and what it runs; the result is the
// process exit code.
struct CommandAction {
  CLI::App* command = nullptr;
  std::function<int()> run;
};

CommandAction addInvokeCommand(CLI::App& app);
CommandAction addFetchCommand(CLI::App& app);
CommandAction addNormalizeCommand(CLI::App& app);
CommandAction addRunCommand(CLI::App& app);
CommandAction addCleanupCommand(CLI::App& app);
CommandAction addMessageCommand(CLI::App& app);
CommandAction addStatusCommand(CLI::App& app);
CommandAction addInstallServiceCommand(CLI::App& app);
CommandAction addUninstallServiceCommand(CLI::App& app);

}  // namespace host
