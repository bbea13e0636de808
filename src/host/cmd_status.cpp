// `status`: asks the running provider over its control socket for its state, the transport in
// use (the server redacted), the tunnel's counters, the UDP verdict and the last error, and prints
// them as lines or, with --json, as one JSON object. With no provider running it says so and shows
// the last error the extension stored, so a failed start can be explained afterwards.
#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>

#include "host/commands.h"
#include "host/host_options.h"
#include "host/tunnel_status.h"
#include "host/vorlane_error.h"
#include "platform/app_message_server.h"
#include "platform/defaults.h"

namespace host {

namespace {

// The exit status of a status query that found no provider (as service managers use it).
constexpr int kNotRunning = 3;

struct StatusArgs {
  RunOptions options;
  bool json = false;
};

void print(const TunnelStatus& s, bool json) {
  if (json) {
    std::cout << s.toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  } else {
    std::cout << s.toText();
  }
}

int runStatus(const StatusArgs& a) {
  auto reply = platform::sendAppMessage(a.options.controlSocket(), kFetchTunnelStatusMessage);
  if (!reply) {
    TunnelStatus s;
    s.state = "not running";
    platform::UserDefaults own(a.options.dataDir + "/defaults.json");
    s.lastError = lastErrorRecord(loadLastErrorToIPCResponse(own));
    print(s, a.json);
    if (!a.json) std::cerr << "VpnExtension: status: " << reply.error().text() << "\n";
    return kNotRunning;
  }
  auto doc = nlohmann::json::parse(*reply, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::cerr << "VpnExtension: status: the provider gave no status (it answers root, its own "
                 "user and its control group only)\n";
    return 1;
  }
  print(tunnelStatusFromJson(doc), a.json);
  return 0;
}

}  // namespace

CommandAction addStatusCommand(CLI::App& app) {
  auto a = std::make_shared<StatusArgs>();
  auto* cmd = app.add_subcommand(
      "status",
      "Show the running provider's state, transport, traffic, UDP verdict and last error");
  cmd->add_flag("--json", a->json, "one JSON object, for scripts");
  cmd->add_option("--state-dir", a->options.routing.stateDir, "the running provider's state folder")
      ->capture_default_str();
  cmd->add_option("--control-socket", a->options.controlSocketOverride,
                  "the provider's control socket (default: STATE-DIR/control.sock)");
  cmd->add_option("--data-dir", a->options.dataDir,
                  "the extension's data folder, where the last error is kept")
      ->capture_default_str();
  return {cmd, [a] { return runStatus(*a); }};
}

}  // namespace host
