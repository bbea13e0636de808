#include "host/cli.h"

#include <CLI/CLI.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/vorlane/vorlane.h"

namespace host {

namespace {

// Prints one JSON object: {"value": TEXT} or {"error": <platform error>}; 0 on success.
int invokeCommand(const std::string& method, const std::string& input) {
  auto result = vorlane::InvokeMethod(method, input);
  nlohmann::ordered_json out;
  if (result.Error) {
    auto text = platerrors::MarshalJSONString(result.Error);
    out["error"] = nlohmann::ordered_json::parse(text.value_or("{}"));
  } else {
    out["value"] = result.Value;
  }
  std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return result.Error ? 1 : 0;
}

}  // namespace

int runCommandLine(int argc, char** argv) {
  CLI::App app{"VpnExtension: the packet-tunnel extension process"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VL_VERSION);

  std::string method, input;
  auto* invoke = app.add_subcommand("invoke", "Call a named method of the core and print the result as JSON");
  invoke->add_option("METHOD", method, "method name (exact)")->required();
  invoke->add_option("INPUT", input, "input text");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (invoke->parsed()) return invokeCommand(method, input);
  return 2;
}

}  // namespace host
