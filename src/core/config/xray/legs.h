// The leg model of an xray pool: which outbounds are legs, what kind of path each is, the leg
// metadata that travels inside the configuration ("qvLegs"), the plan the transport and the leg
// selector work on, and the hash that tells two pools apart.
//
// Everything here works on its own decoded copies and is safe on any thread; a published plan is
// read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/awg/config.h"
#include "core/config/xray/json.h"
#include "core/configyaml/config_node.h"

namespace config::xray {

// The client's blackhole: what a balancer is pinned to when it must carry nothing.
inline constexpr const char* kQvHole = "qv-hole";
inline constexpr const char* kRequiredPlaceholderPrefix = "qv-required-";
inline constexpr int kLegToleranceMaxMs = 5000;
inline constexpr int kLegToleranceDefaultMs = 200;

// --- Outbound classification -------------------------------------------------------------------

// "protocol", trimmed and lower-cased; empty when absent or not a string.
std::string xrayOutboundProtocol(const Json& ob);
std::string xrayOutboundTag(const Json& ob);
bool xrayIsAWGOutbound(const Json& ob);
bool xrayIsBlackholeOutbound(const Json& ob);
// Only proxy outbounds can be legs: anything but freedom, direct, blackhole, block, dns, loopback.
bool xrayIsProxyOutbound(const Json& ob);
// The outbound's name in notes: its tag, or "#" and its index.
std::string xrayOutboundLabel(const Json& ob, std::size_t index);

// A selector entry selects every tag that begins with it, as the engine matches.
bool xraySelects(std::string_view entry, std::string_view tag);
// Some entry of `entries` selects `tag`.
bool xraySelectsAny(const std::vector<std::string>& entries, std::string_view tag);

// Small builders and readers the leg steps share.
// A blackhole outbound under `tag` (no tag when empty).
Json xrayBlackhole(const std::string& tag);
// {"type": "field", "network": "tcp,udp", "outboundTag": tag}.
Json xrayCatchAllRule(const std::string& tag);
// A rule whose only keys are type, a network carrying TCP and UDP, and an outboundTag in `targets`.
bool xrayIsCatchAllTo(const Json& rule, const std::vector<std::string>& targets);
// A balancer's selector entries (a list or a comma string); empty when unreadable.
std::vector<std::string> xraySelectorOf(const Json& balancer);

// The outbounds of a configuration by tag (first occurrence) and in order.
struct XrayOutboundIndex {
  std::vector<const Json*> ordered;  // objects only; index = position in "outbounds"
  std::map<std::string, std::size_t> byTag;
  explicit XrayOutboundIndex(const Json& root);
  const Json* find(const std::string& tag) const;
};

// The hops an outbound dials through: "dialerProxy" of streamSettings.sockopt when a non-empty
// string, else "proxySettings"."tag"; at most 64 steps, stopping at a repeated tag.
struct XrayChain {
  std::vector<std::string> hops;  // tags in dialing order (the outbound itself not included)
  std::string missing;            // a hop tag that names no outbound
  bool repeated = false;
};
inline constexpr int kXrayChainMaxSteps = 64;
std::string xrayChainNext(const Json& ob);
XrayChain xrayChainOf(const Json& ob, const XrayOutboundIndex& index);
// The outbound that opens the network connection: the chain's last hop, or `ob` itself.
const Json& xrayLastHop(const Json& ob, const XrayChain& chain, const XrayOutboundIndex& index);

// Leg derivations of the data model.
std::string xrayLegKind(const Json& ob);
std::string xrayLegClass(const Json& lastHop);
std::string xrayLegAddr(const Json& lastHop);
// The lower-cased host of a host:port text (brackets of an IPv6 address removed).
std::string xrayLegHost(std::string_view addr);
// The outbound itself multiplexes many flows over shared connections.
bool xrayOutboundSharesCarrier(const Json& ob);
// Mux enabled with a concurrency that is absent, not a number, or at least 0.
bool xrayMuxTCP(const Json& ob);
bool xrayLegsRefusesUDP443(const Json& ob);
// The settings of an AWG outbound as the device would take them: the settings node and the parsed
// configuration, or why there are none ("the awg outbound has no tag", "... has no settings", or
// the parser's error, obfuscation values unmasked).
struct XrayAWGSettings {
  configyaml::ConfigNode node;
  awg::awgConfig cfg;
};
util::Result<XrayAWGSettings> xrayAWGSettingsOf(const Json& ob);

// The server host:port of the first hop of the configuration, empty when none.
std::string xrayLegsFirstHop(const Json& root);

// --- Leg metadata ------------------------------------------------------------------------------

struct XrayDroppedLeg {
  std::string tag, why, kind;
  bool operator==(const XrayDroppedLeg&) const = default;
};

// The "qvLegs" object as read: every value already checked, so what is here is usable.
struct qvLegs {
  std::string select, probe, udp;
  int tolerance = -1;  // -1: unset
  std::vector<std::string> required;
  std::map<std::string, double> costs;
  std::vector<XrayDroppedLeg> dropped;

  Json asMap() const;  // only non-empty fields; an empty object when nothing is set
  bool empty() const { return asMap().empty(); }
};
qvLegs qvLegsRead(const Json& obj);

struct xrayLegsMeta {
  std::string Select, Probe, UDP;
  std::vector<std::string> Required;  // de-duplicated, no empty tags, sorted
  std::map<std::string, double> Costs;
  std::vector<XrayDroppedLeg> Dropped;
  int ToleranceMs = -1;

  const XrayDroppedLeg* droppedLeg(const std::string& tag) const;
  bool required(const std::string& tag) const;
};
xrayLegsMeta xrayLegsMetaFrom(const qvLegs& m);
// The leg metadata of a JSON configuration (any spelling of "qvLegs").
xrayLegsMeta xrayLegsMetaOf(std::string_view json);

// Sorted, de-duplicated, without empty strings.
std::vector<std::string> xrayLegsSortedSet(std::vector<std::string> tags);
// A truthy "required" mark: true, a non-zero number, or "1", "yes", "true" (any case, trimmed).
bool xrayLegsTruthy(const Json& v);
// A cost of at least 1, from a number or a string holding one.
std::optional<double> xrayLegsCost(const Json& v);
// An integer 0..5000, or -1 (unset).
std::optional<int> xrayLegsTolerance(std::string_view text);

// --- Plan --------------------------------------------------------------------------------------

struct xrayLeg {
  std::string tag, kind, klass, addr, fate, id;
  bool carrierShared = false;
  bool muxTCP = false;
  bool udp = false;
  bool required = false;
  bool broken = false;
  std::string brokenWhy;
  double cost = 1;
  int order = 0;
  std::optional<awg::awgConfig> awg;  // parsed settings of a usable AWG leg
  bool rank = false;
  bool udp443Refused = false;
};

struct xrayLegBalancer {
  std::string tag;
  bool tcp = false, udp = false;
  std::vector<std::string> members;
};

struct xrayLegPlan {
  bool engine = false;
  xrayLegsMeta meta;
  std::vector<xrayLeg> legs;
  std::map<std::string, std::size_t> byTag;  // tag -> index into legs
  std::vector<xrayLegBalancer> balancers;
  std::string defaultTag;
  std::string firstHopAddr;
  std::uint64_t poolHash = 0;

  const xrayLeg* leg(const std::string& tag) const;
  xrayLeg* leg(const std::string& tag);
  std::size_t usableCount() const;
};

// Whether routing rules that target a balancer or outbound can carry TCP and UDP.
struct XrayRuleNetworks {
  bool tcp = false, udp = false;
};
XrayRuleNetworks xrayLegsRuleNetworks(const Json& rule);

std::uint64_t xrayLegsPoolHash(const xrayLegPlan& plan);
// "pool: %d legs (%s), engine %s, order %s".
std::string xrayLegsPoolLine(const xrayLegPlan& plan);

// A served text placed inside a line: control characters escaped, at most `cap` bytes of it.
std::string xrayLegsShown(std::string_view served, std::size_t cap = 96);

// --- Balancers as the running configuration has them --------------------------------------------

struct xrayBalancer {
  std::string tag;
  std::vector<std::string> selector;
  bool referenced = false;
  std::string strategy;  // strategy.type, lower-cased
  std::string fallbackTag;
};
std::vector<xrayBalancer> xrayBalancers(const Json& root);
std::vector<std::string> xrayBalancerTags(const Json& root);

// Why a configuration can never carry UDP: every UDP flow is routed to a blackhole by a rule
// without host conditions, or no rule carries UDP and the default outbound is a blackhole. Empty
// when some UDP may be carried.
std::string xrayUDPNeverCarried(const Json& root);

// The routing rules of a configuration (an empty array when there are none).
const Json& xrayRules(const Json& root);
// The tags of balancers some rule names as its balancerTag.
std::vector<std::string> xrayReferencedBalancers(const Json& root);

}  // namespace config::xray
