// AmneziaWG configurations are outside input: whatever the text (JSON, a .conf text or YAML), the
// form's parser may not fault, and a configuration it accepts always gives a UAPI text whose lines
// are only the typed keys, one each, that the device side reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/config/awg/config.h"
#include "core/config/awg/summary.h"
#include "core/config/awg/uapi.h"
#include "core/configyaml/config_node.h"
#include "engines/awg/uapi_set.h"

namespace {

bool typedKey(std::string_view k) {
  for (const auto& t : config::awg::awgTypedUAPIKeys()) {
    if (t == k) return true;
  }
  return false;
}

void check(const configyaml::ConfigNode& transport) {
  (void)config::awg::awgUnknownKeys(transport);
  auto cfg = config::awg::parseAWGConfig(transport);
  if (!cfg) {
    (void)config::awg::awgMaskedError(cfg.error());
    return;
  }
  auto text = config::awg::awgIPC(*cfg, std::nullopt);
  if (!text) std::abort();
  std::string_view s = *text;
  while (!s.empty()) {
    std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) std::abort();  // every line ends in a line feed
    std::string_view line = s.substr(0, nl);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || !typedKey(line.substr(0, eq))) std::abort();
    s.remove_prefix(nl + 1);
  }
  (void)config::awg::awgExtraUAPI(*cfg);
  (void)config::awg::awgSummarize(*cfg).features();
  (void)config::awg::awgPathMTUNotes(*cfg);
  // With an IP endpoint the device side reads the text (or refuses keys it does not support).
  auto resolved = config::awg::awgIPC(*cfg, "192.0.2.1:51820");
  engines::awg::awgDeviceConfig dev;
  (void)engines::awg::awgApplyUAPISet(dev, *resolved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  configyaml::ConfigNode::Map map;
  map.emplace_back("config", configyaml::ConfigNode::text(text));
  check(configyaml::ConfigNode::map(std::move(map)));
  if (auto doc = configyaml::ParseConfigYAML(text); doc && doc->isMap()) check(*doc);
  (void)config::awg::awgMaskObfuscation(text);
  (void)config::awg::awgKeyHex(text);
  (void)config::awg::awgCheckSignaturePacket("i1", text);
  return 0;
}
