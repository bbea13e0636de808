/*
 * Derives from a decoded xray configuration what the leg code needs: which outbounds are proxies,
 * how they chain, their kind, class and address, the balancers, and the checked qvLegs metadata.
 * XrayOutboundIndex comes first and borrows pointers into the root, so the root must outlive it
 * unchanged. xrayChainOf walks that index, xrayLastHop picks the outbound that opens the
 * connection, and class and address are taken from that hop. Metadata goes through qvLegsRead,
 * which drops unusable values, and then xrayLegsMetaFrom, which sorts it for lookup. Malformed
 * input mostly gives empty results instead of errors; the AWG settings reader is the one that
 * reports why it failed.
 */
#include "core/config/xray/legs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "core/config/xray/keys.h"
#include "core/config/xray/resolve_servers.h"
#include "core/configyaml/config_node.h"
#include "util/fnv.h"

namespace config::xray {

namespace {

// Namespace lifetime matters here: xrayRules returns a reference, so its no-rules answer needs an
// object that outlives the call.
const Json kEmptyArray = Json::array();

// Gives null both for a missing key and for a value that is not an object, so lookups can be
// nested on malformed input. The pointer aims into obj and lasts only as long as obj does.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// An absent key, a value of another type and an empty string all come back as "", so callers
// cannot tell them apart.
std::string stringAt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string lowerString(const Json& obj, const char* key) {
  return lowerASCII(trimSpace(stringAt(obj, key)));
}

const Json& streamSettings(const Json& ob) {
  static const Json empty = Json::object();
  const Json* s = member(ob, "streamSettings");
  return s && s->is_object() ? *s : empty;
}

std::string network(const Json& ob) {
  return lowerString(streamSettings(ob), "network");
}
std::string security(const Json& ob) {
  return lowerString(streamSettings(ob), "security");
}

const Json* muxObject(const Json& ob) {
  const Json* m = member(ob, "mux");
  return m && m->is_object() ? m : nullptr;
}

// Only a JSON boolean true enables mux; the string "true" or the number 1 counts as off.
bool muxEnabled(const Json& ob) {
  const Json* m = muxObject(ob);
  if (!m) return false;
  const Json* e = member(*m, "enabled");
  return e && e->is_boolean() && e->get<bool>();
}

// The flows a VLESS outbound names: the flat form's "flow", then every vnext user's.
std::vector<std::string> vlessFlows(const Json& ob, bool* flat) {
  std::vector<std::string> flows;
  const Json* s = member(ob, "settings");
  if (!s || !s->is_object()) return flows;
  // Left untouched when there is no settings object, so the caller must initialise the flag.
  if (flat) *flat = member(*s, "address") != nullptr;
  // This flow is collected even without an address, and it must stay first: xrayLegsRefusesUDP443
  // skips index 0 to ignore it.
  if (const Json* f = member(*s, "flow"); f && f->is_string())
    flows.push_back(f->get<std::string>());
  if (const Json* vnext = member(*s, "vnext"); vnext && vnext->is_array()) {
    for (const auto& server : *vnext) {
      const Json* users = member(server, "users");
      if (!users || !users->is_array()) continue;
      for (const auto& u : *users) {
        if (const Json* f = member(u, "flow"); f && f->is_string()) {
          flows.push_back(f->get<std::string>());
        }
      }
    }
  }
  return flows;
}

// Tries the first peer's endpoint directly and runs the full AWG parse only when that finds none.
// The parse refuses an outbound without a tag, so such an outbound gets an address only by the
// direct route.
std::string awgEndpoint(const Json& ob) {
  const Json* s = member(ob, "settings");
  if (!s || !s->is_object()) return {};
  if (const Json* peers = spellingValue(*s, "peers");
      peers && peers->is_array() && !peers->empty()) {
    if (const std::string* ep = spellingString((*peers)[0], "endpoint")) {
      return std::string(trimSpace(*ep));
    }
  }
  // The settings may carry a .conf or YAML text: ask the AWG parser.
  auto parsed = xrayAWGSettingsOf(ob);
  if (!parsed || parsed->cfg.Peers.empty()) return {};
  return std::string(trimSpace(parsed->cfg.Peers[0].Endpoint));
}

// Mux counts as shared unless concurrency is a negative number: absent, 0, 8 or the string "8"
// give true, while -1 gives false.
bool muxConcurrencyShares(const Json& ob) {
  if (!muxEnabled(ob)) return false;
  // muxEnabled has already proved that the mux object exists, so muxObject cannot be null here.
  const Json* c = member(*muxObject(ob), "concurrency");
  return !c || !c->is_number() || c->get<double>() >= 0;
}

void hashField(util::Fnv1a64& h, std::string_view field) {
  h.add(field);
  // The closing zero byte keeps field borders in the hash: without it "ab","c" and "a","bc" would
  // feed the same bytes.
  h.addByte(0);
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// --- Classification ----------------------------------------------------------------------------

std::string xrayOutboundProtocol(const Json& ob) {
  return lowerString(ob, "protocol");
}
std::string xrayOutboundTag(const Json& ob) {
  return stringAt(ob, "tag");
}

bool xrayIsAWGOutbound(const Json& ob) {
  return xrayOutboundProtocol(ob) == "awg";
}

bool xrayIsBlackholeOutbound(const Json& ob) {
  auto p = xrayOutboundProtocol(ob);
  return p == "blackhole" || p == "block";
}

bool xrayIsProxyOutbound(const Json& ob) {
  if (!ob.is_object()) return false;
  static const std::set<std::string> kNotProxy = {"freedom", "direct", "blackhole",
                                                  "block",   "dns",    "loopback"};
  // This is a deny list, so an object with a missing or unknown protocol still counts as a proxy.
  return !kNotProxy.count(xrayOutboundProtocol(ob));
}

std::string xrayOutboundLabel(const Json& ob, std::size_t index) {
  std::string tag = xrayOutboundTag(ob);
  return tag.empty() ? "#" + std::to_string(index) : tag;
}

bool xraySelects(std::string_view entry, std::string_view tag) {
  // An empty entry is a prefix of every tag, so it is ruled out first and selects nothing. "eu"
  // selects both "eu-1" and "europe".
  return !entry.empty() && tag.substr(0, entry.size()) == entry;
}

bool xraySelectsAny(const std::vector<std::string>& entries, std::string_view tag) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return xraySelects(e, tag); });
}

Json xrayBlackhole(const std::string& tag) {
  Json ob = Json::object();
  if (!tag.empty()) ob["tag"] = tag;
  ob["protocol"] = "blackhole";
  return ob;
}

Json xrayCatchAllRule(const std::string& tag) {
  Json r = Json::object();
  r["type"] = "field";
  r["network"] = "tcp,udp";
  r["outboundTag"] = tag;
  return r;
}

bool xrayIsCatchAllTo(const Json& rule, const std::vector<std::string>& targets) {
  // Exactly three keys, all of them named here, means no room for a further condition; a rule that
  // also has "domain" fails. It also ensures that outboundTag exists before the const operator[]
  // below reads it.
  if (!rule.is_object() || rule.size() != 3 || !rule.contains("type") ||
      !rule.contains("network") || !rule.contains("outboundTag")) {
    return false;
  }
  auto nets = xrayLegsRuleNetworks(rule);
  const Json& to = rule["outboundTag"];
  return nets.tcp && nets.udp && to.is_string() &&
         std::find(targets.begin(), targets.end(), to.get<std::string>()) != targets.end();
}

std::vector<std::string> xraySelectorOf(const Json& balancer) {
  const Json* sel = member(balancer, "selector");
  if (!sel) return {};
  auto list = readStringList(*sel);
  return list ? *list : std::vector<std::string>{};
}

XrayOutboundIndex::XrayOutboundIndex(const Json& root) {
  const Json* obs = member(root, "outbounds");
  if (!obs || !obs->is_array()) return;
  // Non-object entries are kept too, so that a position here equals the position in "outbounds";
  // users of ordered must check is_object themselves.
  for (const auto& ob : *obs) ordered.push_back(&ob);
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (!ordered[i]->is_object()) continue;
    std::string tag = xrayOutboundTag(*ordered[i]);
    // emplace leaves an existing key alone, so the first outbound with a tag wins over later
    // duplicates.
    if (!tag.empty()) byTag.emplace(tag, i);
  }
}

const Json* XrayOutboundIndex::find(const std::string& tag) const {
  auto it = byTag.find(tag);
  return it == byTag.end() ? nullptr : ordered[it->second];
}

// A non-empty dialerProxy wins over proxySettings; an empty or non-string one falls through to it.
// An empty result ends the chain.
std::string xrayChainNext(const Json& ob) {
  if (const Json* sockopt = member(streamSettings(ob), "sockopt")) {
    if (const Json* d = member(*sockopt, "dialerProxy");
        d && d->is_string() && !d->get_ref<const std::string&>().empty()) {
      return d->get<std::string>();
    }
  }
  if (const Json* p = member(ob, "proxySettings"); p && p->is_object()) return stringAt(*p, "tag");
  return {};
}

// Follows xrayChainNext from tag to tag until no next hop is named. With a dialing through b and b
// through a, hops is [b] and repeated is set, because the starting tag is in seen from the outset.
// A chain beyond the step limit is cut there with neither repeated nor missing set.
XrayChain xrayChainOf(const Json& ob, const XrayOutboundIndex& index) {
  XrayChain chain;
  std::set<std::string> seen;
  if (std::string self = xrayOutboundTag(ob); !self.empty()) seen.insert(self);
  const Json* cur = &ob;
  for (int step = 0; step < kXrayChainMaxSteps; ++step) {
    std::string next = xrayChainNext(*cur);
    if (next.empty()) break;
    if (!seen.insert(next).second) {
      chain.repeated = true;
      break;
    }
    // Pushed before the lookup, so a tag that names no outbound is in hops as well as in missing.
    chain.hops.push_back(next);
    cur = index.find(next);
    if (!cur) {
      chain.missing = next;
      break;
    }
  }
  return chain;
}

const Json& xrayLastHop(const Json& ob, const XrayChain& chain, const XrayOutboundIndex& index) {
  // Searches backwards because the final tag may name no outbound; the nearest hop that exists is
  // then used, and ob itself if none does.
  for (auto it = chain.hops.rbegin(); it != chain.hops.rend(); ++it) {
    if (const Json* hop = index.find(*it)) return *hop;
  }
  return ob;
}

// The order of the tests decides when several fit: a VLESS outbound over xhttp with a vision flow
// and mux is "xhttp", and one with vision and mux is "vision". Mux is looked at only for VLESS.
std::string xrayLegKind(const Json& ob) {
  if (xrayIsAWGOutbound(ob)) return "awg";
  std::string proto = xrayOutboundProtocol(ob);
  if (proto == "hysteria") return "hy2";
  if (proto == "shadowsocks") return "ss";
  if (proto != "vless") return "other";
  std::string net = network(ob);
  if (net == "xhttp" || net == "splithttp") return "xhttp";
  for (const auto& flow : vlessFlows(ob, nullptr)) {
    // This is a prefix test, so "xtls-rprx-vision-udp443" is vision too, unlike the exact
    // comparison in xrayLegsRefusesUDP443.
    if (flow.rfind("xtls-rprx-vision", 0) == 0) return "vision";
  }
  if (muxConcurrencyShares(ob)) return "mux";
  return "vless";
}

std::string xrayLegClass(const Json& lastHop) {
  if (xrayIsAWGOutbound(lastHop)) return "awg";
  std::string net = network(lastHop);
  // The network is tested before the security setting, so a quic network with tls security is
  // classed "quic", not "tls".
  if (xrayOutboundProtocol(lastHop) == "hysteria" || net == "kcp" || net == "mkcp" ||
      net == "quic" || net == "hysteria") {
    return "quic";
  }
  std::string sec = security(lastHop);
  if (sec == "tls" || sec == "reality") return "tls";
  return "tcp";
}

std::string xrayLegHost(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // For "[2001:DB8::1]:443" the bracket closes at index 12, so 11 characters are taken and the
    // result is "2001:db8::1". Without a closing bracket the whole rest is kept.
    return lowerASCII(close == std::string_view::npos ? addr.substr(1) : addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  // A port is cut off only when there is a single colon: "Example.com:443" becomes "example.com",
  // while a bare IPv6 address with several colons stays whole.
  if (colon != std::string_view::npos && addr.find(':') == colon) addr = addr.substr(0, colon);
  return lowerASCII(addr);
}

util::Result<XrayAWGSettings> xrayAWGSettingsOf(const Json& ob) {
  if (xrayOutboundTag(ob).empty()) return util::fail("the awg outbound has no tag");
  const Json* s = member(ob, "settings");
  if (!s || !s->is_object()) return util::fail("the awg outbound has no settings");
  // The settings are encoded as JSON and read back by the YAML parser, because parseAWGConfig
  // works on a ConfigNode.
  auto node = configyaml::ParseConfigYAML(xrayJSONEncode(*s));
  if (!node) return util::fail(node.error());
  auto cfg = awg::parseAWGConfig(*node);
  if (!cfg) return util::fail(cfg.error());
  // The node is moved only here, after parseAWGConfig has read it.
  return XrayAWGSettings{std::move(*node), std::move(*cfg)};
}

std::string xrayLegAddr(const Json& lastHop) {
  if (xrayIsAWGOutbound(lastHop)) return awgEndpoint(lastHop);
  return xrayServerHostPort(lastHop);
}

bool xrayOutboundSharesCarrier(const Json& ob) {
  if (xrayIsAWGOutbound(ob) || xrayOutboundProtocol(ob) == "hysteria") return true;
  if (muxConcurrencyShares(ob)) return true;
  std::string net = network(ob);
  return net == "xhttp" || net == "splithttp" || net == "grpc" || net == "gun" || net == "hysteria";
}

bool xrayMuxTCP(const Json& ob) {
  return muxConcurrencyShares(ob);
}

// Mux is asked first: an xudpProxyUDP443 that is absent, not a string, blank or "reject" refuses
// at once. Another mode does not settle the matter, since a VLESS flow can still refuse.
bool xrayLegsRefusesUDP443(const Json& ob) {
  if (muxEnabled(ob)) {
    const Json* v = member(*muxObject(ob), "xudpProxyUDP443");
    std::string mode = v && v->is_string() ? lowerASCII(trimSpace(v->get<std::string>())) : "";
    if (!v || mode.empty() || mode == "reject") return true;
  }
  if (xrayOutboundProtocol(ob) != "vless") return false;
  bool flat = false;
  auto flows = vlessFlows(ob, &flat);
  const Json* s = member(ob, "settings");
  std::size_t from = 0;
  // The flat form's own "flow" counts only in that form.
  if (s && member(*s, "flow") && member(*s, "flow")->is_string() && !flat) from = 1;
  for (std::size_t i = from; i < flows.size(); ++i) {
    // The match is exact, so the "-udp443" variant of the flow does not refuse.
    if (flows[i] == "xtls-rprx-vision") return true;
  }
  return false;
}

std::string xrayLegsFirstHop(const Json& root) {
  XrayOutboundIndex index(root);
  if (index.ordered.empty()) return {};
  auto hasServer = [](const Json& ob) { return !xrayLegAddr(ob).empty(); };
  const Json* first = nullptr;
  const Json& ob0 = *index.ordered[0];
  // The first outbound is preferred even without a server of its own if it dials through another,
  // since the chain then supplies the address. Otherwise the first outbound with an address is
  // taken.
  if (ob0.is_object() && (hasServer(ob0) || !xrayChainNext(ob0).empty())) {
    first = &ob0;
  } else {
    for (const Json* ob : index.ordered) {
      if (ob->is_object() && hasServer(*ob)) {
        first = ob;
        break;
      }
    }
  }
  if (!first) return {};
  auto chain = xrayChainOf(*first, index);
  return xrayLegAddr(xrayLastHop(*first, chain, index));
}

// --- Metadata ----------------------------------------------------------------------------------

std::vector<std::string> xrayLegsSortedSet(std::vector<std::string> tags) {
  tags.erase(std::remove(tags.begin(), tags.end(), std::string()), tags.end());
  std::sort(tags.begin(), tags.end());
  // unique removes only neighbouring duplicates, so the sort has to come before it.
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

bool xrayLegsTruthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = lowerASCII(trimSpace(v.get_ref<const std::string&>()));
    return s == "1" || s == "yes" || s == "true";
  }
  return false;
}

std::optional<double> xrayLegsCost(const Json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string_view s = trimSpace(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole trimmed text must be a number: "1.5" passes, "1.5x" does not.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars accepts "inf" and "nan", and a NaN would slip past d < 1, so the finite test is
  // needed as well.
  if (!std::isfinite(d) || d < 1) return std::nullopt;
  return d;
}

namespace {

// Lets a setting be written as a scalar of either type, so 200 and "200" read alike; null, lists
// and objects become empty text.
std::string scalarText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return xrayJSONNumber(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return {};
}

// A word outside the list becomes empty, which the rest of the code treats as unset.
std::string allowedWord(const Json& obj, const char* key,
                        std::initializer_list<const char*> words) {
  const Json* v = member(obj, key);
  if (!v) return {};
  std::string s = lowerASCII(trimSpace(scalarText(*v)));
  for (const char* w : words) {
    if (s == w) return s;
  }
  return {};
}

}  // namespace

std::optional<int> xrayLegsTolerance(std::string_view text) {
  text = trimSpace(text);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The limits are inclusive: 0 and 5000 pass, 5001 and -2 do not. Overflowing text has already
  // been refused through ec.
  if (v == -1 || (v >= 0 && v <= kLegToleranceMaxMs)) return v;
  return std::nullopt;
}

// Each field is checked alone, so one bad value is skipped and the others survive; the caller is
// not told what was skipped.
qvLegs qvLegsRead(const Json& obj) {
  qvLegs m;
  if (!obj.is_object()) return m;
  m.select = allowedWord(obj, "select", {"glue", "xray"});
  m.probe = allowedWord(obj, "probe", {"rank", "lazy"});
  m.udp = allowedWord(obj, "udp", {"search", "follow"});
  if (const Json* t = member(obj, "tolerance")) {
    if (auto v = xrayLegsTolerance(scalarText(*t))) m.tolerance = *v;
  }
  if (const Json* r = member(obj, "required")) {
    if (auto list = readStringList(*r)) {
      for (auto& s : *list) {
        std::string t(trimSpace(s));
        if (!t.empty()) m.required.push_back(std::move(t));
      }
    }
  }
  if (const Json* c = member(obj, "costs"); c && c->is_object()) {
    for (const auto& [tag, v] : c->items()) {
      // A cost of 1 is not stored because it equals the default cost of a leg.
      if (auto cost = xrayLegsCost(v); cost && !tag.empty() && *cost != 1) m.costs[tag] = *cost;
    }
  }
  if (const Json* d = member(obj, "dropped"); d && d->is_array()) {
    for (const auto& e : *d) {
      if (!e.is_object()) continue;
      // Missing strings become empty, so an entry is kept even without a tag; only entries that
      // are not objects are skipped.
      m.dropped.push_back({stringAt(e, "tag"), stringAt(e, "why"), stringAt(e, "kind")});
    }
  }
  return m;
}

Json qvLegs::asMap() const {
  Json out = Json::object();
  if (!select.empty()) out["select"] = select;
  if (!probe.empty()) out["probe"] = probe;
  if (!udp.empty()) out["udp"] = udp;
  // Zero is a real tolerance and is written out; only -1 means unset.
  if (tolerance != -1) out["tolerance"] = tolerance;
  if (!required.empty()) out["required"] = required;
  if (!costs.empty()) {
    Json c = Json::object();
    for (const auto& [tag, v] : costs) c[tag] = v;
    out["costs"] = std::move(c);
  }
  if (!dropped.empty()) {
    Json list = Json::array();
    for (const auto& d : dropped) {
      Json e = Json::object();
      e["tag"] = d.tag;
      e["why"] = d.why;
      if (!d.kind.empty()) e["kind"] = d.kind;
      list.push_back(std::move(e));
    }
    out["dropped"] = std::move(list);
  }
  return out;
}

xrayLegsMeta xrayLegsMetaFrom(const qvLegs& m) {
  xrayLegsMeta out;
  out.Select = m.select;
  out.Probe = m.probe;
  out.UDP = m.udp;
  out.Required = xrayLegsSortedSet(m.required);
  out.Costs = m.costs;
  out.Dropped = m.dropped;
  // The range is checked again because qvLegs is a plain struct whose fields can be set without
  // going through qvLegsRead.
  out.ToleranceMs = m.tolerance >= 0 && m.tolerance <= kLegToleranceMaxMs ? m.tolerance : -1;
  return out;
}

xrayLegsMeta xrayLegsMetaOf(std::string_view json) {
  auto read = xrayJSONReadValue(json);
  // Unreadable JSON gives the same default metadata as a configuration without qvLegs, so this
  // result cannot reveal a parse failure.
  if (!read || !read->value.is_object()) return {};
  const Json* m = spellingValue(read->value, "qvLegs");
  return m ? xrayLegsMetaFrom(qvLegsRead(*m)) : xrayLegsMeta{};
}

const XrayDroppedLeg* xrayLegsMeta::droppedLeg(const std::string& tag) const {
  for (const auto& d : Dropped) {
    if (d.tag == tag) return &d;
  }
  return nullptr;
}

bool xrayLegsMeta::required(const std::string& tag) const {
  // Binary search needs Required in sorted order, which xrayLegsMetaFrom establishes; code that
  // fills the field itself must sort it too.
  return std::binary_search(Required.begin(), Required.end(), tag);
}

// --- Plan --------------------------------------------------------------------------------------

const xrayLeg* xrayLegPlan::leg(const std::string& tag) const {
  // byTag holds positions, so erasing or reordering legs without rebuilding the map would return
  // the wrong leg. The pointer ends when legs reallocates.
  auto it = byTag.find(tag);
  return it == byTag.end() ? nullptr : &legs[it->second];
}

xrayLeg* xrayLegPlan::leg(const std::string& tag) {
  auto it = byTag.find(tag);
  return it == byTag.end() ? nullptr : &legs[it->second];
}

std::size_t xrayLegPlan::usableCount() const {
  return static_cast<std::size_t>(
      std::count_if(legs.begin(), legs.end(), [](const xrayLeg& l) { return !l.broken; }));
}

// A rule without "network" carries both. An unreadable value counts as TCP only, and a list with
// neither word, such as "icmp", carries nothing.
XrayRuleNetworks xrayLegsRuleNetworks(const Json& rule) {
  const Json* n = member(rule, "network");
  if (!n) return {true, true};
  auto list = readStringList(*n);
  if (!list) return {true, false};
  XrayRuleNetworks out;
  for (const auto& e : *list) {
    std::string w = lowerASCII(trimSpace(e));
    if (w == "tcp") out.tcp = true;
    if (w == "udp") out.udp = true;
  }
  return out;
}

// Feeds legs, balancers and metadata in their stored order, so reordering legs changes the hash.
// Fields end in a 0 byte and records in a 1 byte. State such as broken, fate or order is left out
// and does not make a pool look different.
std::uint64_t xrayLegsPoolHash(const xrayLegPlan& plan) {
  util::Fnv1a64 h;
  auto record = [&](std::initializer_list<std::string_view> fields) {
    for (auto f : fields) hashField(h, f);
  };
  for (const auto& leg : plan.legs) {
    // The text from xrayJSONNumber is a temporary that lives until this call ends, long enough for
    // the views in the list.
    record({"leg", leg.tag, leg.kind, leg.addr, boolText(leg.required), xrayJSONNumber(leg.cost)});
    h.addByte(1);
  }
  for (const auto& b : plan.balancers) {
    record({"bal", b.tag, boolText(b.tcp), boolText(b.udp)});
    // Members go in before the closing 1 byte, which keeps them tied to their own balancer.
    for (const auto& m : b.members) hashField(h, m);
    h.addByte(1);
  }
  record({"meta", plan.meta.Select, plan.meta.Probe, plan.meta.UDP,
          std::to_string(plan.meta.ToleranceMs), plan.defaultTag});
  h.addByte(1);
  hashField(h, "req");
  for (const auto& r : plan.meta.Required) hashField(h, r);
  h.addByte(1);
  return h.sum();
}

std::string xrayLegsShown(std::string_view served, std::size_t cap) {
  // Escaping comes before measuring, so cap applies to the longer, escaped text. The ellipsis is
  // added on top of cap.
  std::string safe = xraySafeText(served);
  if (safe.size() <= cap) return safe;
  std::size_t cut = cap;
  // Keep the cut on a rune boundary so the line stays valid UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
  return safe.substr(0, cut) + "\u2026";
}

std::string xrayLegsPoolLine(const xrayLegPlan& plan) {
  std::string kinds, order;
  for (std::size_t i = 0; i < plan.legs.size(); ++i) {
    const auto& leg = plan.legs[i];
    // A "!" after the kind marks a broken leg, as in "pool: 2 legs (vision hy2!), engine
    // glue/rank, order a > b".
    kinds += (i ? " " : "") + xrayLegsShown(leg.kind, 16) + (leg.broken ? "!" : "");
    order += (i ? " > " : "") + xrayLegsShown(leg.tag, 64);
  }
  std::string engine =
      plan.engine ? "glue/" + (plan.meta.Probe.empty() ? std::string("rank") : plan.meta.Probe)
                  : "xray";
  return "pool: " + std::to_string(plan.legs.size()) + " legs (" + kinds + "), engine " + engine +
         ", order " + order;
}

// --- Balancers ---------------------------------------------------------------------------------

const Json& xrayRules(const Json& root) {
  const Json* routing = member(root, "routing");
  const Json* rules = routing ? member(*routing, "rules") : nullptr;
  return rules && rules->is_array() ? *rules : kEmptyArray;
}

// Walks the rules in order, as the first match decides a flow. A conditioned rule to a blackhole
// takes only some UDP, so the scan goes on; one to any other target may carry UDP and ends it with
// "". The first rule without conditions takes all that is left and settles the answer.
std::string xrayUDPNeverCarried(const Json& root) {
  XrayOutboundIndex index(root);
  auto isHole = [&](const std::string& tag) {
    const Json* ob = index.find(tag);
    return ob && xrayIsBlackholeOutbound(*ob);
  };
  // Conditions that let some UDP past a rule: anything but its target and its network.
  static const std::set<std::string> kNoCondition = {"type", "network", "outboundTag",
                                                     "balancerTag", "ruleTag"};
  for (const auto& rule : xrayRules(root)) {
    if (!rule.is_object() || !xrayLegsRuleNetworks(rule).udp) continue;
    bool conditioned = false;
    for (const auto& [k, v] : rule.items()) {
      // Any key outside the list counts as a condition, whatever its value, even an empty array.
      if (!kNoCondition.count(k)) conditioned = true;
    }
    std::string to = stringAt(rule, "outboundTag");
    if (conditioned) {
      if (to.empty() || !isHole(to)) return {};
      continue;
    }
    if (!to.empty() && isHole(to)) {
      return "routing sends all UDP to the blackhole outbound " + xrayQuote(to);
    }
    return {};
  }
  // Reached only when no rule took all UDP, so what remains goes to the first outbound.
  if (!index.ordered.empty() && xrayIsBlackholeOutbound(*index.ordered[0])) {
    return "no routing rule carries UDP and the default (first) outbound is a blackhole";
  }
  return {};
}

std::vector<std::string> xrayReferencedBalancers(const Json& root) {
  std::vector<std::string> out;
  for (const auto& rule : xrayRules(root)) {
    std::string b = stringAt(rule, "balancerTag");
    // Keeps the order of first mention and lists a balancer named by several rules once.
    if (!b.empty() && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  return out;
}

std::vector<xrayBalancer> xrayBalancers(const Json& root) {
  std::vector<xrayBalancer> out;
  const Json* routing = member(root, "routing");
  const Json* bals = routing ? member(*routing, "balancers") : nullptr;
  if (!bals || !bals->is_array()) return out;
  auto referenced = xrayReferencedBalancers(root);
  for (const auto& b : *bals) {
    if (!b.is_object()) continue;
    xrayBalancer v;
    v.tag = stringAt(b, "tag");
    v.selector = xraySelectorOf(b);
    // An untagged balancer is never referenced, because empty tags are left out of the referenced
    // list.
    v.referenced = std::find(referenced.begin(), referenced.end(), v.tag) != referenced.end();
    if (const Json* st = member(b, "strategy"); st && st->is_object()) {
      v.strategy = lowerString(*st, "type");
    }
    v.fallbackTag = stringAt(b, "fallbackTag");
    out.push_back(std::move(v));
  }
  return out;
}

// Keeps one entry per balancer object, so untagged balancers appear as empty strings and
// duplicates remain.
std::vector<std::string> xrayBalancerTags(const Json& root) {
  std::vector<std::string> out;
  for (auto& b : xrayBalancers(root)) out.push_back(std::move(b.tag));
  return out;
}

}  // namespace config::xray
