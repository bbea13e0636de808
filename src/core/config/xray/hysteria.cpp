// Hysteria (QUIC) repairs: legacy keys move to finalmask.quicParams, and served QUIC knobs that
// the engine would refuse, or that leave a leg dead, are brought into range.
#include <charconv>
#include <cmath>
#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

Json* outboundsOf(Json& root) {
  auto o = root.find("outbounds");
  if (o == root.end() || !o->is_array()) return nullptr;
  return &*o;
}

std::string noteLabel(const Json& ob, std::size_t i) {
  return guardLabel(ob, i);
}

bool absentNullOrObject(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_object();
}

// The network of a streamSettings object is hysteria.
bool streamIsHysteria(const Json& ss) {
  if (!ss.is_object()) return false;
  const std::string* n = spellingString(ss, "network");
  return n && lowerASCII(*n) == "hysteria";
}

bool networkIsHysteria(const Json& ob) {
  for (const auto& k : xrayGuardKeys(ob, "streamSettings")) {
    if (streamIsHysteria(ob.at(k))) return true;
  }
  return false;
}

bool protocolIsHysteria(const Json& ob) {
  const std::string* p = spellingString(ob, "protocol");
  return p && lowerASCII(*p) == "hysteria";
}

struct Migration {
  const char* legacy;
  const char* modern;
};
constexpr Migration kMigrations[] = {
    {"congestion", "congestion"},
    {"up", "brutalUp"},
    {"down", "brutalDown"},
    {"udphop", "udpHop"},
    {"initStreamReceiveWindow", "initStreamReceiveWindow"},
    {"maxStreamReceiveWindow", "maxStreamReceiveWindow"},
    {"initConnectionReceiveWindow", "initConnectionReceiveWindow"},
    {"maxConnectionReceiveWindow", "maxConnectionReceiveWindow"},
    {"maxIdleTimeout", "maxIdleTimeout"},
    {"keepAlivePeriod", "keepAlivePeriod"},
    {"disablePathMTUDiscovery", "disablePathMTUDiscovery"},
};

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

}  // namespace

Notes xrayMigrateHysteriaSettings(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    auto ssIt = ob.find("streamSettings");
    if (ssIt == ob.end() || !ssIt->is_object()) continue;
    Json& ss = *ssIt;
    auto net = ss.find("network");
    if (net == ss.end() || !net->is_string() ||
        !equalFoldASCII(net->get_ref<const std::string&>(), "hysteria")) {
      continue;
    }
    auto hsIt = ss.find("hysteriaSettings");
    if (hsIt == ss.end() || !hsIt->is_object()) continue;
    if (!absentNullOrObject(ss, "finalmask")) continue;
    Json finalmask =
        ss.contains("finalmask") && ss["finalmask"].is_object() ? ss["finalmask"] : Json::object();
    if (!absentNullOrObject(finalmask, "quicParams")) continue;
    Json qp = finalmask.contains("quicParams") && finalmask["quicParams"].is_object()
                  ? finalmask["quicParams"]
                  : Json::object();
    std::vector<std::string> moved, dropped;
    std::string tag = xrayQuote(noteLabel(ob, i));
    for (const auto& m : kMigrations) {
      auto value = takeSpellings(*hsIt, m.legacy);
      if (!value) continue;
      if (!xrayGuardKeys(qp, m.modern).empty()) {
        dropped.emplace_back(m.legacy);
        continue;
      }
      Json v = std::move(*value);
      if (std::string_view(m.legacy) == "congestion" && v.is_string()) {
        std::string c = lowerASCII(v.get_ref<const std::string&>());
        if (!c.empty() && c != "bbr" && c != "reno" && c != "brutal" && c != "force-brutal") {
          notes.push_back(
              "outbound " + tag + ": legacy hysteriaSettings.congestion " +
              xrayQuote(v.get_ref<const std::string&>()) +
              " is not a congestion control Xray knows; using reno, as Xray 26.2.6 did");
          v = "reno";
        }
      }
      if (std::string_view(m.legacy) == "udphop" && v.is_object()) {
        Json hop = v;
        auto port = takeSpellings(hop, "port");
        if (port && xrayGuardKeys(hop, "ports").empty()) hop["ports"] = std::move(*port);
        v = std::move(hop);
      }
      qp[m.modern] = std::move(v);
      moved.push_back(std::string(m.legacy) + "->" + m.modern);
    }
    if (!moved.empty()) {
      finalmask["quicParams"] = std::move(qp);
      ss["finalmask"] = std::move(finalmask);
      notes.push_back("outbound " + tag +
                      ": moved legacy hysteriaSettings key(s) into finalmask.quicParams (" +
                      joinComma(moved) + ") \u2014 Xray >= 26.3.23 no longer reads them there");
    }
    if (!dropped.empty()) {
      notes.push_back("outbound " + tag + ": dropped legacy hysteriaSettings key(s) " +
                      joinComma(dropped) + ": finalmask.quicParams already sets them");
    }
  }
  return notes;
}

std::optional<std::pair<std::int32_t, std::int32_t>> xrayInt32Range(const Json& v) {
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  if (v.is_number()) {
    auto d = wholeNumberIn(v, kMin, kMax);
    if (!d) return std::nullopt;
    auto i = static_cast<std::int32_t>(*d);
    return std::make_pair(i, i);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = trimSpace(v.get_ref<const std::string&>());
  auto parse = [](std::string_view t) -> std::optional<std::int32_t> {
    t = trimSpace(t);
    if (t.empty()) return std::nullopt;
    std::int32_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return out;
  };
  // The first number may be negative, so the separator is the first "-" after its first byte.
  auto dash = s.size() > 1 ? s.find('-', 1) : std::string_view::npos;
  if (dash == std::string_view::npos) {
    auto one = parse(s);
    if (!one) return std::nullopt;
    return std::make_pair(*one, *one);
  }
  auto lo = parse(s.substr(0, dash));
  auto hi = parse(s.substr(dash + 1));
  if (!lo || !hi) return std::nullopt;
  if (*lo > *hi) std::swap(*lo, *hi);
  return std::make_pair(*lo, *hi);
}

XrayKnobChange xrayGuardIntKnob(Json& obj, const std::string& name, std::int64_t lo,
                                std::int64_t hi, std::optional<std::int64_t> def) {
  XrayKnobChange change;
  auto keys = xrayGuardKeys(obj, name);
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  for (const auto& k : keys) {
    const Json& v = obj[k];
    if (v.is_null()) continue;
    if (!v.is_number()) return change;
    double d = v.get<double>();
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) >= kLimit) return change;
  }
  bool positive = false;
  for (const auto& k : keys) {
    Json& v = obj[k];
    if (v.is_null()) continue;
    double d = v.get<double>();
    if (d < 0) {
      obj.erase(k);
      change.repaired = true;
    } else if (d > 0) {
      positive = true;
      double clamped = std::min(std::max(d, static_cast<double>(lo)), static_cast<double>(hi));
      if (clamped != d) {
        v = clamped;
        change.repaired = true;
      }
    }
  }
  std::vector<std::string> zeroOrNull;
  for (const auto& k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (it->is_null() || it->get<double>() == 0) zeroOrNull.push_back(k);
  }
  if (positive) {
    for (const auto& k : zeroOrNull) obj.erase(k);
    if (!zeroOrNull.empty()) change.repaired = true;
  } else if (def) {
    for (const auto& k : zeroOrNull) obj.erase(k);
    obj[name] = static_cast<double>(*def);
    change.defaulted = true;
  }
  return change;
}

namespace {

// The single object a name resolves to: absent gives an empty result, a non-object non-null
// spelling or two object spellings give failure.
struct Resolved {
  bool ok = true;
  std::optional<std::string> key;
};
Resolved resolveOne(const Json& obj, const std::string& name) {
  Resolved r;
  for (const auto& k : xrayGuardKeys(obj, name)) {
    const Json& v = obj.at(k);
    if (v.is_null()) continue;
    if (!v.is_object() || r.key) return Resolved{false, std::nullopt};
    r.key = k;
  }
  return r;
}

// Stores `value` under the canonical `name`, dropping null-valued other spellings.
void storeCanonical(Json& obj, const std::string& name, Json value) {
  for (const auto& k : xrayGuardKeys(obj, name)) {
    if (k != name && (obj[k].is_null() || obj[k].is_object())) obj.erase(k);
  }
  obj[name] = std::move(value);
}

bool chained(const Json& ob, const Json& ss) {
  for (const auto& k : xrayGuardKeys(ss, "sockopt")) {
    const Json& so = ss.at(k);
    if (!so.is_object()) continue;
    const std::string* dp = spellingString(so, "dialerProxy");
    if (dp && !dp->empty()) return true;
  }
  for (const auto& k : xrayGuardKeys(ob, "proxySettings")) {
    const Json& ps = ob.at(k);
    if (!ps.is_object()) continue;
    const std::string* t = spellingString(ps, "tag");
    if (t && !t->empty()) return true;
  }
  return false;
}

}  // namespace

Notes xrayGuardHysteria(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  bool any = false;
  for (const auto& ob : *outbounds) {
    if (ob.is_object() && (protocolIsHysteria(ob) || networkIsHysteria(ob))) any = true;
  }
  if (!any) return notes;
  for (auto& ob : *outbounds) {
    if (!ob.is_object() || !networkIsHysteria(ob)) continue;
    for (const auto& sk : xrayGuardKeys(ob, "streamSettings")) {
      Json& ss = ob[sk];
      if (!ss.is_object()) continue;
      for (const auto& fk : xrayGuardKeys(ss, "finalmask")) {
        if (ss[fk].is_null()) {
          ss.erase(fk);
          continue;
        }
        if (!ss[fk].is_object()) continue;
        for (const auto& qk : xrayGuardKeys(ss[fk], "quicParams")) {
          if (ss[fk][qk].is_null()) ss[fk].erase(qk);
        }
      }
    }
  }
  (void)xrayMigrateHysteriaSettings(root);

  std::vector<std::string> muxDropped, hopDropped, keepAliveSet, repaired, salamander;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    bool proto = protocolIsHysteria(ob), net = networkIsHysteria(ob);
    if (!proto && !net) continue;
    std::string label = guardLabel(ob, i);
    if (proto) {
      bool dropped = false;
      for (const auto& mk : xrayGuardKeys(ob, "mux")) {
        const Json& mux = ob[mk];
        if (!mux.is_object()) continue;
        for (const auto& ek : xrayGuardKeys(mux, "enabled")) {
          if (mux.at(ek).is_boolean() && mux.at(ek).get<bool>()) {
            ob.erase(mk);
            dropped = true;
            break;
          }
        }
      }
      if (dropped) muxDropped.push_back(label);
    }
    if (!net) continue;
    auto ssR = resolveOne(ob, "streamSettings");
    if (!ssR.ok || !ssR.key) continue;
    Json& ss = ob[*ssR.key];
    auto fmR = resolveOne(ss, "finalmask");
    if (!fmR.ok) continue;
    Json finalmask = fmR.key ? ss[*fmR.key] : Json::object();
    auto qpR = resolveOne(finalmask, "quicParams");
    if (!qpR.ok) continue;
    Json qp = qpR.key ? finalmask[*qpR.key] : Json::object();
    const Json before = qp;

    if (chained(ob, ss)) {
      bool hop = false;
      for (const auto& hk : xrayGuardKeys(qp, "udpHop")) {
        const Json& h = qp[hk];
        if (!h.is_object()) continue;
        bool ports = false;
        for (const auto& pk : xrayGuardKeys(h, "ports")) {
          if (!h.at(pk).is_null()) ports = true;
        }
        if (ports) {
          qp.erase(hk);
          hop = true;
        }
      }
      if (hop) hopDropped.push_back(label);
    }

    bool knobRepair = false;
    auto keep = xrayGuardIntKnob(qp, "keepAlivePeriod", 2, 60, 10);
    knobRepair |= keep.repaired;
    if (keep.defaulted) keepAliveSet.push_back(label);
    knobRepair |= xrayGuardIntKnob(qp, "maxIdleTimeout", 4, 120, std::nullopt).repaired;
    knobRepair |=
        xrayGuardIntKnob(qp, "maxIncomingStreams", 8, INT64_MAX / 2, std::nullopt).repaired;
    for (const char* w : {"initStreamReceiveWindow", "maxStreamReceiveWindow",
                          "initConnectionReceiveWindow", "maxConnectionReceiveWindow"}) {
      knobRepair |= xrayGuardIntKnob(qp, w, 16384, INT64_MAX / 2, std::nullopt).repaired;
    }
    for (const auto& hk : xrayGuardKeys(qp, "udpHop")) {
      Json& h = qp[hk];
      if (!h.is_object()) continue;
      for (const auto& ik : xrayGuardKeys(h, "interval")) {
        if (h[ik].is_null()) continue;
        auto range = xrayInt32Range(h[ik]);
        if (!range) continue;
        auto [lo, hi] = *range;
        bool low = (lo != 0 && lo < 5) || (hi != 0 && hi < 5);
        if (!low) continue;
        knobRepair = true;
        if (lo < 0 || hi < 0) {
          h.erase(ik);
          continue;
        }
        if (lo != 0 && lo < 5) lo = 5;
        if (hi != 0 && hi < 5) hi = 5;
        if (lo == hi) {
          h[ik] = static_cast<double>(lo);
        } else {
          h[ik] = std::to_string(lo) + "-" + std::to_string(hi);
        }
      }
    }
    if (knobRepair) repaired.push_back(label);

    bool masked = false;
    for (const auto& uk : xrayGuardKeys(finalmask, "udp")) {
      const Json& masks = finalmask[uk];
      if (!masks.is_array()) continue;
      for (const auto& m : masks) {
        if (!m.is_object()) continue;
        const std::string* t = spellingString(m, "type");
        if (t && lowerASCII(*t) == "salamander") masked = true;
      }
    }
    if (masked) {
      bool served = false;
      for (const auto& dk : xrayGuardKeys(qp, "disablePathMTUDiscovery")) {
        if (!qp[dk].is_null()) served = true;
      }
      if (!served) {
        eraseSpellings(qp, "disablePathMTUDiscovery");
        qp["disablePathMTUDiscovery"] = true;
        salamander.push_back(label);
      }
    }
    if (qp != before) {
      storeCanonical(finalmask, "quicParams", std::move(qp));
      storeCanonical(ss, "finalmask", std::move(finalmask));
    }
  }
  auto count = [](const std::vector<std::string>& v) { return std::to_string(v.size()); };
  if (!muxDropped.empty()) {
    notes.push_back("dropped mux on " + count(muxDropped) + " hysteria outbound(s) (" +
                    labelList(muxDropped) +
                    "): Xray's mux rides a stream to a reserved pseudo-destination name, which a "
                    "Hysteria2 server of another implementation dials as a real host, so every "
                    "multiplexed flow of the leg failed; QUIC multiplexes the streams itself");
  }
  if (!hopDropped.empty()) {
    notes.push_back("dropped finalmask.quicParams.udpHop on " + count(hopDropped) +
                    " hysteria outbound(s) (" + labelList(hopDropped) +
                    "): the outbound dials through another outbound, where Xray refuses to hop "
                    "(\"udphop requires being at the outermost level\") and every dial of the leg "
                    "failed");
  }
  if (!keepAliveSet.empty()) {
    notes.push_back("set finalmask.quicParams.keepAlivePeriod to 10 s on " + count(keepAliveSet) +
                    " hysteria outbound(s) (" + labelList(keepAliveSet) +
                    ") that served none: Xray sends no QUIC keep-alive by default, so every stream "
                    "left open died after 30 s of silence on the leg; a served value wins");
  }
  if (!repaired.empty()) {
    notes.push_back("repaired the served QUIC parameters of " + count(repaired) +
                    " hysteria outbound(s) (" + labelList(repaired) +
                    "): Xray refuses the outbound for a keepAlivePeriod outside 2..60 s, a "
                    "maxIdleTimeout outside 4..120 s, a receive window below 16384 B, "
                    "maxIncomingStreams below 8 or a udpHop.interval below 5 s \u2014 local knobs: "
                    "the nearest accepted value runs, a negative one is dropped, and a 0 / null "
                    "spelling next to a served one is removed");
  }
  if (!salamander.empty()) {
    notes.push_back("set finalmask.quicParams.disablePathMTUDiscovery on " + count(salamander) +
                    " hysteria outbound(s) (" + labelList(salamander) +
                    ") behind a salamander mask: the mask hides the socket from the QUIC "
                    "implementation, so the don't-fragment bit is never set while path-MTU "
                    "probing still grows datagrams to about 1450 B; a served value wins");
  }
  return notes;
}

}  // namespace config::xray
