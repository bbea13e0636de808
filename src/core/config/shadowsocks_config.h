// The accepted forms of a Shadowsocks configuration: a typed map, the legacy server map, or an
// access-key text (SIP002 or the older all-base64 form).
#pragma once

#include <string>

#include "core/configyaml/config_node.h"

namespace config {

using configyaml::ConfigNode;

struct ShadowsocksConfig {
  ConfigNode endpoint;  // a host-and-port text or a typed endpoint map
  std::string cipher;
  std::string secret;
  std::string prefix;
};

util::Result<ShadowsocksConfig> parseShadowsocksConfig(const ConfigNode& node);
util::Result<ShadowsocksConfig> parseShadowsocksSIP002URL(std::string_view url);
util::Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(std::string_view url);

}  // namespace config
