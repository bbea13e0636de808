// The xray normalization pipeline: a served xray configuration in, canonical JSON and notes out.
//
// It removes what a served configuration must not do on the user's device (inbound listeners,
// DNS or host routing around the tunnel, files, webhooks, reverse bridges, socket marks), repairs
// values the engine would refuse or abort on, adds what the engine needs (observatory, log block,
// policy levels) and hands over to the leg plan. Pure: no state between calls, safe on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/legs_prepare.h"
#include "core/configyaml/config_node.h"
#include "util/result.h"

namespace config::xray {

struct XrayPipelineResult {
  std::string json;                // empty on error
  std::vector<std::string> notes;  // in the order they arose; kept on error too
  std::optional<util::Error> error;
};

// The whole pipeline over a transport map ("$type" xray).
XrayPipelineResult xrayPipelineJSON(const configyaml::ConfigNode& transport);

// The configuration of a transport map as JSON bytes: "config" text (JSON with comments, or
// YAML), or the map's own top-level xray keys.
util::Result<std::string> xrayConfigToJSON(const configyaml::ConfigNode& transport);

// A key of a transport map under any spelling (the exact one first, else the first folded match in
// byte order); null when absent or the node is no map.
const configyaml::ConfigNode* xrayMapField(const configyaml::ConfigNode& map,
                                           std::string_view name);

// The leg options beside the configuration, read under any spelling.
XrayLegOptions xrayLegSiblingsFrom(const configyaml::ConfigNode& transport);

XrayPipelineResult xrayNormalizeJSONWith(std::string_view json, const std::string& legSelect,
                                         const std::string& legProbe, const std::string& legUdp,
                                         const std::vector<std::string>& requiredLegs,
                                         const std::string& legTolerance);

// Comment filter: drops "//" and "#" line comments and "/* */" block comments outside strings.
// The source is read in 4096-byte chunks; `read` fills `buf` and returns the count, setting `eof`
// at the end. A read that returns nothing before the end fails ("comment filter made no
// progress").
using XrayChunkReader = std::function<std::size_t(char* buf, std::size_t cap, bool& eof)>;
util::Result<std::string> xrayStripJSONComments(const XrayChunkReader& read);
util::Result<std::string> xrayStripJSONComments(std::string_view text);

}  // namespace config::xray
