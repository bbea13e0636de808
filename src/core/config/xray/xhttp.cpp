// XHTTP repairs: values the engine refuses for the whole outbound, or that abort its process on
// the first dial, and the TLS fingerprint notes.
#include <algorithm>
#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

// Upper limit for both ends of a scMaxEachPostBytes range, and also the value written where a
// packet-up block sets none.
constexpr std::int32_t kPostCap = 65536;

Json* outboundsOf(Json& root) {
  auto o = root.find("outbounds");
  if (o == root.end() || !o->is_array()) return nullptr;
  return &*o;
}

bool isXHTTPNetwork(std::string_view n) {
  std::string l = lowerASCII(n);
  return l == "xhttp" || l == "splithttp";
}

bool nonNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && !it->is_null();
}

// Counts settings objects, not outbounds. One object can raise both lowered and capped, and a
// default that was filled in counts as capped too.
struct PostRepairs {
  int lowered = 0, negative = 0, capped = 0;
};

// scMaxEachPostBytes in one object.
void repairPostBytes(Json& obj, bool withDefault, PostRepairs& counts) {
  // All spellings of the key are removed first and at most one value is written back under the
  // exact name, so duplicates cannot survive with differing values. From here on, a return that
  // writes nothing leaves the setting absent.
  auto keys = xrayGuardKeys(obj, "scMaxEachPostBytes");
  std::optional<Json> value;
  if (!keys.empty()) value = obj[keys.front()];  // the exact spelling comes first when present
  for (const auto& k : keys) obj.erase(k);
  std::int32_t lo = 0, hi = 0;
  if (value) {
    auto range = xrayInt32Range(*value);
    // A value that cannot be read as a range goes back as it was: nothing can be said about its
    // bounds, so it is neither repaired nor counted.
    if (!range) {
      obj["scMaxEachPostBytes"] = std::move(*value);
      return;
    }
    std::tie(lo, hi) = *range;
  }
  bool changed = false;
  // A negative upper bound leaves no usable number to start from. The keys are already erased, so
  // returning here drops the setting, and no default is filled in even when withDefault is set.
  if (hi < 0) {
    ++counts.negative;
    return;
  }
  // The upper bound is the one usable number, so it becomes the lower bound as well: 0-1000 turns
  // into 1000. This has to come before the cap: 0-200000 first becomes 200000-200000 and then
  // 65536, and is counted under both headings.
  if (hi > 0 && lo < 1) {
    lo = hi;
    ++counts.lowered;
    changed = true;
  }
  if (hi > kPostCap) {
    lo = std::min(lo, kPostCap);
    hi = kPostCap;
    ++counts.capped;
    changed = true;
  }
  // Reached when no value was given or the upper bound is 0. Where packet-up will run, the cap is
  // written explicitly so that the engine's larger default does not apply; elsewhere a given value
  // is restored and an absent one stays absent.
  if (hi == 0) {
    if (withDefault) {
      obj["scMaxEachPostBytes"] = static_cast<double>(kPostCap);
      ++counts.capped;
    } else if (value) {
      obj["scMaxEachPostBytes"] = std::move(*value);
    }
    return;
  }
  // An upper bound above 0 can only have come from a given value, so value is set here. Moving it
  // back keeps the form it was written in, number or string.
  if (!changed) {
    obj["scMaxEachPostBytes"] = std::move(*value);
    return;
  }
  // Equal bounds are written as a plain number, differing ones as text: 100-200000 becomes
  // "100-65536".
  if (lo == hi) {
    obj["scMaxEachPostBytes"] = static_cast<double>(lo);
  } else {
    obj["scMaxEachPostBytes"] = std::to_string(lo) + "-" + std::to_string(hi);
  }
}

std::string tagOrUntagged(const Json& ob) {
  auto t = ob.find("tag");
  if (t != ob.end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
    return t->get<std::string>();
  }
  return "(untagged)";
}

}  // namespace

// Works on each outbound in a fixed order: add a missing settings block, repair the POST sizes,
// then limit mux. The order matters, because a block added in the first step is seen by the
// second: with no mode and no reality it counts as packet-up and gets scMaxEachPostBytes 65536 at
// once. The root is changed in place, and the notes sum up all outbounds, one note per kind of
// change.
Notes xrayGuardXHTTP(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  int added = 0;
  PostRepairs counts;
  std::vector<std::string> muxTags;
  for (auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    auto ssIt = ob.find("streamSettings");
    if (ssIt == ob.end() || !ssIt->is_object()) continue;
    Json& ss = *ssIt;
    auto net = ss.find("network");
    bool xhttp = net != ss.end() && net->is_string() && isXHTTPNetwork(net->get<std::string>());
    // A block that is present but null counts as missing and is replaced. One non-null block under
    // either name is enough to leave the outbound alone.
    if (xhttp && !nonNull(ss, "xhttpSettings") && !nonNull(ss, "splithttpSettings")) {
      ss["xhttpSettings"] = Json::object();
      ++added;
    }
    std::string security;
    if (auto s = ss.find("security"); s != ss.end() && s->is_string())
      security = s->get<std::string>();
    // Both block names are repaired whatever the network is, but the default is filled in only for
    // an XHTTP network, through withDefault below.
    for (const char* name : {"xhttpSettings", "splithttpSettings"}) {
      auto blockIt = ss.find(name);
      if (blockIt == ss.end() || !blockIt->is_object()) continue;
      Json& block = *blockIt;
      std::string mode;
      if (const std::string* m = spellingString(block, "mode")) mode = lowerASCII(*m);
      // An empty or auto mode is taken as packet-up unless the security is reality. The mode is
      // read from the block itself, not from extra.
      bool packetUp = mode == "packet-up" ||
                      ((mode.empty() || mode == "auto") && lowerASCII(security) != "reality");
      bool withDefault = packetUp && xhttp;
      auto extra = block.find("extra");
      // With an extra object present, the default goes into extra alone, while values already
      // given in the block are still repaired. The member is looked up again by name, since the
      // first repair has erased and perhaps added members of the block, after which the iterator
      // may no longer hold.
      if (extra != block.end() && extra->is_object()) {
        repairPostBytes(block, false, counts);
        repairPostBytes(block["extra"], withDefault, counts);
      } else {
        repairPostBytes(block, withDefault, counts);
      }
    }
    if (xhttp) {
      auto mux = ob.find("mux");
      if (mux != ob.end() && mux->is_object()) {
        auto en = mux->find("enabled");
        if (en != mux->end() && en->is_boolean() && en->get<bool>()) {
          auto c = mux->find("concurrency");
          // Only an absent, null or non-negative concurrency is overwritten. A negative one
          // already has the wanted effect, and a value of another type is left as it stands;
          // neither is mentioned in the notes.
          bool settable =
              c == mux->end() || c->is_null() || (c->is_number() && c->get<double>() >= 0);
          if (settable) {
            (*mux)["concurrency"] = -1.0;
            muxTags.push_back(tagOrUntagged(ob));
          }
        }
      }
    }
  }
  if (added) {
    notes.push_back("added an empty xhttpSettings block to " + std::to_string(added) +
                    " XHTTP outbound(s) that had none: Xray builds its transport defaults (xmux "
                    "maxConnections 3) only for a block that exists, without one every flow rides "
                    "a single connection that is never rotated and packet-up posts 1 MB bodies");
  }
  if (counts.lowered + counts.negative) {
    notes.push_back("repaired scMaxEachPostBytes on " +
                    std::to_string(counts.lowered + counts.negative) +
                    " XHTTP settings block(s): " + std::to_string(counts.lowered) +
                    " with a lower bound at or below 0 now start at their upper bound, " +
                    std::to_string(counts.negative) +
                    " negative value(s) dropped \u2014 packet-up aborts Xray's process on the "
                    "first XHTTP dial for a lower bound at or below 0");
  }
  if (counts.capped) {
    notes.push_back("capped scMaxEachPostBytes at 65536 on " + std::to_string(counts.capped) +
                    " XHTTP settings block(s): a packet-up stream buffers that much uplink (1 MB "
                    "by default = 8-15 MiB of heap per uploading stream)");
  }
  if (!muxTags.empty()) {
    std::string tags;
    // At most six tags are listed, while the count in the note covers all the outbounds changed.
    for (std::size_t i = 0; i < muxTags.size() && i < 6; ++i) {
      tags += (i ? ", " : "") + xraySafeText(muxTags[i]);
    }
    notes.push_back("mux on " + std::to_string(muxTags.size()) + " XHTTP outbound(s) (" + tags +
                    ") set to concurrency -1 (XUDP-only): the Xray server allows only UDP inside "
                    "Mux.Cool over XHTTP and closes the mux session on the first TCP stream; TCP "
                    "rides one XHTTP stream per flow (xmux), xudpConcurrency is kept");
  }
  return notes;
}

namespace {

// Labels of the legs on which each finding was made; xrayGuardXHTTPMore turns each non-empty list
// into one note.
struct MoreFindings {
  std::vector<std::string> keepAlive, h3, placement, method, download, http11;
};

// Reads the mode from the block and its extra objects together, under each spelling found. It
// returns false for a mode that is not a string or not one of the known names, compared with exact
// case; the caller then leaves the mode-dependent settings alone. Null values are skipped, and
// packetUp is set as soon as one spelling says packet-up.
bool readMode(const std::vector<const Json*>& holders, bool& packetUp, bool& streamOne) {
  packetUp = false;
  int spellings = 0, one = 0;
  for (const Json* h : holders) {
    for (const auto& k : xrayGuardKeys(*h, "mode")) {
      const Json& v = h->at(k);
      if (v.is_null()) continue;
      if (!v.is_string()) return false;
      const std::string& m = v.get_ref<const std::string&>();
      if (m != "" && m != "packet-up" && m != "stream-one" && m != "auto" && m != "stream-up") {
        return false;
      }
      ++spellings;
      if (m == "packet-up") packetUp = true;
      if (m == "stream-one") ++one;
    }
  }
  // Stream-one counts only if every spelling present agrees. With stream-one in the block and an
  // empty mode in extra there are 2 spellings and 1 match, so it stays false and downloadSettings
  // is kept.
  streamOne = spellings > 0 && one == spellings;
  return true;
}

// Repairs one leg in place and adds its label to the findings. The flags gather results over all
// blocks and spellings, so one call adds a label at most once per list. Legs on another network
// return at once, with their download legs unvisited. The TLS part needs security tls; the
// keep-alive and mode repairs run whatever the security is.
void checkLeg(Json& ss, const std::string& label, MoreFindings& f) {
  const std::string* net = spellingString(ss, "network");
  if (!net || !isXHTTPNetwork(*net)) return;
  const std::string* sec = spellingString(ss, "security");
  if (sec && lowerASCII(*sec) == "tls") {
    bool h3 = false, h11 = false;
    for (const auto& tk : xrayGuardKeys(ss, "tlsSettings")) {
      Json& tls = ss[tk];
      if (!tls.is_object()) continue;
      std::string fp;
      if (const std::string* p = spellingString(tls, "fingerprint")) fp = lowerASCII(*p);
      // With these fingerprints an http/1.1 entry is not reported, because the note about it rests
      // on a ClientHello that still offers h2.
      bool noALPN = fp == "unsafe" || fp == "hellogolang" || fp == "randomizednoalpn" ||
                    fp == "hellorandomizednoalpn";
      for (const auto& ak : xrayGuardKeys(tls, "alpn")) {
        auto list = readStringList(tls[ak]);
        // Only a list with a single entry is judged: ["h3"] is removed, while ["h3", "h2"] leaves
        // another protocol to choose and stays.
        if (!list || list->size() != 1) continue;
        if ((*list)[0] == "h3") {
          tls.erase(ak);
          h3 = true;
        } else if ((*list)[0] == "http/1.1" && !noALPN) {
          // Reported only; the alpn value is not changed.
          h11 = true;
        }
      }
    }
    if (h3) f.h3.push_back(label);
    if (h11) f.http11.push_back(label);
  }
  bool keepAlive = false, placement = false, method = false, download = false;
  std::vector<std::string> downloadKeys;
  for (const char* name : {"xhttpSettings", "splithttpSettings"}) {
    for (const auto& bk : xrayGuardKeys(ss, name)) {
      Json& block = ss[bk];
      if (!block.is_object()) continue;
      std::vector<Json*> holders{&block};
      for (const auto& ek : xrayGuardKeys(block, "extra")) {
        if (block[ek].is_object()) holders.push_back(&block[ek]);
      }
      for (Json* h : holders) {
        // Needs no knowledge of the mode, so it also runs for blocks whose mode readMode rejects.
        for (const auto& xk : xrayGuardKeys(*h, "xmux")) {
          Json& xmux = (*h)[xk];
          if (!xmux.is_object()) continue;
          for (const auto& pk : xrayGuardKeys(xmux, "hKeepAlivePeriod")) {
            if (xmux[pk].is_number() && xmux[pk].get<double>() < 0) {
              xmux.erase(pk);
              keepAlive = true;
            }
          }
        }
      }
      bool packetUp = false, streamOne = false;
      std::vector<const Json*> constHolders(holders.begin(), holders.end());
      // An empty or auto mode counts as outside packet-up here, unlike in xrayGuardXHTTP, which
      // treats it as packet-up when the security is not reality. So a GET uplink method under auto
      // is dropped, and it survives only where a spelling names packet-up.
      if (readMode(constHolders, packetUp, streamOne) && !packetUp) {
        for (Json* h : holders) {
          for (const auto& k : xrayGuardKeys(*h, "uplinkDataPlacement")) {
            const Json& v = (*h)[k];
            if (v.is_string() && (equalFoldASCII(v.get_ref<const std::string&>(), "header") ||
                                  equalFoldASCII(v.get_ref<const std::string&>(), "cookie"))) {
              h->erase(k);
              placement = true;
            }
          }
          for (const auto& k : xrayGuardKeys(*h, "uplinkHTTPMethod")) {
            const Json& v = (*h)[k];
            if (v.is_string() && equalFoldASCII(v.get_ref<const std::string&>(), "GET")) {
              h->erase(k);
              method = true;
            }
          }
          if (streamOne) {
            for (const auto& k : xrayGuardKeys(*h, "downloadSettings")) {
              if (!(*h)[k].is_null()) {
                h->erase(k);
                download = true;
              }
            }
          }
        }
      }
    }
  }
  if (keepAlive) f.keepAlive.push_back(label);
  if (placement) f.placement.push_back(label);
  if (method) f.method.push_back(label);
  if (download) f.download.push_back(label);
  // Download legs left standing are legs of their own.
  for (const char* name : {"xhttpSettings", "splithttpSettings"}) {
    // Runs after the loop above, so a downloadSettings object dropped for stream-one is not
    // examined or reported as a leg. The rest go through the same checks, with the label extended
    // at each level, as in "a (download leg)".
    for (const auto& bk : xrayGuardKeys(ss, name)) {
      Json& block = ss[bk];
      if (!block.is_object()) continue;
      std::vector<Json*> holders{&block};
      for (const auto& ek : xrayGuardKeys(block, "extra")) {
        if (block[ek].is_object()) holders.push_back(&block[ek]);
      }
      for (Json* h : holders) {
        for (const auto& dk : xrayGuardKeys(*h, "downloadSettings")) {
          Json& ds = (*h)[dk];
          if (ds.is_object()) checkLeg(ds, label + " (download leg)", f);
        }
      }
    }
  }
}

}  // namespace

// A second pass with more findings. Unlike xrayGuardXHTTP, it looks up streamSettings and the
// members below it through xrayGuardKeys, so it also visits variant spellings of the names. Labels
// are gathered over all outbounds first, which gives at most one note per kind of finding.
Notes xrayGuardXHTTPMore(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  MoreFindings f;
  for (std::size_t i = 0; i < outbounds->size(); ++i) {
    Json& ob = (*outbounds)[i];
    if (!ob.is_object()) continue;
    std::string label = guardLabel(ob, i);
    for (const auto& sk : xrayGuardKeys(ob, "streamSettings")) {
      if (ob[sk].is_object()) checkLeg(ob[sk], label, f);
    }
  }
  // Builds the shared count and label part of the notes, such as "2 XHTTP leg(s) (...)".
  auto head = [](const std::vector<std::string>& v) {
    return std::to_string(v.size()) + " XHTTP leg(s) (" + labelList(v) + ")";
  };
  if (!f.keepAlive.empty()) {
    notes.push_back("dropped a negative xmux.hKeepAlivePeriod on " + head(f.keepAlive) +
                    ": it switches the HTTP/2 PING off, the only thing that finds a pooled "
                    "connection that died silently (measured: no recovery in 100 s); the "
                    "transport's default period applies");
  }
  if (!f.h3.empty()) {
    notes.push_back("removed alpn [\"h3\"] on " + head(f.h3) +
                    ": this client does not run XHTTP over HTTP/3 (its QUIC connections are never "
                    "closed and its ClientHello is not the uTLS parrot) \u2014 those legs run "
                    "HTTP/2 over TCP to the same address, which an h3-only server refuses with an "
                    "ordinary dial error");
  }
  if (!f.placement.empty()) {
    notes.push_back("dropped uplinkDataPlacement header / cookie on " + head(f.placement) +
                    ": outside packet-up Xray refuses the whole outbound for it; the uplink of "
                    "stream-one / stream-up is the request body");
  }
  if (!f.method.empty()) {
    notes.push_back("dropped uplinkHTTPMethod GET on " + head(f.method) +
                    ": outside packet-up Xray refuses the whole outbound for it; the stream uplink "
                    "is POSTed, Xray's default");
  }
  if (!f.download.empty()) {
    notes.push_back("dropped downloadSettings on " + head(f.download) +
                    " in mode stream-one: Xray refuses the whole outbound for it; stream-one "
                    "carries both directions in one request to the leg's own address");
  }
  if (!f.http11.empty()) {
    notes.push_back(head(f.http11) +
                    " ask for HTTP/1.1 with alpn [\"http/1.1\"]: the leg is left as served, but "
                    "the uTLS ClientHello still offers h2, so a server that speaks HTTP/2 selects "
                    "it and every flow of the leg hangs \u2014 serve no alpn, or only h2");
  }
  return notes;
}

// Only reports and leaves the configuration unchanged. Each TLS outbound with a matching
// fingerprint gets a note of its own, whatever its network; keys are looked up by exact name, and
// the values are compared without regard to case.
Notes xrayFingerprintNotes(Json& root) {
  Notes notes;
  Json* outbounds = outboundsOf(root);
  if (!outbounds) return notes;
  for (auto& ob : *outbounds) {
    if (!ob.is_object()) continue;
    auto ss = ob.find("streamSettings");
    if (ss == ob.end() || !ss->is_object()) continue;
    auto sec = ss->find("security");
    if (sec == ss->end() || !sec->is_string() || lowerASCII(sec->get<std::string>()) != "tls") {
      continue;
    }
    auto tls = ss->find("tlsSettings");
    if (tls == ss->end() || !tls->is_object()) continue;
    auto fp = tls->find("fingerprint");
    if (fp == tls->end() || !fp->is_string()) continue;
    std::string l = lowerASCII(fp->get<std::string>());
    // Just these two names are matched, so a variant such as randomizednoalpn gets no note.
    if (l != "random" && l != "randomized") continue;
    std::string label = "(default)";
    if (auto t = ob.find("tag");
        t != ob.end() && t->is_string() && !t->get<std::string>().empty()) {
      label = t->get<std::string>();
    }
    notes.push_back("outbound " + xrayQuote(label) +
                    " uses fingerprint:" + xrayQuote(fp->get<std::string>()) +
                    " \u2014 Xray's `random` picks a 2021-2023 parrot (zero-population JA4); name "
                    "a concrete modern one (firefox/safari/chrome)");
  }
  return notes;
}

}  // namespace config::xray
