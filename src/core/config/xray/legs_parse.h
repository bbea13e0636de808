// Required legs as the configuration parser and the reconnect policy see them, before any
// instance exists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/configyaml/config_node.h"
#include "util/result.h"

namespace config::xray {

struct XrayRequired {
  std::vector<std::string> tags;  // sorted, no duplicates
  bool isXray = false;
};

// For a transport map whose "$type" is "xray": the required tags from the leg metadata, the
// "requiredLegs" option and the outbounds' own marks. Other maps: not xray, no tags.
util::Result<XrayRequired> XrayRequiredForParse(const configyaml::ConfigNode& transport);

struct XrayFirstHop {
  std::string firstHop;  // host:port, empty when the configuration names no server
  bool isXray = false;
};
// For a transport map whose "$type" is "xray": the server the tunnel reaches first, before any
// instance is built. Errors read "invalid xray config: ...".
util::Result<XrayFirstHop> XrayFirstHopForParse(const configyaml::ConfigNode& transport);

// For forms that cannot honour required legs: an error when the map names at least one.
util::Result<void> legRefuseRequired(const configyaml::ConfigNode& transport,
                                     std::string_view formName);

}  // namespace config::xray
