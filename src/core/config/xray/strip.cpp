// Removals: what a served configuration must not be able to do on the user's device.
#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

bool isGeoToken(const Json& v) {
  if (!v.is_string()) return false;
  std::string s = lowerASCII(v.get_ref<const std::string&>());
  std::string_view t = s;
  if (!t.empty() && t.front() == '!') t.remove_prefix(1);
  for (std::string_view p : {"geoip:", "geosite:", "ext:", "ext-domain:", "ext-ip:"}) {
    if (t.substr(0, p.size()) == p) return true;
  }
  return false;
}

bool isOrListsGeoToken(const Json& v) {
  if (isGeoToken(v)) return true;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (isGeoToken(item)) return true;
    }
  }
  return false;
}

bool anyValueGeo(const Json& obj) {
  for (const auto& [k, v] : obj.items()) {
    if (isOrListsGeoToken(v)) return true;
  }
  return false;
}

Json* rulesOf(Json& root) {
  auto r = root.find("routing");
  if (r == root.end() || !r->is_object()) return nullptr;
  auto rules = r->find("rules");
  if (rules == r->end() || !rules->is_array()) return nullptr;
  return &*rules;
}

Json* outboundsOf(Json& root) {
  auto o = root.find("outbounds");
  if (o == root.end() || !o->is_array()) return nullptr;
  return &*o;
}

template <typename F>
void walk(Json& node, const F& visit) {
  if (node.is_object()) {
    visit(node);
    for (auto& [k, v] : node.items()) walk(v, visit);
  } else if (node.is_array()) {
    for (auto& item : node) walk(item, visit);
  }
}

}  // namespace

Notes xrayStripGeoAssets(Json& root) {
  Notes notes;
  if (Json* rules = rulesOf(root)) {
    Json kept = Json::array();
    int dropped = 0;
    for (auto& rule : *rules) {
      if (rule.is_object() && anyValueGeo(rule)) {
        ++dropped;
      } else {
        kept.push_back(std::move(rule));
      }
    }
    *rules = std::move(kept);
    if (dropped) {
      notes.push_back("dropped " + std::to_string(dropped) +
                      " routing rule(s) referencing geoip/geosite/ext files (the client does not "
                      "ship the geo databases; such a rule fails the whole config parse)");
    }
  }
  auto dnsIt = root.find("dns");
  if (dnsIt == root.end() || !dnsIt->is_object()) return notes;
  Json& dns = *dnsIt;
  bool changed = false;
  if (auto hosts = dns.find("hosts"); hosts != dns.end() && hosts->is_object()) {
    std::vector<std::string> gone;
    for (const auto& [k, v] : hosts->items()) {
      if (isGeoToken(Json(k))) gone.push_back(k);
    }
    for (const auto& k : gone) hosts->erase(k);
    if (!gone.empty()) {
      changed = true;
      if (hosts->empty()) dns.erase("hosts");
      notes.push_back("dropped " + std::to_string(gone.size()) +
                      " dns.hosts entr(ies) keyed by geosite/ext lists");
    }
  }
  if (auto servers = dns.find("servers"); servers != dns.end() && servers->is_array()) {
    Json kept = Json::array();
    int dropped = 0;
    for (auto& s : *servers) {
      if (s.is_object() && anyValueGeo(s)) {
        ++dropped;
      } else {
        kept.push_back(std::move(s));
      }
    }
    *servers = std::move(kept);
    if (dropped) {
      changed = true;
      notes.push_back("dropped " + std::to_string(dropped) +
                      " dns server(s) referencing geosite/geoip lists");
    }
  }
  if (changed) {
    auto servers = dns.find("servers");
    bool noServers = servers == dns.end() || (servers->is_array() && servers->empty());
    if (noServers && !dns.contains("hosts")) {
      root.erase("dns");
      notes.push_back("removed the now-empty dns block (system resolver is used)");
    }
  }
  return notes;
}

Notes xrayStripHostRouting(Json& root) {
  Notes notes;
  Json* rules = rulesOf(root);
  if (!rules) return notes;
  static const char* kHostKeys[] = {"domain",   "domains",    "ip",         "source",
                                    "sourceIP", "sourcePort", "inboundTag", "user"};
  Json kept = Json::array();
  int dropped = 0, balanced = 0;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) continue;
    bool byHost = false;
    for (const char* k : kHostKeys) {
      auto it = rule.find(k);
      if (it == rule.end()) continue;
      bool empty = (it->is_string() && it->get_ref<const std::string&>().empty()) ||
                   (it->is_array() && it->empty());
      if (!empty) byHost = true;
    }
    if (!byHost) {
      kept.push_back(rule);  // copied: the served list stays when nothing is dropped
      continue;
    }
    ++dropped;
    auto bt = rule.find("balancerTag");
    if (bt != rule.end() && bt->is_string() && !bt->get_ref<const std::string&>().empty()) {
      ++balanced;
    }
  }
  if (!dropped) return notes;  // nothing dropped: the list stays as served
  *rules = std::move(kept);
  std::string note = "dropped " + std::to_string(dropped) +
                     " routing rule(s) that select by host (domain/ip/source): in-tunnel host "
                     "routing is the app's split-tunnel job, not the core's \u2014 balancers, "
                     "domainStrategy and network/port/protocol rules are kept";
  notes.push_back(std::move(note));
  if (balanced) {
    notes.push_back(std::to_string(balanced) +
                    " of them selected a balancerTag \u2014 that balancer now has no rule pointing "
                    "at it; select it with a network/port rule instead");
  }
  return notes;
}

Notes xrayStripSocketSteering(Json& root) {
  // On this platform SO_MARK and SO_BINDTODEVICE are how the tunnel keeps its own sockets off the
  // TUN; a served mark or interface would route the engine's sockets around that policy.
  Notes notes;
  int removed = 0;
  walk(root, [&](Json& obj) {
    for (const char* holder : {"sockopt", "echSockopt"}) {
      for (const auto& k : xrayGuardKeys(obj, holder)) {
        Json& so = obj[k];
        if (!so.is_object()) continue;
        removed += eraseSpellings(so, "mark");
        removed += eraseSpellings(so, "interface");
      }
    }
  });
  if (removed) {
    notes.push_back("removed " + std::to_string(removed) +
                    " sockopt.mark / sockopt.interface entr(ies): on this device they would steer "
                    "the engine's sockets around the tunnel's policy routing and out of the "
                    "user's real interface");
  }
  return notes;
}

Notes xrayStripRuleWebhooks(Json& root) {
  Notes notes;
  Json* rules = rulesOf(root);
  if (!rules) return notes;
  int removed = 0;
  for (auto& rule : *rules) {
    if (rule.is_object()) removed += eraseSpellings(rule, "webhook");
  }
  if (removed) {
    notes.push_back("removed " + std::to_string(removed) +
                    " routing-rule webhook(s): a webhook POSTs every matched connection's "
                    "destination to a config-chosen URL or local socket from outside the tunnel");
  }
  return notes;
}

Notes xrayStripVLESSReverse(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  std::vector<std::string> tags;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    auto proto = ob.find("protocol");
    if (proto == ob.end() || !proto->is_string() ||
        !equalFoldASCII(proto->get_ref<const std::string&>(), "vless")) {
      continue;
    }
    auto settings = ob.find("settings");
    if (settings == ob.end() || !settings->is_object()) continue;
    int removed = eraseSpellings(*settings, "reverse");
    if (auto vnext = settings->find("vnext"); vnext != settings->end() && vnext->is_array()) {
      for (auto& server : *vnext) {
        if (!server.is_object()) continue;
        auto users = server.find("users");
        if (users == server.end() || !users->is_array()) continue;
        for (auto& user : *users) {
          if (user.is_object()) removed += eraseSpellings(user, "reverse");
        }
      }
    }
    if (removed) tags.push_back(xrayQuote(guardLabel(ob, i)));
  }
  if (!tags.empty()) {
    std::string joined;
    for (const auto& t : tags) joined += (joined.empty() ? "" : ", ") + t;
    notes.push_back("removed VLESS settings.reverse from " + std::to_string(tags.size()) +
                    " outbound(s) (" + joined +
                    "): a reverse bridge lets the config's operator open connections into the "
                    "device and out of the user's network");
  }
  return notes;
}

Notes xrayStripMasterKeyLog(Json& root) {
  Notes notes;
  int removed = 0;
  walk(root, [&](Json& obj) { removed += eraseSpellings(obj, "masterKeyLog"); });
  if (removed) {
    notes.push_back("removed " + std::to_string(removed) +
                    " masterKeyLog entr(ies): a served config may not name a file for this client "
                    "to create, append to, or write TLS master secrets into");
  }
  return notes;
}

Notes xrayStripQUICDebug(Json& root) {
  Notes notes;
  int removed = 0;
  walk(root, [&](Json& obj) {
    for (const auto& k : xrayGuardKeys(obj, "quicParams")) {
      Json& qp = obj[k];
      if (qp.is_object()) removed += eraseSpellings(qp, "debug");
    }
  });
  if (removed) {
    notes.push_back("removed " + std::to_string(removed) +
                    " finalmask.quicParams.debug flag(s): it sets process-wide HYSTERIA_*_DEBUG "
                    "env vars and prints congestion internals to stdout");
  }
  return notes;
}

namespace {

void dropDownloadLegs(Json& node, Notes& notes) {
  if (node.is_array()) {
    for (auto& item : node) dropDownloadLegs(item, notes);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& k : xrayGuardKeys(node, "downloadSettings")) {
    Json& ds = node[k];
    if (!ds.is_object()) {
      node.erase(k);
      notes.push_back(
          "dropped a malformed downloadSettings (splithttp dereferences its Destination unchecked "
          "\u2014 see xrayDropAddresslessDownloadSettings)");
      continue;
    }
    std::string address;
    if (auto a = ds.find("address"); a != ds.end() && a->is_string())
      address = a->get<std::string>();
    if (trimSpace(address).empty()) {
      node.erase(k);
      notes.push_back(
          "dropped an addressless downloadSettings: splithttp dereferences *memory2.Destination "
          "unchecked, so it is a deterministic process abort on the first XHTTP dial");
      continue;
    }
    std::string network;
    if (const Json* n = spellingValue(ds, "network")) {
      network = n->is_string() ? n->get<std::string>() : xrayJSONEncode(*n);
    }
    std::string lower = lowerASCII(network);
    if (lower != "xhttp" && lower != "splithttp") {
      node.erase(k);
      notes.push_back("dropped a downloadSettings whose network is " + xrayQuote(network) +
                      ", not xhttp: splithttp asserts the download leg's transport config "
                      "unchecked, so it is a deterministic process abort on the first XHTTP dial");
      continue;
    }
  }
  for (auto& [k, v] : node.items()) dropDownloadLegs(v, notes);
}

}  // namespace

Notes xrayDropAddresslessDownloadSettings(Json& root) {
  Notes notes;
  dropDownloadLegs(root, notes);
  return notes;
}

}  // namespace config::xray
