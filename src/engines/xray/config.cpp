#include "engines/xray/config.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/config/xray/keys.h"
#include "engines/xray/errors.h"
#include "util/duration_text.h"

namespace engines::xray {

namespace {

using config::xray::lowerASCII;
using config::xray::xrayJSONFoldKey;

util::Error configError(std::string text) {
  return engineError(ErrorKind::kConfig, "xray-schema engine: " + std::move(text));
}

// A number (or numeric text) of seconds within [0, max]; nullopt when absent or null.
util::Result<std::optional<std::int64_t>> wholeNumber(const Json& obj, std::string_view key,
                                                      std::int64_t max) {
  const Json* v = foldField(obj, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  double d = 0;
  if (v->is_number()) {
    d = v->get<double>();
  } else if (v->is_string()) {
    try {
      std::size_t used = 0;
      const auto& s = v->get_ref<const std::string&>();
      d = std::stod(s, &used);
      if (used != s.size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      return util::fail(configError("\"" + std::string(key) + "\" is not a number"));
    }
  } else {
    return util::fail(configError("\"" + std::string(key) + "\" is not a number"));
  }
  if (d < 0 || d > static_cast<double>(max) ||
      d != static_cast<double>(static_cast<std::int64_t>(d)))
    return util::fail(configError("\"" + std::string(key) + "\" is out of range"));
  return std::optional<std::int64_t>(static_cast<std::int64_t>(d));
}

util::Result<MuxConfig> loadMux(const Json& obj) {
  MuxConfig m;
  if (!obj.is_object()) return m;
  if (const Json* e = foldField(obj, "enabled"); e && e->is_boolean()) m.enabled = e->get<bool>();
  auto intOf = [&obj](std::string_view key, int& out) -> util::Result<void> {
    const Json* v = foldField(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_number())
      return util::fail(configError("mux \"" + std::string(key) + "\" is not a number"));
    double d = v->get<double>();
    if (d < -1 || d > 1024)
      return util::fail(configError("mux \"" + std::string(key) + "\" is out of range"));
    out = static_cast<int>(d);
    return {};
  };
  if (auto r = intOf("concurrency", m.concurrency); !r) return util::fail(r.error());
  if (auto r = intOf("xudpConcurrency", m.xudpConcurrency); !r) return util::fail(r.error());
  if (m.concurrency == 0) m.concurrency = 8;
  std::string p = lowerASCII(foldString(obj, "xudpProxyUDP443"));
  if (!p.empty()) m.xudpProxyUDP443 = p;
  return m;
}

util::Result<void> loadLeastLoad(const Json& settings, BalancerConfig& b);

util::Result<BalancerConfig> loadBalancer(const Json& obj) {
  if (!obj.is_object()) return util::fail(configError("a balancer must be an object"));
  BalancerConfig b;
  b.tag = foldString(obj, "tag");
  if (b.tag.empty()) return util::fail(configError("a balancer has no tag"));
  if (const Json* s = foldField(obj, "selector"); s && !s->is_null()) {
    auto list = config::xray::readStringList(*s);
    if (!list)
      return util::fail(
          configError("balancer " + b.tag + ": \"selector\" is not a list of strings"));
    for (auto& e : *list)
      if (!e.empty()) b.selector.push_back(e);
  }
  b.fallbackTag = foldString(obj, "fallbackTag");
  if (const Json* st = foldField(obj, "strategy"); st && st->is_object()) {
    std::string type = lowerASCII(foldString(*st, "type"));
    if (type.empty() || type == "random") {
      b.strategy = BalancerStrategy::kRandom;
    } else if (type == "roundrobin") {
      b.strategy = BalancerStrategy::kRoundRobin;
    } else if (type == "leastping") {
      b.strategy = BalancerStrategy::kLeastPing;
    } else if (type == "leastload") {
      b.strategy = BalancerStrategy::kLeastLoad;
    } else {
      return util::fail(
          configError("balancer " + b.tag + ": unknown strategy \"" + type.substr(0, 32) + "\""));
    }
    if (const Json* settings = foldField(*st, "settings"); settings && settings->is_object()) {
      if (auto r = loadLeastLoad(*settings, b); !r) return util::fail(r.error());
    }
  }
  return b;
}

util::Result<util::Duration> durationField(const Json& obj, std::string_view key,
                                           const std::string& what) {
  const Json* v = foldField(obj, key);
  if (!v || v->is_null()) return util::Duration::zero();
  if (v->is_number()) {
    double ms = v->get<double>();
    if (!(ms >= 0) || ms > 1e12) return util::fail(configError(what + " is out of range"));
    return std::chrono::duration_cast<util::Duration>(
        std::chrono::duration<double, std::milli>(ms));
  }
  if (!v->is_string()) return util::fail(configError(what + " is not a duration"));
  auto d = util::parseDurationText(v->get<std::string>());
  if (!d || *d < util::Duration::zero())
    return util::fail(configError(what + " is not a duration"));
  return *d;
}

// leastLoad's "settings": expected, maxRTT, tolerance, baselines and costs.
util::Result<void> loadLeastLoad(const Json& settings, BalancerConfig& b) {
  const std::string at = "balancer " + b.tag + ": ";
  auto e = wholeNumber(settings, "expected", 64);
  if (!e) return util::fail(e.error());
  if (*e && **e > 0) b.expected = static_cast<int>(**e);
  auto rtt = durationField(settings, "maxRTT", at + "\"maxRTT\"");
  if (!rtt) return util::fail(rtt.error());
  b.maxRTT = *rtt;
  if (const Json* t = foldField(settings, "tolerance"); t && !t->is_null()) {
    if (!t->is_number() || !(t->get<double>() >= 0) || t->get<double>() > 1)
      return util::fail(configError(at + "\"tolerance\" must be a number from 0 to 1"));
    b.tolerance = t->get<double>();
  }
  if (const Json* list = foldField(settings, "baselines"); list && !list->is_null()) {
    if (!list->is_array())
      return util::fail(configError(at + "\"baselines\" is not a list of durations"));
    for (const auto& v : *list) {
      Json one = Json::object();
      one["v"] = v;
      auto d = durationField(one, "v", at + "a baseline");
      if (!d) return util::fail(d.error());
      b.baselines.push_back(*d);
    }
    std::sort(b.baselines.begin(), b.baselines.end());
  }
  if (const Json* list = foldField(settings, "costs"); list && !list->is_null()) {
    if (!list->is_array()) return util::fail(configError(at + "\"costs\" is not a list"));
    for (const auto& c : *list) {
      if (!c.is_object()) return util::fail(configError(at + "a cost is not an object"));
      LoadCost cost;
      const Json* re = foldField(c, "regexp");
      cost.regexp = re && re->is_boolean() && re->get<bool>();
      cost.match = foldString(c, "match");
      const Json* value = foldField(c, "value");
      if (!value || !value->is_number() || !(value->get<double>() >= 0))
        return util::fail(configError(at + "a cost needs a \"value\" of 0 or more"));
      cost.value = value->get<double>();
      if (cost.regexp) {
        auto m = DomainMatcher::parse("regexp:" + cost.match);
        if (!m) return util::fail(configError(at + "a cost's \"match\" is not a valid regexp"));
        cost.matcher = std::make_shared<const DomainMatcher>(std::move(*m));
      }
      b.costs.push_back(std::move(cost));
    }
  }
  return {};
}

util::Result<ObservatoryConfig> loadObservatory(const Json& obj, bool burst) {
  ObservatoryConfig o;
  o.burst = burst;
  if (!obj.is_object()) return o;
  o.present = true;
  if (const Json* s = foldField(obj, "subjectSelector"); s && !s->is_null()) {
    auto list = config::xray::readStringList(*s);
    if (!list)
      return util::fail(configError("observatory \"subjectSelector\" is not a list of strings"));
    o.subjectSelector = std::move(*list);
  }
  const Json* ping = burst ? foldField(obj, "pingConfig") : &obj;
  if (ping && ping->is_object()) {
    o.probeURL = foldString(*ping, burst ? "destination" : "probeURL");
    std::string interval = foldString(*ping, burst ? "interval" : "probeInterval");
    if (!interval.empty()) {
      auto d = util::parseDurationText(interval);
      if (!d) return util::fail(configError("observatory interval: " + d.error().text()));
      if (*d > util::Duration::zero()) o.probeInterval = *d;
    }
    if (burst) {
      auto n = wholeNumber(*ping, "sampling", 1000);
      if (!n) return util::fail(n.error());
      if (*n && **n > 0) o.sampling = static_cast<int>(**n);
      auto t = durationField(*ping, "timeout", "burstObservatory \"timeout\"");
      if (!t) return util::fail(t.error());
      if (*t > util::Duration::zero()) o.timeout = *t;
    }
  }
  return o;
}

util::Result<PolicyLevel> loadLevel(const Json& obj) {
  PolicyLevel l;
  if (!obj.is_object()) return l;
  struct Field {
    std::string_view key;
    util::Duration* out;
  };
  for (auto f : {Field{"handshake", &l.handshake}, Field{"connIdle", &l.connIdle},
                 Field{"uplinkOnly", &l.uplinkOnly}, Field{"downlinkOnly", &l.downlinkOnly}}) {
    auto v = wholeNumber(obj, f.key, 86400 * 365);
    if (!v) return util::fail(v.error());
    if (*v) *f.out = std::chrono::seconds(**v);
  }
  auto buf = wholeNumber(obj, "bufferSize", 1 << 20);
  if (!buf) return util::fail(buf.error());
  if (*buf) l.bufferSize = static_cast<std::size_t>(**buf) * 1024;
  return l;
}

util::Result<void> checkChains(const Config& c) {
  std::map<std::string, const OutboundConfig*> byTag;
  for (const auto& o : c.outbounds)
    if (!o.tag.empty()) byTag.emplace(o.tag, &o);
  for (const auto& o : c.outbounds) {
    std::vector<std::string> seen;
    const OutboundConfig* at = &o;
    // Bounded by the count of outbounds: a longer walk has met one twice.
    for (std::size_t steps = 0; at && !at->via.empty(); ++steps) {
      if (!at->tag.empty()) seen.push_back(at->tag);
      if (std::find(seen.begin(), seen.end(), at->via) != seen.end() ||
          steps > c.outbounds.size()) {
        std::string path;
        for (const auto& s : seen) path += s + " -> ";
        return util::fail(configError("outbound chain loops: " + path + at->via));
      }
      auto it = byTag.find(at->via);
      at = it == byTag.end() ? nullptr : it->second;
    }
  }
  return {};
}

}  // namespace

const Json* foldField(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  return config::xray::spellingValue(obj, name);
}

std::string foldString(const Json& obj, std::string_view name) {
  const Json* v = foldField(obj, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const OutboundConfig* Config::outbound(std::string_view tag) const {
  for (const auto& o : outbounds)
    if (o.tag == tag) return &o;
  return nullptr;
}

PolicyLevel Config::level(std::uint32_t n) const {
  for (const auto& [k, v] : levels)
    if (k == n) return v;
  for (const auto& [k, v] : levels)
    if (k == 0) return v;
  return PolicyLevel{};
}

util::Result<OutboundConfig> loadOutbound(const Json& obj, std::size_t index) {
  if (!obj.is_object())
    return util::fail(configError("outbound #" + std::to_string(index) + " is not an object"));
  OutboundConfig o;
  o.index = index;
  o.tag = foldString(obj, "tag");
  o.protocol = lowerASCII(config::xray::trimSpace(foldString(obj, "protocol")));
  std::string label = o.tag.empty() ? "#" + std::to_string(index) : o.tag;
  if (o.protocol.empty()) return util::fail(configError("outbound " + label + " has no protocol"));
  if (const Json* s = foldField(obj, "settings"); s && s->is_object()) o.settings = *s;
  if (const Json* s = foldField(obj, "streamSettings"); s && !s->is_null()) {
    if (!s->is_object())
      return util::fail(configError("outbound " + label + ": streamSettings is not an object"));
    o.streamSettings = *s;
  }
  if (const Json* m = foldField(obj, "mux"); m && !m->is_null()) {
    auto mux = loadMux(*m);
    if (!mux) return util::fail(util::Error::wrap("outbound " + label, mux.error()));
    o.mux = *mux;
  }
  if (const Json* p = foldField(obj, "proxySettings"); p && p->is_object())
    o.via = foldString(*p, "tag");
  if (o.via.empty()) {
    if (const Json* so = foldField(o.streamSettings, "sockopt"); so && so->is_object())
      o.via = foldString(*so, "dialerProxy");
  }
  if (!o.via.empty() && o.via == o.tag)
    return util::fail(configError("outbound chain loops: " + o.tag + " -> " + o.via));
  return o;
}

util::Result<Config> loadConfig(std::string_view json) {
  auto read = config::xray::xrayJSONReadValue(json);
  if (!read)
    return util::fail(configError("failed to read the configuration: " + read.error().text()));
  return loadConfigTree(read->value);
}

util::Result<Config> loadConfigTree(const Json& root) {
  if (!root.is_object()) return util::fail(configError("the configuration is not a JSON object"));
  Config c;
  const Json* outs = foldField(root, "outbounds");
  if (!outs || !outs->is_array() || outs->empty())
    return util::fail(configError("the configuration has no outbounds"));
  std::set<std::string> tags;
  for (std::size_t i = 0; i < outs->size(); ++i) {
    auto o = loadOutbound((*outs)[i], i);
    if (!o) return util::fail(o.error());
    if (!o->tag.empty() && !tags.insert(o->tag).second)
      return util::fail(configError("duplicate outbound tag " + o->tag));
    c.outbounds.push_back(std::move(*o));
  }
  if (auto r = checkChains(c); !r) return util::fail(r.error());

  if (const Json* routing = foldField(root, "routing"); routing && routing->is_object()) {
    std::string ds = lowerASCII(foldString(*routing, "domainStrategy"));
    if (ds.empty() || ds == "asis") {
      c.routing.domainStrategy = DomainStrategy::kAsIs;
    } else if (ds == "ipifnonmatch") {
      c.routing.domainStrategy = DomainStrategy::kIPIfNonMatch;
    } else if (ds == "ipondemand") {
      c.routing.domainStrategy = DomainStrategy::kIPOnDemand;
    } else {
      return util::fail(configError("unknown routing domainStrategy \"" + ds.substr(0, 32) + "\""));
    }
    if (const Json* bals = foldField(*routing, "balancers"); bals && bals->is_array()) {
      std::set<std::string> seen;
      for (const auto& b : *bals) {
        auto bal = loadBalancer(b);
        if (!bal) return util::fail(bal.error());
        if (!seen.insert(bal->tag).second)
          return util::fail(configError("duplicate balancer tag " + bal->tag));
        c.routing.balancers.push_back(std::move(*bal));
      }
    }
    if (const Json* rules = foldField(*routing, "rules"); rules && rules->is_array()) {
      for (std::size_t i = 0; i < rules->size(); ++i) {
        auto r = parseRule((*rules)[i]);
        if (!r) {
          // Unsupported forms speak for themselves; other faults say which rule.
          if (kindOf(r.error()) == ErrorKind::kUnsupported) return util::fail(r.error());
          return util::fail(
              withKind(util::Error::wrap("xray-schema engine: routing rule #" + std::to_string(i),
                                         r.error()),
                       ErrorKind::kConfig));
        }
        if (!r->balancerTag.empty() && r->outboundTag.empty()) {
          bool known = std::any_of(c.routing.balancers.begin(), c.routing.balancers.end(),
                                   [&](const auto& b) { return b.tag == r->balancerTag; });
          if (!known)
            return util::fail(configError("rule #" + std::to_string(i) +
                                          " names the unknown balancer " + r->balancerTag));
        }
        c.routing.rules.push_back(std::move(*r));
      }
    }
  }
  if (const Json* o = foldField(root, "observatory"); o && !o->is_null()) {
    auto obs = loadObservatory(*o, false);
    if (!obs) return util::fail(obs.error());
    c.observatory = std::move(*obs);
  }
  if (const Json* o = foldField(root, "burstObservatory"); o && !o->is_null()) {
    auto obs = loadObservatory(*o, true);
    if (!obs) return util::fail(obs.error());
    c.burstObservatory = std::move(*obs);
  }
  if (const Json* policy = foldField(root, "policy"); policy && policy->is_object()) {
    if (const Json* levels = foldField(*policy, "levels"); levels && levels->is_object()) {
      for (const auto& [key, value] : levels->items()) {
        std::uint32_t n = 0;
        try {
          std::size_t used = 0;
          unsigned long v = std::stoul(key, &used);
          if (used != key.size() || v > 0xFFFFFFFFul) throw std::out_of_range("level");
          n = static_cast<std::uint32_t>(v);
        } catch (const std::exception&) {
          return util::fail(
              configError("policy level \"" + key.substr(0, 16) + "\" is not a number"));
        }
        auto l = loadLevel(value);
        if (!l) return util::fail(util::Error::wrap("policy level " + key, l.error()));
        c.levels.emplace_back(n, *l);
      }
      std::sort(c.levels.begin(), c.levels.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
  }
  if (const Json* log = foldField(root, "log"); log && log->is_object()) {
    std::string level = lowerASCII(config::xray::trimSpace(foldString(*log, "loglevel")));
    if (level == "debug") {
      c.log.level = LogLevel::kDebug;
    } else if (level == "info") {
      c.log.level = LogLevel::kInfo;
    } else if (level == "error") {
      c.log.level = LogLevel::kError;
    } else if (level == "none") {
      c.log.level = LogLevel::kNone;
    } else {
      c.log.level = LogLevel::kWarning;
    }
    c.log.access = foldString(*log, "access");
    c.log.error = foldString(*log, "error");
  }
  return c;
}

}  // namespace engines::xray
