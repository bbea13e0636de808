/*
 * Answers questions about a transport node at parse time: which legs are required, what the first
 * hop is, and whether a form must refuse required legs. The first two check the node's type and
 * return a result with isXray false for other transports, which is not an error. They then obtain
 * JSON by different routes and hand the decoded root to the leg code.
 */
#include "core/config/xray/legs_parse.h"

#include "core/config/xray/keys.h"
#include "core/config/xray/legs.h"
#include "core/config/xray/legs_prepare.h"
#include "core/config/xray/normalize.h"

namespace config::xray {

namespace {

bool isXrayMap(const configyaml::ConfigNode& transport) {
  const auto* type = transport.find("$type");
  // The comparison is exact, without trimming or case folding, and a missing "$type" means not
  // xray.
  return type && type->asText() && *type->asText() == "xray";
}

}  // namespace

util::Result<XrayRequired> XrayRequiredForParse(const configyaml::ConfigNode& transport) {
  XrayRequired out;
  if (!isXrayMap(transport)) return out;
  out.isXray = true;
  auto json = xrayConfigToJSON(transport);
  if (!json) return util::fail(json.error());
  auto read = xrayJSONReadValue(*json);
  if (!read) return util::fail(util::Error::wrap("xray config is not a JSON object", read.error()));
  Json root = std::move(read->value);
  if (!root.is_object()) return util::fail("xray config is not a JSON object");
  // Only the outbound level is read here, so the served case of AWG settings does not matter.
  std::vector<std::string> renames;
  xrayCanonicalizeKeys(root, renames);
  std::vector<std::string> metaRequired;
  if (const Json* m = spellingValue(root, "qvLegs")) metaRequired = qvLegsRead(*m).required;
  // Brings together the root, the qvLegs metadata and the transport's sibling options.
  out.tags = xrayLegsRequiredSet(root, metaRequired, xrayLegSiblingsFrom(transport).requiredLegs);
  return out;
}

util::Result<XrayFirstHop> XrayFirstHopForParse(const configyaml::ConfigNode& transport) {
  XrayFirstHop out;
  if (!isXrayMap(transport)) return out;
  out.isXray = true;
  auto result = xrayPipelineJSON(transport);
  if (result.error) return util::fail(util::Error::wrap("invalid xray config", *result.error));
  auto read = xrayJSONReadValue(result.json);
  // A pipeline error fails the call, but output that does not read as an object only leaves
  // firstHop empty.
  if (read && read->value.is_object()) out.firstHop = xrayLegsFirstHop(read->value);
  return out;
}

util::Result<void> legRefuseRequired(const configyaml::ConfigNode& transport,
                                     std::string_view formName) {
  auto options = xrayLegSiblingsFrom(transport);
  for (const auto& tag : options.requiredLegs) {
    // Blank tags are ignored; a single real one is enough to refuse.
    if (!trimSpace(tag).empty()) {
      return util::fail("required legs cannot be honoured by the " + std::string(formName) +
                        " form");
    }
  }
  return {};
}

}  // namespace config::xray
