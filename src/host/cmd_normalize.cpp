#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "core/config/xray/json.h"
#include "core/config/xray/leg_plan.h"
#include "core/config/xray/normalize.h"
#include "core/configyaml/config_node.h"
#include "core/platerrors/platerrors.h"
#include "engines/xray/instance.h"
#include "host/commands.h"
#include "net/protector.h"
#include "util/clock.h"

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
configyaml::ConfigNode transportOf(const std::string& text) {
  auto doc = configyaml::ParseConfigYAML(text);
  if (doc && doc->isMap() && doc->find("$type")) return std::move(*doc);
  configyaml::ConfigNode::Map map;
  map.emplace_back("config", configyaml::ConfigNode::text(text));
  return configyaml::ConfigNode::map(std::move(map));
}

// The leg plan of a normalized configuration, built with this build's engine as an instance
// build would (servers on this machine's own addresses are refused there too).
xray::XrayPlanBuild buildPlan(const std::string& json, const configyaml::ConfigNode& transport) {
  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector protector;
  engines::xray::InstanceOptions options;
  options.env = net::Env{io.get_executor(), &clock, &protector, nullptr};
  engines::xray::XrayEngine engine;
  bool glue = xray::xrayEngineWanted(json, xray::xrayLegSiblingsFrom(transport).legSelect);
  return xray::xrayBuildPlanNotes(json, glue, {}, xray::xrayEngineChecker(engine, options));
}

xray::Json planJSON(const xray::XrayPlanBuild& built) {
  const auto& plan = built.plan;
  xray::Json legs = xray::Json::array();
  for (const auto& leg : plan.legs) {
    xray::Json l = {{"tag", leg.tag},
                    {"id", leg.id},
                    {"kind", leg.kind},
                    {"class", leg.klass},
                    {"cost", leg.cost},
                    {"required", leg.required},
                    {"udp", leg.udp},
                    {"rank", leg.rank},
                    {"muxTCP", leg.muxTCP},
                    {"carrierShared", leg.carrierShared},
                    {"udp443Refused", leg.udp443Refused}};
    if (leg.broken) l["broken"] = leg.brokenWhy;
    legs.push_back(std::move(l));
  }
  xray::Json balancers = xray::Json::array();
  for (const auto& b : plan.balancers) {
    balancers.push_back({{"tag", b.tag}, {"tcp", b.tcp}, {"udp", b.udp}, {"members", b.members}});
  }
  char hash[20];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(plan.poolHash));
  return {{"engine", plan.engine ? "glue" : "xray"},
          {"legs", std::move(legs)},
          {"balancers", std::move(balancers)},
          {"defaultTag", plan.defaultTag},
          {"pool", xray::xrayLegsPoolLine(plan)},
          {"poolHash", hash},
          {"notes", built.notes}};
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
  auto transport = transportOf(*text);
  auto result = xray::xrayPipelineJSON(transport);
  if (result.error) {
    return printError("invalid xray config: " + result.error->text(), result.notes);
  }
  auto built = buildPlan(result.json, transport);
  if (built.error) {
    auto notes = result.notes;
    notes.insert(notes.end(), built.notes.begin(), built.notes.end());
    return printError("invalid xray config: parse xray config: " + built.error->text(), notes);
  }
  xray::Json notes = xray::Json::array();
  for (const auto& n : result.notes) notes.push_back(n);
  std::cout << "{\"json\":" << result.json << ",\"notes\":" << xray::xrayJSONEncode(notes)
            << ",\"plan\":" << xray::xrayJSONEncode(planJSON(built)) << "}\n";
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
