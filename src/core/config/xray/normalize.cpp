/*
 * Parses one JSON object and puts it through a fixed series of in-place edits before encoding it
 * again. xrayPipelineJSON gets the text and the leg options from a transport map, and
 * xrayNormalizeJSONWith does the work. The order carries meaning: keys are folded to one spelling
 * before the guards look them up by exact name, the leg step sees the outbounds as the guards left
 * them, and the observatory comes after the legs are settled. The steps share the Json root and
 * the growing list of notes. A failure clears the JSON but keeps the notes gathered so far.
 */
#include "core/config/xray/normalize.h"

#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

// Top-level blocks that would open listeners, expose the engine, or take connections in.
constexpr const char* kRemovedTopLevel[] = {"inbounds", "api",     "metrics",   "stats",
                                            "reverse",  "fakedns", "transport", "services"};

bool nonEmptyList(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() && !it->empty();
}

void append(Notes& into, Notes more) {
  for (auto& n : more) into.push_back(std::move(n));
}

// The access and error logs are set to "none" whatever was configured. A level survives only as
// none, error or warning; "debug", "info", a missing value or a non-string becomes "warning".
void normalizeLogBlock(Json& root) {
  Json& log = objectAt(root, "log");
  log["access"] = "none";
  log["dnsLog"] = false;
  log["error"] = "none";
  std::string level;
  if (auto it = log.find("loglevel"); it != log.end() && it->is_string()) {
    level = lowerASCII(trimSpace(it->get_ref<const std::string&>()));
  }
  if (level != "none" && level != "error" && level != "warning") log["loglevel"] = "warning";
}

}  // namespace

XrayPipelineResult xrayNormalizeJSONWith(std::string_view json, const std::string& legSelect,
                                         const std::string& legProbe, const std::string& legUdp,
                                         const std::vector<std::string>& requiredLegs,
                                         const std::string& legTolerance) {
  XrayPipelineResult out;
  auto failWith = [&](util::Error e) {
    out.error = std::move(e);
    out.json.clear();
    return out;
  };

  // 1. One JSON object; what follows it is ignored, as the engine's own loader does.
  auto read = xrayJSONReadValue(json);
  if (!read) return failWith(util::Error::wrap("xray config is not a JSON object", read.error()));
  if (!read->value.is_object()) {
    return failWith(
        util::Error::wrap("xray config is not a JSON object",
                          util::Error("cannot read a JSON " + std::string(read->value.type_name()) +
                                      " as an object")));
  }
  Json root = std::move(read->value);
  // The offset refers to the input text, so it stays valid after the value has been moved out.
  // Outer white space is not counted: "{} x " reports 1 trailing byte.
  std::string_view rest = trimSpace(json.substr(read->end));
  if (!rest.empty()) {
    // Cut on a rune boundary is not needed: %q escapes a cut sequence byte by byte.
    std::string shown = xrayQuote(rest.substr(0, 16));
    // The mark goes in before the closing quote, so 20 trailing bytes show as 16 and an ellipsis
    // within the quotes.
    if (rest.size() > 16) shown.insert(shown.size() - 1, "\u2026");
    out.notes.push_back("ignored " + std::to_string(rest.size()) +
                        " trailing byte(s) after the JSON object (" + shown +
                        ") \u2014 Xray's own loader ignores them too");
  }

  // 2.
  {
    // Names are collected first because erasing during the walk would invalidate its iterator.
    // Comparing folded keys catches "Inbounds" beside "inbounds", which matters as this runs
    // before the spellings are merged.
    std::vector<std::string> gone;
    for (const auto& [k, v] : root.items()) {
      std::string fold = xrayJSONFoldKey(k);
      for (const char* name : kRemovedTopLevel) {
        if (fold == xrayJSONFoldKey(name)) gone.push_back(k);
      }
    }
    for (const auto& k : gone) root.erase(k);
  }

  // 3. AWG settings keep their served case: set them aside from the outbound list that folding
  // keeps (the exact "outbounds", else the first spelling in byte order).
  std::vector<std::pair<std::size_t, Json>> awgSettings;
  auto outboundKeys = xrayGuardKeys(root, "outbounds");
  for (std::size_t ki = 0; ki < outboundKeys.size(); ++ki) {
    Json& list = root[outboundKeys[ki]];
    if (!list.is_array()) continue;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Json& ob = list[i];
      if (!ob.is_object()) continue;
      const std::string* proto = spellingString(ob, "protocol");
      if (!proto || !equalFoldASCII(trimSpace(*proto), "awg")) continue;
      auto settings = takeSpellings(ob, "settings");
      // Settings come off the AWG outbounds of the other spellings too but are saved for the first
      // list alone, as an index into another list would point at the wrong outbound when they are
      // put back.
      if (settings && ki == 0) awgSettings.emplace_back(i, std::move(*settings));
    }
  }

  // 4.
  std::vector<std::string> renames;
  xrayCanonicalizeKeys(root, renames);

  // 5.
  if (auto obs = root.find("outbounds"); obs != root.end() && obs->is_array()) {
    for (auto& [i, settings] : awgSettings) {
      // Positions still match because nothing between steps 3 and 5 adds or removes outbounds.
      // Putting the settings back before folding would fold their keys as well.
      if (i < obs->size() && (*obs)[i].is_object()) (*obs)[i]["settings"] = std::move(settings);
    }
  }

  // 6.
  if (!nonEmptyList(root, "outbounds"))
    return failWith(util::Error("xray config has no outbounds"));
  // The note counts every rename but lists at most six: nine renames give "folded 9" and six
  // names.
  if (!renames.empty()) {
    std::string shown;
    for (std::size_t i = 0; i < renames.size() && i < 6; ++i) {
      shown += (i ? ", " : "") + xraySafeText(renames[i]);
    }
    out.notes.push_back("folded " + std::to_string(renames.size()) +
                        " key(s) onto Xray's documented spelling (" + shown +
                        "): Xray reads them case-insensitively, the client's normalisers by exact "
                        "name");
  }

  append(out.notes, xrayStripGeoAssets(root));           // 7
  append(out.notes, xrayStripHostRouting(root));         // 8
  append(out.notes, xrayStripSocketSteering(root));      // this platform: SO_MARK is the tunnel's
  append(out.notes, xrayGuardDNSDirect(root));           // 9
  append(out.notes, xrayStripRuleWebhooks(root));        // 10
  append(out.notes, xrayStripVLESSReverse(root));        // 11
  append(out.notes, xrayMigrateHysteriaSettings(root));  // 12
  append(out.notes, xrayStripQUICDebug(root));
  append(out.notes, xrayGuardHysteria(root));                    // 13
  append(out.notes, xrayStripMasterKeyLog(root));                // 14
  append(out.notes, xrayDropAddresslessDownloadSettings(root));  // 15
  append(out.notes, xrayGuardXHTTP(root));                       // 16
  append(out.notes, xrayGuardXHTTPMore(root));
  append(out.notes, xrayFingerprintNotes(root));  // 17

  // 18.
  XrayLegOptions options{legSelect, legProbe, legUdp, legTolerance, requiredLegs};
  auto legNotes = xrayLegsPrepare(root, options);
  if (!legNotes) return failWith(legNotes.error());
  append(out.notes, std::move(*legNotes));

  // 19.
  if (!nonEmptyList(root, "outbounds"))
    return failWith(util::Error("xray config has no outbounds"));
  // Reached only with a non-empty outbound list, which is tested again above because the leg step
  // rewrites that array.
  normalizeLogBlock(root);
  xrayNormalizePolicy(root);
  append(out.notes, xrayConstrainProbes(root));
  // Narrowing depends on the result, so an observatory that came with the configuration keeps its
  // subjects.
  if (xrayEnsureObservatory(root, out.notes)) {
    append(out.notes, xrayLegsNarrowInjectedObservatory(root));
  }

  // 20.
  if (auto routing = root.find("routing"); routing != root.end() && routing->is_object()) {
    auto count = [&](const char* key) -> std::size_t {
      auto it = routing->find(key);
      return it != routing->end() && it->is_array() ? it->size() : 0;
    };
    // Counted after the leg step, so balancers it removed are left out and a catch-all rule it
    // added is included.
    std::size_t rules = count("rules"), balancers = count("balancers");
    if (rules || balancers) {
      out.notes.push_back("routing has " + std::to_string(rules) + " rule(s) and " +
                          std::to_string(balancers) +
                          " balancer(s): firstHop and the route line describe outbounds[0] "
                          "(Xray's default route), which may not be the outbound a rule/balancer "
                          "picks");
    }
  }

  // 21.
  out.json = xrayJSONEncode(root);
  return out;
}

XrayPipelineResult xrayPipelineJSON(const configyaml::ConfigNode& transport) {
  auto json = xrayConfigToJSON(transport);
  if (!json) {
    XrayPipelineResult out;
    out.error = json.error();
    return out;
  }
  auto legs = xrayLegSiblingsFrom(transport);
  // The arguments follow this function's order, with legTolerance last, unlike the fields of
  // XrayLegOptions. Several are plain strings, so the compiler would not notice a swap.
  return xrayNormalizeJSONWith(*json, legs.legSelect, legs.legProbe, legs.legUdp, legs.requiredLegs,
                               legs.legTolerance);
}

}  // namespace config::xray
