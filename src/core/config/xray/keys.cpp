#include "core/config/xray/keys.h"

#include "core/config/xray/json.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

namespace config::xray {

namespace {

// The table must be sorted by `from`, because foldRune finds its entry by binary search.
struct FoldPair {
  char32_t from, to;
};
// Generated at build time from CaseFolding.txt (cmake/CaseFold.cmake).
constexpr FoldPair kFold[] = {
#include "casefold_table.inc"
};

// The search stops at the first entry not below r, which may belong to a larger rune or be the
// end, so both are checked; a rune without an entry folds to itself.
char32_t foldRune(char32_t r) {
  auto it = std::lower_bound(std::begin(kFold), std::end(kFold), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFold) && it->from == r) return it->to;
  return r;
}

// Built on the first call and never freed, so references into it stay valid while other statics
// are destroyed at exit. emplace keeps the earlier name if two listed names fold alike.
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
  // Just a first guess: an invalid byte becomes U+FFFD, three bytes in UTF-8, so the result can
  // outgrow the input.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = xrayDecodeRune(s, i);
    xrayAppendRune(out, foldRune(r));
    i += n;
  }
  return out;
}

// Returns copies of the keys, so callers can erase from `obj` while going through the list. For
// {"TAG":1,"Tag":2,"tag":3} and "tag" the result is tag, TAG, Tag.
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

// The pointer leads into `obj` and must not be used once that key is erased. A key holding JSON
// null still gives a valid pointer; nullptr means that no spelling exists.
const Json* spellingValue(const Json& obj, std::string_view name) {
  auto keys = xrayGuardKeys(obj, name);
  if (keys.empty()) return nullptr;
  return &obj.at(keys.front());
}

// Passes over spellings of other types: for {"TAG":"a","tag":5} and "tag", spellingValue gives 5
// but this gives "a".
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
  // Moved out before the loop erases its key; the values of the other spellings are lost.
  Json first = std::move(obj.at(keys.front()));
  for (const auto& k : keys) obj.erase(k);
  return first;
}

// A name added here is normalized wherever xrayCanonicalizeKeys goes, whatever the parent key.
// "hosts", "headers" and "attrs" must stay listed, because that walk recognizes them by exact name
// after renaming.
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
  // Keys are copied first because the renaming loop inserts into and erases from `node`, which
  // would upset a live iteration.
  std::vector<std::string> keys;
  for (const auto& [k, v] : node.items()) keys.push_back(k);
  // Byte order: with several spellings and no exact one, the first in byte order is moved and
  // later ones lose to it.
  for (const auto& k : keys) {
    auto it = byFold.find(xrayJSONFoldKey(k));
    if (it == byFold.end() || it->second == k) continue;
    const std::string& canonical = it->second;
    // For {"TAG":1,"Tag":2} the 1 moves to "tag", then "Tag" finds the name taken and its 2 is
    // dropped. Both renames are still recorded, so an entry in `renames` does not prove that the
    // value survived.
    if (!node.contains(canonical)) node[canonical] = std::move(node[k]);
    node.erase(k);
    renames.push_back(k + "->" + canonical);
  }
  for (auto& [k, v] : node.items()) {
    // Exact comparison is enough here, since the loop above has already turned "Hosts" into
    // "hosts".
    if (k == "hosts" || k == "headers" || k == "attrs") continue;
    xrayCanonicalizeKeys(v, renames);
  }
}

// Works on bytes without the locale; the bytes of multi-byte UTF-8 runes lie outside A-Z and pass
// unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view of the caller's text, which must outlive it.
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
    // With `<=`, the piece after the last comma gets its turn even when empty: "a, ,b," gives a
    // and b. An empty string gives an empty list, not nullopt.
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
      // One entry of another type rejects the whole list. Strings in an array are kept as they
      // are, untrimmed and even when empty, unlike the pieces of a comma-separated string.
      if (!item.is_string()) return std::nullopt;
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  return std::nullopt;
}

// Looks at the exact key "tag", so another spelling gets the index form, as does an empty or
// non-string tag.
std::string guardLabel(const Json& outbound, std::size_t index) {
  if (outbound.is_object()) {
    auto it = outbound.find("tag");
    if (it != outbound.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return "#" + std::to_string(index) + " (untagged)";
}

// Each label is escaped before joining. Eight labels show six and then the total of 8; exactly six
// get no suffix.
std::string labelList(const std::vector<std::string>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size() && i < 6; ++i) {
    if (i) out += ", ";
    out += xraySafeText(labels[i]);
  }
  if (labels.size() > 6) out += ", \u2026 (" + std::to_string(labels.size()) + " in all)";
  return out;
}

// Infinity equals its own floor, so without the finite test it would pass when a bound is
// infinite. Within [1, 10], 10.0 passes and 2.5 does not; a number held in a string is refused.
std::optional<double> wholeNumberIn(const Json& v, double lo, double hi) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::floor(d) != d || d < lo || d > hi) return std::nullopt;
  return d;
}

// operator[] adds a null under a missing key, which is then replaced like any other non-object.
// `obj` must itself be an object or null, as nlohmann throws for other types.
Json& objectAt(Json& obj, const std::string& key) {
  Json& v = obj[key];
  if (!v.is_object()) v = Json::object();
  return v;
}

}  // namespace config::xray
