#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include "core/config/xray/json.h"
#include "core/config/xray/normalize.h"
#include "core/configyaml/config_node.h"
#include "core/platerrors/platerrors.h"
#include "host/commands.h"

namespace host {

namespace {

namespace xray = config::xray;

// Reads at most one byte past the limit, so an oversized input is refused without holding it.
util::Result<std::string> readInput(const std::string& path) {
  std::unique_ptr<std::istream> owned;
  std::istream* in = &std::cin;
  if (path != "-") {
    owned = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*owned) return util::fail("cannot open " + path);
    in = owned.get();
  }
  std::string text;
  char buf[65536];
  while (*in) {
    in->read(buf, sizeof buf);
    text.append(buf, static_cast<std::size_t>(in->gcount()));
    if (text.size() > xray::kMaxConfigBytes) {
      return util::fail("input is larger than " + std::to_string(xray::kMaxConfigBytes) + " bytes");
    }
  }
  if (in->bad()) return util::fail("cannot read " + (path == "-" ? "standard input" : path));
  return text;
}

// A transport map ("$type" at the top) runs as it is; anything else is a bare xray
// configuration, handed over as the map's "config" text so that comments and YAML both work.
xray::XrayPipelineResult runPipeline(const std::string& text) {
  auto doc = configyaml::ParseConfigYAML(text);
  if (doc && doc->isMap() && doc->find("$type")) {
    return xray::xrayPipelineJSON(*doc);
  }
  configyaml::ConfigNode::Map map;
  map.emplace_back("config", configyaml::ConfigNode::text(text));
  return xray::xrayPipelineJSON(configyaml::ConfigNode::map(std::move(map)));
}

int printError(const std::string& message, const std::vector<std::string>& notes) {
  std::map<std::string, nlohmann::json> details;
  if (!notes.empty()) details["notes"] = notes;
  auto err = platerrors::MakePlatformError(platerrors::InvalidConfig, message, std::move(details));
  std::cerr << platerrors::MarshalJSONString(err).value_or("{}") << "\n";
  return 1;
}

int normalizeCommand(const std::string& path) {
  auto text = readInput(path);
  if (!text) return printError("normalize xray: " + text.error().text(), {});
  auto result = runPipeline(*text);
  if (result.error) {
    return printError("invalid xray config: " + result.error->text(), result.notes);
  }
  xray::Json notes = xray::Json::array();
  for (const auto& n : result.notes) notes.push_back(n);
  std::cout << "{\"json\":" << result.json << ",\"notes\":" << xray::xrayJSONEncode(notes) << "}\n";
  return 0;
}

}  // namespace

CommandAction addNormalizeCommand(CLI::App& app) {
  auto path = std::make_shared<std::string>();
  auto* cmd = app.add_subcommand(
      "normalize", "Show how a served configuration is normalized before an engine runs it");
  cmd->require_subcommand(1);
  auto* xrayCmd = cmd->add_subcommand(
      "xray", "Run the xray normalization on a transport map or a bare xray configuration");
  xrayCmd->add_option("FILE", *path, "file to read, or - for standard input")->required();
  return {xrayCmd, [path] { return normalizeCommand(*path); }};
}

}  // namespace host
