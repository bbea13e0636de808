#include "core/config/legsel/legmem.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "util/fnv.h"
#include "util/log.h"
#include "util/nofollow_file.h"

namespace config::legsel {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;
constexpr std::int64_t kFutureSlackMs = 120'000;
constexpr std::int64_t kMaxTtfbMs = 60'000;
constexpr int kMaxDeaths = 16;
constexpr std::int64_t kRepeatGoodMs = 10 * kMinuteMs;
constexpr std::size_t kHandoffMaxText = 128;
constexpr std::int64_t kHandoffFutureMs = 2'000;
constexpr std::int64_t kHandoffMaxAgeMs = 60'000;
constexpr Duration kHeadDelayDefault = 800ms;
constexpr Duration kHeadDelayMin = 400ms;
constexpr Duration kHeadDelayMax = 1500ms;

constexpr const char* kCauses[] = {"hello", "rst", "freeze", "udp", "probe", "build", "memory"};

bool plainByte(unsigned char c) {
  // No control character, blank, quote, ampersand, angle bracket, backslash, DEL or non-ASCII.
  return c > 0x20 && c < 0x7f && c != '"' && c != '&' && c != '<' && c != '>' && c != '\\';
}

bool plainText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return plainByte(c); });
}

bool hexText(std::string_view s, std::size_t len, bool lowerOnly) {
  if (s.size() != len) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lowerOnly && c >= 'A' && c <= 'F');
  });
}

std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// Only what legMemLegKey can give: a hand-edited or foreign key never becomes a leg.
bool validLegKey(std::string_view k) {
  if (k.empty() || k.size() > kLegMemMaxKey) return false;
  if (k.front() == '#') return hexText(k.substr(1), 16, true);
  return plainText(k);
}

bool privateKey(std::string_view k) {
  return !k.empty() && k.front() == 'p';
}

std::int64_t successWindowMs(bool priv) {
  return priv ? kDayMs : 7 * kDayMs;
}

std::int64_t coolingMs(int n, bool priv) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(legMemCooling(n, priv)).count();
}

bool coolingAt(const legMemEntry& e, std::int64_t now, bool priv) {
  return e.d != 0 && now - e.d < coolingMs(e.n, priv);
}

bool staleAt(const legMemEntry& e, std::int64_t now, bool priv) {
  std::int64_t w = successWindowMs(priv);
  if (e.g != 0 && now - e.g < w) return false;
  if (e.d == 0) return true;
  return now - e.d >= std::max(w, coolingMs(e.n, priv));
}

// --- decoding: a field of the wrong type spoils the whole file, as a strict decoder would --------

struct Bad {};

std::int64_t readInt(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) throw Bad{};
    return static_cast<std::int64_t>(u);
  }
  throw Bad{};
}

std::string readString(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw Bad{};
  return it->get<std::string>();
}

const nlohmann::json* readList(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  if (!it->is_array()) throw Bad{};
  return &*it;
}

const nlohmann::json& readObject(const nlohmann::json& v) {
  if (!v.is_object()) throw Bad{};
  return v;
}

legMemEntry& frontEntry(legMemNet& net, const std::string& key) {
  auto it = std::find_if(net.l.begin(), net.l.end(), [&](auto& e) { return e.i == key; });
  if (it == net.l.end()) {
    legMemEntry e;
    e.i = key;
    net.l.insert(net.l.begin(), std::move(e));
  } else {
    std::rotate(net.l.begin(), it, it + 1);
  }
  return net.l.front();
}

legMemNet& frontNet(legMemState& s, const std::string& key) {
  auto it = std::find_if(s.nets.begin(), s.nets.end(), [&](auto& n) { return n.k == key; });
  if (it == s.nets.end()) {
    s.nets.insert(s.nets.begin(), legMemNet{.k = key, .l = {}});
  } else {
    std::rotate(s.nets.begin(), it, it + 1);
  }
  return s.nets.front();
}

std::int64_t durationMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string legMemLegKey(std::string_view id) {
  if (id.size() <= kLegMemMaxKey && !id.empty() && id.front() != '#' && plainText(id)) {
    return std::string(id);
  }
  return "#" + hex16(util::fnv1a64(id));
}

bool legMemValidNetKey(std::string_view key) {
  return !key.empty() && key.size() <= kLegMemMaxKey && plainText(key);
}

bool legMemKnownCause(std::string_view cause) {
  return std::find(std::begin(kCauses), std::end(kCauses), cause) != std::end(kCauses);
}

util::Duration legMemCooling(int n, bool privateNet) {
  if (privateNet || n <= 1) return 10min;
  if (n == 2) return 30min;
  if (n == 3) return 2h;
  return 6h;
}

std::optional<legMemState> legMemDecode(std::string_view bytes) {
  if (bytes.size() > kLegMemMaxBytes) return std::nullopt;
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  try {
    if (readInt(doc, "v") != 1) return std::nullopt;
    legMemState s;
    if (const auto* nets = readList(doc, "nets")) {
      for (const auto& nv : *nets) {
        const auto& no = readObject(nv);
        legMemNet net;
        net.k = readString(no, "k");
        if (const auto* legs = readList(no, "l")) {
          for (const auto& ev : *legs) {
            const auto& eo = readObject(ev);
            legMemEntry e;
            e.i = readString(eo, "i");
            e.g = readInt(eo, "g");
            e.t = readInt(eo, "t");
            e.d = readInt(eo, "d");
            e.c = readString(eo, "c");
            e.n = static_cast<int>(std::clamp<std::int64_t>(readInt(eo, "n"), 0, kMaxDeaths));
            net.l.push_back(std::move(e));
          }
        }
        s.nets.push_back(std::move(net));
      }
    }
    if (auto it = doc.find("h"); it != doc.end() && !it->is_null()) {
      const auto& ho = readObject(*it);
      legMemHandoff h;
      h.pool = readString(ho, "pool");
      h.tag = readString(ho, "tag");
      h.udp = readString(ho, "udp");
      h.k = readString(ho, "k");
      h.ts = readInt(ho, "ts");
      s.h = std::move(h);
    }
    return s;
  } catch (const Bad&) {
    return std::nullopt;
  }
}

void legMemClean(legMemState& s, std::int64_t now, bool writing) {
  std::vector<legMemNet> nets;
  std::set<std::string> seenNets;
  for (auto& net : s.nets) {
    if (nets.size() >= kLegMemMaxNets) break;
    if (!legMemValidNetKey(net.k) || !seenNets.insert(net.k).second) continue;
    bool priv = privateKey(net.k);
    std::vector<legMemEntry> legs;
    std::set<std::string> seenLegs;
    for (auto& e : net.l) {
      if (legs.size() >= kLegMemMaxLegs) break;
      if (!validLegKey(e.i) || !seenLegs.insert(e.i).second) continue;
      if (e.g < 0 || e.g > now + kFutureSlackMs) e.g = 0;
      if (e.d < 0 || e.d > now + kFutureSlackMs) e.d = 0;
      e.t = e.g == 0 ? 0 : std::clamp<std::int64_t>(e.t, 0, kMaxTtfbMs);
      e.n = std::clamp(e.n, 0, kMaxDeaths);
      if (e.d != 0 && e.n < 1) e.n = 1;
      if (e.d == 0 || !legMemKnownCause(e.c)) e.c.clear();
      if (e.g == 0 && e.d == 0) continue;
      if (writing && staleAt(e, now, priv)) continue;
      legs.push_back(std::move(e));
    }
    if (legs.empty()) continue;
    net.l = std::move(legs);
    nets.push_back(std::move(net));
  }
  s.nets = std::move(nets);

  if (s.h) {
    const auto& h = *s.h;
    bool ok = hexText(h.pool, 16, false) && !h.tag.empty() && h.tag.size() <= kHandoffMaxText &&
              h.udp.size() <= kHandoffMaxText && legMemValidNetKey(h.k);
    if (ok && writing) ok = h.ts <= now + kHandoffFutureMs && h.ts >= now - kHandoffMaxAgeMs;
    if (!ok) s.h.reset();
  }
}

namespace {

std::string encodeRaw(const legMemState& s) {
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  if (!s.nets.empty()) {
    auto nets = nlohmann::ordered_json::array();
    for (const auto& net : s.nets) {
      auto legs = nlohmann::ordered_json::array();
      for (const auto& e : net.l) {
        nlohmann::ordered_json eo;
        eo["i"] = e.i;
        if (e.g != 0) eo["g"] = e.g;
        if (e.t != 0) eo["t"] = e.t;
        if (e.d != 0) eo["d"] = e.d;
        if (!e.c.empty()) eo["c"] = e.c;
        if (e.n != 0) eo["n"] = e.n;
        legs.push_back(std::move(eo));
      }
      nlohmann::ordered_json no;
      no["k"] = net.k;
      no["l"] = std::move(legs);
      nets.push_back(std::move(no));
    }
    doc["nets"] = std::move(nets);
  }
  if (s.h) {
    nlohmann::ordered_json ho;
    ho["pool"] = s.h->pool;
    ho["tag"] = s.h->tag;
    if (!s.h->udp.empty()) ho["udp"] = s.h->udp;
    ho["k"] = s.h->k;
    ho["ts"] = s.h->ts;
    doc["h"] = std::move(ho);
  }
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string legMemEncode(legMemState& s, std::int64_t now) {
  legMemClean(s, now, true);
  std::string out = encodeRaw(s);
  while (out.size() > kLegMemMaxBytes) {
    if (!s.nets.empty()) {
      auto& last = s.nets.back();
      last.l.pop_back();
      if (last.l.empty()) s.nets.pop_back();
    } else if (s.h) {
      s.h.reset();
    } else {
      break;  // {"v":1} always fits
    }
    out = encodeRaw(s);
  }
  return out;
}

// --- the store -----------------------------------------------------------------------------------

legMemStore::legMemStore(Key, std::string path, const util::Clock& clock)
    : path_(std::move(path)), clock_(clock) {}

std::int64_t legMemStore::nowMs() const {
  return clock_.wallNowNs() / 1'000'000;
}

void legMemStore::loadLocked() {
  std::int64_t now = nowMs();
  if (!writeFailed_) {
    auto bytes = util::readStateFileNoFollowOwnerOnly(path_, kLegMemMaxBytes);
    if (bytes) {
      if (auto decoded = legMemDecode(*bytes)) {
        mem_ = std::move(*decoded);
        legMemClean(mem_, now, false);
        return;
      }
    }
  }
  legMemClean(mem_, now, false);
}

void legMemStore::saveLocked() {
  std::string bytes = legMemEncode(mem_, nowMs());
  auto r = util::writeStateFileNoFollow(path_, bytes, util::kPrivateStateFileMode);
  if (!r && !writeFailed_) {
    util::log::warn("leg memory: the file could not be written, keeping the memory in process",
                    {{"err", r.error().text()}});
  }
  writeFailed_ = !r;
}

legMemState legMemStore::snapshot() {
  std::lock_guard lock(mu_);
  loadLocked();
  return mem_;
}

legMemOrder legMemStore::order(const std::string& netKey,
                               const std::vector<config::xray::xrayLeg>& legs) {
  std::vector<const config::xray::xrayLeg*> plan;
  std::set<std::string> seen;
  for (const auto& leg : legs) {
    if (leg.broken || leg.id.empty() || !seen.insert(leg.id).second) continue;
    plan.push_back(&leg);
  }
  std::stable_sort(plan.begin(), plan.end(),
                   [](const auto* a, const auto* b) { return a->order < b->order; });
  legMemOrder out;
  out.headDelay = kHeadDelayDefault;
  if (plan.empty()) return out;

  std::lock_guard lock(mu_);
  loadLocked();
  std::int64_t now = nowMs();
  bool priv = privateKey(netKey);
  const legMemNet* net = nullptr;
  if (legMemValidNetKey(netKey)) {
    for (const auto& n : mem_.nets) {
      if (n.k == netKey) net = &n;
    }
  }

  struct Seen {
    const config::xray::xrayLeg* leg;
    const legMemEntry* e = nullptr;
    std::size_t rank = 0;  // position in the net's list: lower was noted more recently
    bool cooling = false;
  };
  std::vector<Seen> rows;
  const Seen* best = nullptr;
  for (const auto* leg : plan) {
    Seen row{leg};
    if (net) {
      std::string key = legMemLegKey(leg->id);
      for (std::size_t i = 0; i < net->l.size(); ++i) {
        if (net->l[i].i == key) {
          row.e = &net->l[i];
          row.rank = i;
          break;
        }
      }
    }
    if (row.e) row.cooling = coolingAt(*row.e, now, priv);
    rows.push_back(row);
  }
  for (const auto& row : rows) {
    if (!row.e || row.e->d != 0 || row.e->g == 0 || now - row.e->g >= successWindowMs(priv)) {
      continue;
    }
    if (!best || row.rank < best->rank) best = &row;
  }
  if (best) out.ids.push_back(best->leg->id);
  for (const auto& row : rows) {
    if (&row != best && !row.cooling) out.ids.push_back(row.leg->id);
  }
  for (const auto& row : rows) {
    if (!row.cooling) continue;
    out.ids.push_back(row.leg->id);
    out.cooled.push_back(legMemCooled{row.leg->id, row.e->c, row.e->d + coolingMs(row.e->n, priv)});
  }
  if (best) {
    Duration head = 2 * std::chrono::milliseconds(best->e->t) + 100ms;
    out.headDelay = std::clamp<Duration>(head, kHeadDelayMin, kHeadDelayMax);
  }
  return out;
}

void legMemStore::noteGood(const std::string& netKey, const std::string& id, Duration ttfb) {
  noteSuccess(netKey, id, ttfb, Kind::kGood);
}

void legMemStore::noteLight(const std::string& netKey, const std::string& id, Duration ttfb) {
  noteSuccess(netKey, id, ttfb, Kind::kLight);
}

void legMemStore::noteBulk(const std::string& netKey, const std::string& id, Duration ttfb) {
  noteSuccess(netKey, id, ttfb, Kind::kBulk);
}

void legMemStore::noteSuccess(const std::string& netKey, const std::string& id, Duration ttfb,
                              Kind kind) {
  if (!legMemValidNetKey(netKey) || id.empty()) return;
  std::string key = legMemLegKey(id);
  std::lock_guard lock(mu_);
  loadLocked();
  std::int64_t now = nowMs();
  bool priv = privateKey(netKey);

  const legMemEntry* before = nullptr;
  for (const auto& n : mem_.nets) {
    if (n.k != netKey) continue;
    for (const auto& e : n.l) {
      if (e.i == key) before = &e;
    }
  }
  bool cooling = before && coolingAt(*before, now, priv);
  // A bulk pass only matters for a leg that still cools; otherwise the light or good note says it.
  if (kind == Kind::kBulk && !cooling) return;
  // A leg that keeps answering is written at most every few minutes.
  if (!cooling && before && before->d == 0 && before->g != 0 && now - before->g < kRepeatGoodMs) {
    return;
  }

  legMemEntry& e = frontEntry(frontNet(mem_, netKey), key);
  if (cooling && kind == Kind::kLight) {
    e.g = now;  // a light answer alone does not end the cooling
  } else {
    e.g = now;
    e.d = 0;
    e.c.clear();
    if (ttfb > Duration::zero()) e.t = std::max<std::int64_t>(1, durationMs(ttfb));
  }
  saveLocked();
}

void legMemStore::noteDead(const std::string& netKey, const std::string& id,
                           const std::string& cause) {
  if (!legMemValidNetKey(netKey) || id.empty()) return;
  std::string key = legMemLegKey(id);
  std::lock_guard lock(mu_);
  loadLocked();
  std::int64_t now = nowMs();
  legMemEntry& e = frontEntry(frontNet(mem_, netKey), key);
  // A leg that worked for a while since its last death starts a new count.
  if (e.n > 0 && e.g != 0 && (e.d == 0 || e.g > e.d) && now - e.g >= kRepeatGoodMs) e.n = 0;
  e.n = std::min(e.n + 1, kMaxDeaths);
  e.d = now;
  e.c = legMemKnownCause(cause) ? cause : std::string();
  saveLocked();
}

std::shared_ptr<legMemStore> legMemStoreAt(const std::string& stateDir, const util::Clock& clock) {
  // Never destroyed: a selector's last effect may run while the process exits.
  static std::mutex* mu = new std::mutex();
  static auto* stores = new std::map<std::string, std::weak_ptr<legMemStore>>();
  std::string path =
      (std::filesystem::path(stateDir) / std::string(kLegMemFileName)).lexically_normal().string();
  std::lock_guard lock(*mu);
  for (auto it = stores->begin(); it != stores->end();) {
    it = it->second.expired() ? stores->erase(it) : std::next(it);
  }
  if (auto it = stores->find(path); it != stores->end()) {
    if (auto live = it->second.lock()) return live;
  }
  auto store = std::make_shared<legMemStore>(legMemStore::Key{}, path, clock);
  (*stores)[path] = store;
  return store;
}

}  // namespace config::legsel
