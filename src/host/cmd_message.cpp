// `message TEXT`: sends an app message to the running provider and prints its reply.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "host/commands.h"
#include "host/host_options.h"
#include "host/vorlane_error.h"
#include "platform/app_message_server.h"
#include "platform/defaults.h"

namespace host {

CommandAction addMessageCommand(CLI::App& app) {
  struct Args {
    RunOptions options;
    std::string text;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("message",
                                 "Send an app message to the running provider and print the reply");
  cmd->add_option("TEXT", args->text,
                  "the message: {\"splitTunnel\": {...}}, {\"reconnectPolicy\": ...}, "
                  "fetchLastDisconnectDetailedJsonError or reapplyTunnelSettings")
      ->required();
  cmd->add_option("--state-dir", args->options.routing.stateDir,
                  "the running provider's state folder")
      ->capture_default_str();
  cmd->add_option("--control-socket", args->options.controlSocketOverride,
                  "the provider's control socket (default: STATE-DIR/control.sock)");
  cmd->add_option("--data-dir", args->options.dataDir,
                  "the extension's data folder: fetchLastDisconnectDetailedJsonError reads the "
                  "stored record there when no provider runs")
      ->capture_default_str();
  return {cmd, [args] {
            auto reply = platform::sendAppMessage(args->options.controlSocket(), args->text);
            if (!reply && args->text == "fetchLastDisconnectDetailedJsonError") {
              // No provider runs: the stored record still explains how the last one ended.
              platform::UserDefaults own(args->options.dataDir + "/defaults.json");
              reply = loadLastErrorToIPCResponse(own).value_or("");
            }
            if (!reply) {
              std::cerr << "VpnExtension: message: " << reply.error().text() << "\n";
              return 1;
            }
            std::cout << *reply;
            if (!reply->empty()) std::cout << "\n";
            return 0;
          }};
}

}  // namespace host
