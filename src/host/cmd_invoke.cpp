#include <CLI/CLI.hpp>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/vorlane/vorlane.h"
#include "host/commands.h"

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

CommandAction addInvokeCommand(CLI::App& app) {
  struct Args {
    std::string method, input;
  };
  auto args = std::make_shared<Args>();
  auto* cmd = app.add_subcommand("invoke", "Call a named method of the core and print the result as JSON");
  cmd->add_option("METHOD", args->method, "method name (exact)")->required();
  cmd->add_option("INPUT", args->input, "input text");
  return {cmd, [args] { return invokeCommand(args->method, args->input); }};
}

}  // namespace host
