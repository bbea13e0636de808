#include "core/config/xray/keys.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace config::xray {

namespace {

struct FoldPair {
  char32_t from, to;
};
// Generated at build time from CaseFolding.txt (cmake/CaseFold.cmake).
constexpr FoldPair kFold[] = {
#include "casefold_table.inc"
};

char32_t foldRune(char32_t r) {
  auto it = std::lower_bound(std::begin(kFold), std::end(kFold), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFold) && it->from == r) return it->to;
  return r;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

const std::unordered_map<std::string, std::string>& canonicalByFold() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string, std::string>();
    for (const auto& name : xrayCanonicalKeys()) m->emplace(xrayJSONFoldKey(name), name);
    return m;
  }();
  return *map;
}

}  // namespace

std::string xrayJSONFoldKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(foldRune(c));
      ++i;
      continue;
    }
    std::size_t n = 0;
    char32_t r = 0, min = 0;
    if (c >= 0xC2 && c <= 0xDF)
      n = 2, r = c & 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 3, r = c & 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 4, r = c & 0x07, min = 0x10000;
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      unsigned char b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      r = (r << 6) | (b & 0x3F);
    }
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      appendRune(out, 0xFFFD);
      ++i;
      continue;
    }
    appendRune(out, foldRune(r));
    i += n;
  }
  return out;
}

std::vector<std::string> xrayGuardKeys(const Json& obj, std::string_view name) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  std::string fold = xrayJSONFoldKey(name);
  if (obj.contains(name)) out.emplace_back(name);
  for (const auto& [k, v] : obj.items()) {
    if (k != name && xrayJSONFoldKey(k) == fold) out.push_back(k);
  }
  return out;
}

const Json* spellingValue(const Json& obj, std::string_view name) {
  auto keys = xrayGuardKeys(obj, name);
  if (keys.empty()) return nullptr;
  return &obj.at(keys.front());
}

const std::string* spellingString(const Json& obj, std::string_view name) {
  for (const auto& k : xrayGuardKeys(obj, name)) {
    const Json& v = obj.at(k);
    if (v.is_string()) return &v.get_ref<const std::string&>();
  }
  return nullptr;
}

int eraseSpellings(Json& obj, std::string_view name) {
  auto keys = xrayGuardKeys(obj, name);
  for (const auto& k : keys) obj.erase(k);
  return static_cast<int>(keys.size());
}

std::optional<Json> takeSpellings(Json& obj, std::string_view name) {
  auto keys = xrayGuardKeys(obj, name);
  if (keys.empty()) return std::nullopt;
  Json first = std::move(obj.at(keys.front()));
  for (const auto& k : keys) obj.erase(k);
  return first;
}

const std::vector<std::string>& xrayCanonicalKeys() {
  static const std::vector<std::string> kNames = {"log",
                                                  "dns",
                                                  "routing",
                                                  "policy",
                                                  "outbounds",
                                                  "observatory",
                                                  "burstObservatory",
                                                  "tag",
                                                  "protocol",
                                                  "settings",
                                                  "streamSettings",
                                                  "proxySettings",
                                                  "mux",
                                                  "vnext",
                                                  "servers",
                                                  "address",
                                                  "port",
                                                  "users",
                                                  "flow",
                                                  "level",
                                                  "userLevel",
                                                  "enabled",
                                                  "concurrency",
                                                  "xudpConcurrency",
                                                  "network",
                                                  "security",
                                                  "sockopt",
                                                  "mark",
                                                  "interface",
                                                  "dialerProxy",
                                                  "tlsSettings",
                                                  "realitySettings",
                                                  "wsSettings",
                                                  "httpupgradeSettings",
                                                  "xhttpSettings",
                                                  "splithttpSettings",
                                                  "grpcSettings",
                                                  "serverName",
                                                  "host",
                                                  "authority",
                                                  "alpn",
                                                  "fingerprint",
                                                  "headers",
                                                  "hysteriaSettings",
                                                  "finalmask",
                                                  "quicParams",
                                                  "downloadSettings",
                                                  "extra",
                                                  "echSockopt",
                                                  "echConfigList",
                                                  "rules",
                                                  "balancers",
                                                  "selector",
                                                  "strategy",
                                                  "type",
                                                  "outboundTag",
                                                  "balancerTag",
                                                  "ruleTag",
                                                  "domain",
                                                  "domains",
                                                  "ip",
                                                  "source",
                                                  "sourceIP",
                                                  "sourcePort",
                                                  "inboundTag",
                                                  "user",
                                                  "attrs",
                                                  "levels",
                                                  "handshake",
                                                  "connIdle",
                                                  "uplinkOnly",
                                                  "downlinkOnly",
                                                  "bufferSize",
                                                  "access",
                                                  "error",
                                                  "loglevel",
                                                  "dnsLog",
                                                  "hosts",
                                                  "pingConfig",
                                                  "connectivity",
                                                  "destination",
                                                  "interval",
                                                  "timeout",
                                                  "sampling",
                                                  "probeURL",
                                                  "probeInterval"};
  return kNames;
}

void xrayCanonicalizeKeys(Json& node, std::vector<std::string>& renames) {
  if (node.is_array()) {
    for (auto& item : node) xrayCanonicalizeKeys(item, renames);
    return;
  }
  if (!node.is_object()) return;
  const auto& byFold = canonicalByFold();
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.items()) keys.push_back(k);
  // Byte order: with several spellings and no exact one, the first in byte order is moved and
  // later ones lose to it.
  for (const auto& k : keys) {
    auto it = byFold.find(xrayJSONFoldKey(k));
    if (it == byFold.end() || it->second == k) continue;
    const std::string& canonical = it->second;
    if (!node.contains(canonical)) node[canonical] = std::move(node[k]);
    node.erase(k);
    renames.push_back(k + "->" + canonical);
  }
  for (auto& [k, v] : node.items()) {
    if (k == "hosts" || k == "headers" || k == "attrs") continue;
    xrayCanonicalizeKeys(v, renames);
  }
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return lowerASCII(a) == lowerASCII(b);
}

std::optional<std::vector<std::string>> readStringList(const Json& v) {
  std::vector<std::string> out;
  if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= s.size()) {
      auto comma = s.find(',', start);
      if (comma == std::string_view::npos) comma = s.size();
      auto part = trimSpace(s.substr(start, comma - start));
      if (!part.empty()) out.emplace_back(part);
      start = comma + 1;
    }
    return out;
  }
  if (v.is_array()) {
    for (const auto& item : v) {
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

std::string guardLabel(const Json& outbound, std::size_t index) {
  if (outbound.is_object()) {
    auto it = outbound.find("tag");
    if (it != outbound.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "#" + std::to_string(index) + " (untagged)";
}

std::string labelList(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size() && i < 6; ++i) {
    if (i) out += ", ";
    out += xraySafeText(labels[i]);
  }
  if (labels.size() > 6) out += ", \u2026 (" + std::to_string(labels.size()) + " in all)";
  return out;
}

std::optional<double> wholeNumberIn(const Json& v, double lo, double hi) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::floor(d) != d || d < lo || d > hi) return std::nullopt;
  return d;
}

Json& objectAt(Json& obj, const std::string& key) {
  Json& v = obj[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

}  // namespace config::xray
