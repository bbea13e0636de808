// From a transport map to a validated awgConfig: the configuration source, alias spellings, the
// coercion of scalars served as text, and the decode into the record.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/config/awg/conf_text.h"
#include "core/config/awg/config.h"
#include "core/config/awg/text.h"

namespace config::awg {

namespace {

constexpr std::size_t kMaxConfigBytes = 1u << 20;
constexpr int kMaxDepth = 64;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Nesting depth of a JSON text, strings skipped; the decoder recurses, served text must not.
bool depthWithin(std::string_view s, int limit) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

void replaceAliases(Json& node) {
  if (node.is_array()) {
    for (auto& v : node) replaceAliases(v);
    return;
  }
  if (!node.is_object()) return;
  for (const auto& [alias, canonical] : awgAliases()) {
    auto it = node.find(alias);
    if (it == node.end()) continue;
    // The canonical spelling wins when both are given.
    if (!node.contains(canonical)) node[canonical] = std::move(*it);
    node.erase(alias);
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it.key() != "uapi") replaceAliases(it.value());
  }
}

util::Result<void> coerceScalars(Json& obj) {
  static const char* const kIntKeys[] = {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "mtu"};
  for (const char* key : kIntKeys) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    if (it->is_string()) {
      std::string_view text = awgTrim(it->get_ref<const std::string&>());
      if (text.empty()) {
        obj.erase(key);
        continue;
      }
      auto v = awgParseDecimal(text);
      if (!v) {
        return util::fail("awg " + std::string(key) + "=" +
                          awgQuote(it->get_ref<const std::string&>()) + " is not an integer");
      }
      *it = *v;
    } else if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        *it = std::numeric_limits<std::int64_t>::max();
      }
    } else if (it->is_number_float()) {
      double d = it->get<double>();
      if (d >= 9223372036854775808.0) {
        *it = std::numeric_limits<std::int64_t>::max();
      } else if (d < -9223372036854775808.0) {
        *it = std::numeric_limits<std::int64_t>::min();
      } else if (std::isfinite(d) && std::floor(d) == d) {
        *it = static_cast<std::int64_t>(d);
      }
    }
  }
  for (const char* key : {"randomTrailers", "disableCookies"}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) continue;
    std::string text = awgLower(awgTrim(it->get_ref<const std::string&>()));
    if (text.empty()) {
      obj.erase(key);
    } else if (text == "true" || text == "1") {
      *it = true;
    } else if (text == "false" || text == "0") {
      *it = false;
    } else {
      return util::fail("awg " + std::string(key) + "=" +
                        awgQuote(it->get_ref<const std::string&>()) +
                        " is not a boolean (true/false)");
    }
  }
  return {};
}

const char* jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::number_float:
      return "a fractional number";
    default:
      return "a number";
  }
}

util::Error typeError(std::string_view key, const Json& v, std::string_view want) {
  return util::Error("cannot read " + std::string(jsonKind(v)) + " into \"" + std::string(key) +
                     "\" (" + std::string(want) + ")");
}

// Flexible text: a string is its content, any other value its literal JSON text.
void flexString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  out = it->is_string() ? it->get<std::string>() : awgDump(*it);
}

util::Result<void> text(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return util::fail(typeError(key, *it, "text"));
  out = it->get<std::string>();
  return {};
}

util::Result<void> integer(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return util::fail(typeError(key, *it, "integer"));
  out = it->get<std::int64_t>();
  return {};
}

util::Result<void> boolean(const Json& obj, const char* key, std::optional<bool>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return util::fail(typeError(key, *it, "boolean"));
  out = it->get<bool>();
  return {};
}

// A list of texts; a single text is read as a comma-separated list, as wg-quick writes them.
util::Result<void> textList(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) {
    std::string_view s = it->get_ref<const std::string&>();
    while (!s.empty()) {
      std::size_t comma = s.find(',');
      std::string_view part = awgTrim(s.substr(0, comma));
      if (!part.empty()) out.emplace_back(part);
      if (comma == std::string_view::npos) break;
      s.remove_prefix(comma + 1);
    }
    return {};
  }
  if (!it->is_array()) return util::fail(typeError(key, *it, "list of texts"));
  for (const auto& v : *it) {
    if (!v.is_string()) return util::fail(typeError(key, v, "list of texts"));
    out.push_back(v.get<std::string>());
  }
  return {};
}

util::Result<void> uapiMap(const Json& obj, std::map<std::string, Json>& out) {
  auto it = obj.find("uapi");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return util::fail(typeError("uapi", *it, "map"));
  for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = e.value();
  return {};
}

util::Result<awgPeer> decodePeer(const Json& p, std::size_t index) {
  if (!p.is_object()) return util::fail(typeError("peers", p, "list of maps"));
  awgPeer peer;
  util::Result<void> r;
  if (!(r = text(p, "publicKey", peer.PublicKey)) ||
      !(r = text(p, "presharedKey", peer.PresharedKey)) ||
      !(r = text(p, "endpoint", peer.Endpoint)) ||
      !(r = textList(p, "allowedIps", peer.AllowedIPs)) || !(r = uapiMap(p, peer.UAPI))) {
    return util::fail(util::Error::wrap("peers[" + std::to_string(index) + "]", r.error()));
  }
  flexString(p, "persistentKeepalive", peer.PersistentKeepalive);
  return peer;
}

util::Result<awgConfig> decode(const Json& o) {
  awgConfig c;
  util::Result<void> r;
  if (!(r = text(o, "privateKey", c.PrivateKey)) || !(r = textList(o, "address", c.Address)) ||
      !(r = textList(o, "dns", c.DNS)) || !(r = integer(o, "jc", c.Jc)) ||
      !(r = integer(o, "jmin", c.Jmin)) || !(r = integer(o, "jmax", c.Jmax)) ||
      !(r = integer(o, "s1", c.S1)) || !(r = integer(o, "s2", c.S2)) ||
      !(r = integer(o, "s3", c.S3)) || !(r = integer(o, "s4", c.S4)) ||
      !(r = text(o, "headerProtectionKey", c.HeaderProtectionKey)) ||
      !(r = boolean(o, "randomTrailers", c.RandomTrailers)) ||
      !(r = boolean(o, "disableCookies", c.DisableCookies)) || !(r = uapiMap(o, c.UAPI))) {
    return util::fail(r.error());
  }
  std::optional<std::int64_t> mtu;
  if (!(r = integer(o, "mtu", mtu))) return util::fail(r.error());
  c.MTU = mtu.value_or(0);
  const auto flex = awgFlexFields(c);
  for (const auto& [key, out] : flex) flexString(o, key, *out);
  if (auto it = o.find("peers"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return util::fail(typeError("peers", *it, "list of maps"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto peer = decodePeer((*it)[i], i);
      if (!peer) return util::fail(peer.error());
      c.Peers.push_back(std::move(*peer));
    }
  }
  return c;
}

const configyaml::ConfigNode* configText(const configyaml::ConfigNode& transport) {
  const auto* n = transport.find("config");
  if (!n || !n->asText() || awgTrim(*n->asText()).empty()) return nullptr;
  return n;
}

}  // namespace

util::Result<std::string> awgConfigToJSON(const configyaml::ConfigNode& transport) {
  if (const auto* n = configText(transport)) {
    const std::string& text = *n->asText();
    if (text.size() > kMaxConfigBytes) {
      return util::fail("awg config of " + std::to_string(text.size()) +
                        " bytes exceeds the limit of " + std::to_string(kMaxConfigBytes));
    }
    std::string_view trimmed = awgTrim(text);
    if (trimmed.front() == '{') return std::string(trimmed);
    if (awgLooksLikeConfText(trimmed)) {
      auto json = awgConfTextToJSON(trimmed);
      if (!json) return util::fail(util::Error::wrap("parse awg .conf text", json.error()));
      return awgDump(*json);
    }
    auto doc = configyaml::ParseConfigYAML(trimmed);
    if (!doc) return util::fail(util::Error::wrap("parse awg YAML string", doc.error()));
    return configyaml::toJson(*doc);
  }
  configyaml::ConfigNode::Map picked;
  if (const auto* m = transport.asMap()) {
    for (const auto& [k, v] : *m) {
      if (contains(awgTopLevelKeys(), k)) picked.emplace_back(k, v);
    }
  }
  return configyaml::toJson(configyaml::ConfigNode::map(std::move(picked)));
}

util::Result<awgConfig> parseAWGConfigJSON(std::string_view json) {
  Json doc;
  if (!depthWithin(json, kMaxDepth)) {
    return util::fail("awg config is not a JSON object: nested deeper than " +
                      std::to_string(kMaxDepth) + " levels");
  }
  try {
    doc = Json::parse(json);
  } catch (const Json::parse_error& e) {
    // The library's own text quotes the input near the fault, and the input holds keys.
    return util::fail("awg config is not a JSON object: syntax error at byte " +
                      std::to_string(e.byte));
  } catch (const Json::exception&) {
    return util::fail("awg config is not a JSON object: a number is out of range");
  }
  if (!doc.is_object()) {
    return util::fail("awg config is not a JSON object: found " + std::string(jsonKind(doc)));
  }
  replaceAliases(doc);
  if (auto r = coerceScalars(doc); !r) return util::fail(r.error());
  auto cfg = decode(doc);
  if (!cfg) return util::fail(util::Error::wrap("invalid awg config", cfg.error()));
  if (auto r = validate(*cfg); !r) return util::fail(r.error());
  return cfg;
}

util::Result<awgConfig> parseAWGConfig(const configyaml::ConfigNode& transport) {
  auto json = awgConfigToJSON(transport);
  if (!json) return util::fail(json.error());
  return parseAWGConfigJSON(*json);
}

std::vector<std::string> awgUnknownKeys(const configyaml::ConfigNode& transport) {
  std::vector<std::string> out;
  auto isAlias = [](std::string_view k) {
    const auto& a = awgAliases();
    return std::any_of(a.begin(), a.end(), [&](const auto& p) { return p.first == k; });
  };
  auto isTransportKey = [](std::string_view k) {
    if (!k.empty() && k.front() == '$') return true;
    if (awgLower(k) == "exitip") return true;
    return contains(awgTransportKeys(), k);
  };
  Json doc;
  if (configText(transport)) {
    auto json = awgConfigToJSON(transport);
    if (!json || !depthWithin(*json, kMaxDepth)) return out;
    doc = Json::parse(*json, nullptr, false);
    if (!doc.is_object()) return out;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (!contains(awgTopLevelKeys(), it.key()) && !isAlias(it.key())) out.push_back(it.key());
    }
  } else if (const auto* m = transport.asMap()) {
    for (const auto& [k, v] : *m) {
      if (!contains(awgTopLevelKeys(), k) && !isAlias(k) && !isTransportKey(k)) out.push_back(k);
    }
    if (const auto* peers = transport.find("peers")) {
      doc["peers"] = Json::parse(configyaml::toJson(*peers), nullptr, false);
    }
  }
  if (auto it = doc.find("peers"); it != doc.end() && it->is_array()) {
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& p = (*it)[i];
      if (!p.is_object()) continue;
      for (auto e = p.begin(); e != p.end(); ++e) {
        if (!contains(awgPeerKeys(), e.key()) && !isAlias(e.key())) {
          out.push_back("peers[" + std::to_string(i) + "]." + e.key());
        }
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

util::Result<AWGFirstHop> AWGFirstHopForParse(const configyaml::ConfigNode& transport) {
  const auto* type = transport.find("$type");
  if (!type || !type->asText() || *type->asText() != "awg") return AWGFirstHop{};
  auto cfg = parseAWGConfig(transport.without("$type"));
  if (!cfg) return util::fail(awgMaskedError(cfg.error()));
  return AWGFirstHop{std::string(awgTrim(cfg->Peers[0].Endpoint)), true};
}

}  // namespace config::awg
