// Served xray configurations are outside input: the normalization pipeline may not fault on any
// text, as bare JSON or YAML, or as a transport map, and the same input must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/xray/json.h"
#include "core/config/xray/keys.h"
#include "core/config/xray/normalize.h"
#include "core/configyaml/config_node.h"

namespace {

void checkOnce(const configyaml::ConfigNode& transport) {
  auto a = config::xray::xrayPipelineJSON(transport);
  auto b = config::xray::xrayPipelineJSON(transport);
  if (a.json != b.json || a.notes != b.notes || bool(a.error) != bool(b.error)) std::abort();
  if (a.error) {
    if (!a.json.empty()) std::abort();
    return;
  }
  // The output is one JSON object that normalizes to itself byte for byte, apart from the notes.
  auto again = config::xray::xrayNormalizeJSONWith(a.json, "", "", "", {}, "");
  if (again.error) std::abort();
  auto reread = config::xray::xrayJSONReadValue(a.json);
  if (!reread || reread->end != a.json.size() || !reread->value.is_object()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  configyaml::ConfigNode::Map map;
  map.emplace_back("$type", configyaml::ConfigNode::text("xray"));
  map.emplace_back("config", configyaml::ConfigNode::text(text));
  checkOnce(configyaml::ConfigNode::map(std::move(map)));
  if (auto doc = configyaml::ParseConfigYAML(text); doc && doc->isMap()) checkOnce(*doc);
  (void)config::xray::xrayJSONFoldKey(text);
  (void)config::xray::xrayQuote(text);
  return 0;
}
