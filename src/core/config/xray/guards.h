// The steps of the xray normalization pipeline that edit the configuration tree in place. Each
// returns its notes: short sentences saying what it changed and why. None of them fails: a value
// of an unexpected type is left alone, or the whole outbound is.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/xray/json.h"

namespace config::xray {

using Notes = std::vector<std::string>;

// Removals.
Notes xrayStripGeoAssets(Json& root);
Notes xrayStripHostRouting(Json& root);
Notes xrayStripSocketSteering(Json& root);
Notes xrayStripRuleWebhooks(Json& root);
Notes xrayStripVLESSReverse(Json& root);
Notes xrayStripMasterKeyLog(Json& root);
Notes xrayDropAddresslessDownloadSettings(Json& root);

// DNS guard: rules that could send DNS (port 53 / protocol dns) around the tunnel are narrowed.
enum class XrayRuleCarve { kUntouched, kNarrowed, kDropped };
// A routing target ("outboundTag" or "balancerTag" and its tag) described as a leak, or nothing.
using XrayTargetDescriber = std::function<std::optional<std::string>(
    const Json& root, bool balancer, const std::string& tag)>;
Notes xrayCarveDNSRoutes(Json& root, const XrayTargetDescriber& describe,
                         const std::string& suffix);
XrayRuleCarve xrayCarveDNSRule(Json& rule);
struct XrayPortCarve {
  bool readable = false;
  bool touched = false;  // the value includes 53, or names an "env:" port
  bool env = false;
  bool empty = false;  // nothing is left
  Json spec;           // the carved value when touched
};
XrayPortCarve xrayPortSpecCarve53(const Json& port);
// Step 9: rules whose outboundTag is a dns/direct/freedom outbound.
Notes xrayGuardDNSDirect(Json& root);
// The balancer form, run by the leg plan when the engine's balancers keep choosing legs: rules to
// a balancer that can pick such an outbound, by selector prefix or fallbackTag.
Notes xrayGuardDNSBalancers(Json& root, const std::string& suffix);

// Hysteria and XHTTP.
Notes xrayMigrateHysteriaSettings(Json& root);
Notes xrayStripQUICDebug(Json& root);
Notes xrayGuardHysteria(Json& root);
Notes xrayGuardXHTTP(Json& root);
Notes xrayGuardXHTTPMore(Json& root);
Notes xrayFingerprintNotes(Json& root);

// Integer knob rule over every spelling of `name` in `obj`: a value that is not a whole number
// below 2^53 leaves the knob alone; negatives are deleted; positives are clamped into [lo, hi];
// zero and null spellings go when a positive one exists, and with a default and no positive value
// they give way to the default under `name`.
struct XrayKnobChange {
  bool repaired = false;   // any change other than writing the default
  bool defaulted = false;  // the default was written
};
XrayKnobChange xrayGuardIntKnob(Json& obj, const std::string& name, std::int64_t lo,
                                std::int64_t hi, std::optional<std::int64_t> def);
// A number, a decimal string, or two decimal numbers joined by "-" (the first may be negative),
// each within int32; the pair comes back ordered.
std::optional<std::pair<std::int32_t, std::int32_t>> xrayInt32Range(const Json& v);

// Policy levels, probe constraints and the observatory.
void xrayNormalizePolicy(Json& root);
Notes xrayConstrainProbes(Json& root);
// Returns whether it added an observatory.
bool xrayEnsureObservatory(Json& root, Notes& notes);

}  // namespace config::xray
