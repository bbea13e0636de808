/*
 * Folds the leg options and the outbounds' own marks into the leg metadata, then edits the parsed
 * configuration in place to match. xrayLegsPrepare runs the sequence: it computes the required
 * set, takes marks and costs off the outbounds, checks AWG settings, and gives each required tag
 * an outbound, if need be a blackhole. After that xrayLegsApplyMandate cuts outbounds, balancers,
 * rules and observatories down to that set, in an order where rules depend on which balancers
 * survived. The shared state is the Json tree and a local qvLegs, which goes back into the tree
 * near the end. Problems become notes, and a broken leg blocks its traffic instead of failing the
 * configuration. xrayLegsNarrowInjectedObservatory stands apart, for an observatory added later.
 */
#include "core/config/xray/legs_prepare.h"

#include <algorithm>
#include <set>

#include "core/config/awg/config.h"
#include "core/config/xray/keys.h"
#include "core/config/xray/legs.h"
#include "core/configyaml/config_node.h"

namespace config::xray {

namespace {

constexpr std::size_t kOptionShownBytes = 200;
constexpr std::size_t kReasonBytes = 200;

// An option text as a note shows it: at most 200 bytes, then "…", quoted.
std::string quotedOption(const std::string& s) {
  if (s.size() <= kOptionShownBytes) return xrayQuote(s);
  // The ellipsis is added before quoting, so it lands inside the quotes: a text of 201 bytes shows
  // its first 200 and the mark.
  return xrayQuote(s.substr(0, kOptionShownBytes) + "\u2026");
}

// Cuts to at most n bytes without splitting a UTF-8 character: while the first byte left out is a
// continuation byte (10xxxxxx), the cut moves back. "a€" is 61 E2 82 AC; with n = 2 the byte at 2
// is 82, so the cut drops to 1 and "a" remains.
std::string cutBytes(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

// Null for a missing member and for one that is not an array, so callers treat both alike. The
// pointer leads into the tree, so writes through it change `root`.
Json* outboundsOf(Json& root) {
  auto it = root.find("outbounds");
  return it != root.end() && it->is_array() ? &*it : nullptr;
}

Json* routingMember(Json& root, const char* key) {
  auto r = root.find("routing");
  if (r == root.end() || !r->is_object()) return nullptr;
  auto it = r->find(key);
  return it != r->end() && it->is_array() ? &*it : nullptr;
}

// A binary search: the list must be in ascending order, or tags that are present can be missed.
bool contains(const std::vector<std::string>& sorted, const std::string& s) {
  return std::binary_search(sorted.begin(), sorted.end(), s);
}

std::string spaced(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) out += (i ? " " : "") + xrayLegsShown(tags[i]);
  return out;
}

// Why the AWG settings of `ob` cannot drive a device, or nothing; the parsed settings node when
// they can.
struct AWGCheck {
  std::string why;
  std::optional<configyaml::ConfigNode> node;
};

// Fills either `why` or `node`, so a caller may dereference `node` once `why` is found empty. The
// reason is cut before it is masked, and the 20 bytes of "unsupported config: " count towards the
// 200, which leaves 180 for the parser's own text.
AWGCheck checkAWG(const Json& ob) {
  AWGCheck out;
  auto parsed = xrayAWGSettingsOf(ob);
  if (parsed) {
    out.node = std::move(parsed->node);
    return out;
  }
  out.why = parsed.error().text();
  std::string lower = lowerASCII(out.why);
  if (lower.find("unknown") != std::string::npos ||
      lower.find("unsupported") != std::string::npos) {
    out.why = "unsupported config: " + out.why;
  }
  out.why = awg::awgMaskObfuscation(cutBytes(out.why, kReasonBytes));
  return out;
}

}  // namespace

// Reads the marks without removing them, so it has to run before xrayLegsPrepare takes "required"
// off the outbounds; afterwards the marked outbounds would be missing from the set.
std::vector<std::string> xrayLegsRequiredSet(const Json& root,
                                             const std::vector<std::string>& metaRequired,
                                             const std::vector<std::string>& optionRequired) {
  std::vector<std::string> all = metaRequired;
  all.insert(all.end(), optionRequired.begin(), optionRequired.end());
  if (auto obs = root.find("outbounds"); obs != root.end() && obs->is_array()) {
    for (std::size_t i = 0; i < obs->size(); ++i) {
      const Json& ob = (*obs)[i];
      if (!ob.is_object()) continue;
      const Json* mark = spellingValue(ob, "required");
      if (!mark || !xrayLegsTruthy(*mark)) continue;
      std::string tag = xrayOutboundTag(ob);
      // The number is the position in the raw array, with non-object entries counted.
      // xrayLegsPrepare builds the same name from the same position when it tags the outbound, and
      // the two must agree: an untagged outbound at index 2 is "qv-required-2" in both.
      all.push_back(tag.empty() ? kRequiredPlaceholderPrefix + std::to_string(i) : tag);
    }
  }
  // Trimming comes before sorting, so " a" and "a" fall together and a blank entry becomes an
  // empty one that the set leaves out.
  for (auto& t : all) t = std::string(trimSpace(t));
  return xrayLegsSortedSet(std::move(all));
}

// Selectors and fallback tags are written from `required` without a check that such an outbound
// exists, which is why xrayLegsPrepare first supplies the missing ones. With no required tags or
// no outbound array the tree stays untouched.
std::vector<std::string> xrayLegsApplyMandate(Json& root,
                                              const std::vector<std::string>& required) {
  std::vector<std::string> notes;
  Json* obs = outboundsOf(root);
  if (!obs || required.empty()) return notes;
  bool changed = false;

  // 1. Outbounds.
  const Json original = *obs;
  // The index is built over a copy, so its positions keep matching `original` while the live array
  // is replaced. The copy also serves for the comparison that decides whether anything changed.
  const Json originalRoot = Json{{"outbounds", original}};
  XrayOutboundIndex index(originalRoot);
  std::vector<std::size_t> keep;
  std::set<std::string> keptTags;
  for (std::size_t i = 0; i < original.size(); ++i) {
    std::string tag = xrayOutboundTag(original[i]);
    // When two outbounds share a required tag, the one the index points at is kept and the other
    // counts as removed. `required` holds no empty tag, so an untagged outbound fails the first
    // test and at() is not asked for it.
    if (contains(required, tag) && index.byTag.at(tag) == i) {
      keep.push_back(i);
      keptTags.insert(tag);
    }
  }
  // The count is fixed here because `keep` grows inside the loop: chains are followed from the
  // required outbounds, not from the hops appended for them.
  const std::size_t requiredKept = keep.size();
  for (std::size_t k = 0; k < requiredKept; ++k) {
    for (const auto& hop : xrayChainOf(original[keep[k]], index).hops) {
      // A required hop is in `keep` already, the hole is handled below, and a hop shared by two
      // legs must not be added twice.
      if (contains(required, hop) || hop == kQvHole || keptTags.count(hop)) continue;
      auto it = index.byTag.find(hop);
      if (it == index.byTag.end()) continue;
      keep.push_back(it->second);
      keptTags.insert(hop);
    }
  }
  bool addHole = !contains(required, kQvHole);
  std::optional<std::size_t> existingHole;
  if (addHole) {
    // An outbound that has the hole's tag but is no blackhole is not kept; a fresh blackhole takes
    // over the tag further down, so routes to the hole really block.
    if (auto it = index.byTag.find(kQvHole);
        it != index.byTag.end() && xrayIsBlackholeOutbound(original[it->second])) {
      existingHole = it->second;
      keep.push_back(it->second);
    }
  }
  std::size_t removed = 0;
  bool directRemoved = false;
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (std::find(keep.begin(), keep.end(), i) != keep.end()) continue;
    ++removed;
    auto p = xrayOutboundProtocol(original[i]);
    if (p == "freedom" || p == "direct") directRemoved = true;
  }
  // Order matters, since Xray sends unmatched traffic to the first outbound: required legs come
  // first in configuration order, then their hops, then the hole. For [direct, b, hop, a] with a
  // and b required and a chained through hop, the result is [b, a, hop, qv-hole].
  Json kept = Json::array();
  for (std::size_t i : keep) kept.push_back(original[i]);
  if (addHole && !existingHole) kept.push_back(xrayBlackhole(kQvHole));
  // Comparing whole arrays also catches a mere change of order, where `removed` is 0.
  if (kept != original) changed = true;
  *obs = std::move(kept);

  // Notes about balancers and rules wait here so that the summary, which can be worded only at the
  // end, still comes first.
  std::vector<std::string> after;
  // 2. Balancers.
  std::set<std::string> removedBalancers, keptBalancers;
  if (Json* bals = routingMember(root, "balancers")) {
    Json next = Json::array();
    for (auto& b : *bals) {
      if (!b.is_object()) {
        next.push_back(b);
        continue;
      }
      auto entries = xraySelectorOf(b);
      std::vector<std::string> members;
      // Members follow the sorted order of `required`, so the fallback is the lowest matching tag
      // and not the first one the selector named.
      for (const auto& r : required) {
        if (xraySelectsAny(entries, r)) {
          members.push_back(r);
        }
      }
      std::string tag = xrayOutboundTag(b);
      if (members.empty()) {
        // Remembered for the rules step, which has to redirect rules that point at this balancer.
        removedBalancers.insert(tag);
        after.push_back("balancer " + xrayQuote(tag) +
                        " has no required member: removed, its traffic is blocked");
        changed = true;
        continue;
      }
      // Prefixes are replaced by full tags: the selector ["pro"] with "proxy-a" and "proxy-b"
      // required becomes both tags, with "proxy-a" as fallback.
      Json sel = members;
      if (b.value("selector", Json()) != sel || b.value("fallbackTag", Json()) != members[0]) {
        changed = true;
      }
      b["selector"] = std::move(sel);
      b["fallbackTag"] = members[0];
      keptBalancers.insert(tag);
      next.push_back(std::move(b));
    }
    if (next.empty()) {
      // `bals` points into the member erased here and must not be used after this.
      root["routing"].erase("balancers");
    } else {
      *bals = std::move(next);
    }
  }

  // 3. Rules.
  bool usedBalancer = false, keptUsed = false, directRequired = false;
  if (Json* rules = routingMember(root, "rules")) {
    for (auto& rule : *rules) {
      if (!rule.is_object()) continue;
      auto bt = rule.find("balancerTag");
      std::string balancer = bt != rule.end() && bt->is_string() ? bt->get<std::string>() : "";
      if (!balancer.empty()) usedBalancer = true;
      auto ot = rule.find("outboundTag");
      // A rule with a non-empty outboundTag is judged by that tag alone and loses its balancerTag.
      // It still counts as a balancer user for the note below if it named one.
      if (ot != rule.end() && ot->is_string() && !ot->get_ref<const std::string&>().empty()) {
        if (bt != rule.end()) {
          rule.erase("balancerTag");
          changed = true;
        }
        std::string to = rule["outboundTag"].get<std::string>();
        if (contains(required, to)) {
          directRequired = true;
        } else if (to != kQvHole) {
          // This also catches rules that name a chain hop: the hop was kept to carry a required
          // leg, not to take traffic of its own.
          rule["outboundTag"] = kQvHole;
          changed = true;
        }
        continue;
      }
      if (!balancer.empty() && removedBalancers.count(balancer)) {
        rule.erase("balancerTag");
        rule["outboundTag"] = kQvHole;
        changed = true;
      } else if (!balancer.empty() && keptBalancers.count(balancer)) {
        keptUsed = true;
      }
    }
    if (usedBalancer && !keptUsed && !directRequired) {
      after.push_back("required leg(s) [" + spaced(required) +
                      "] are in no balancer the routing rules use: the connections those rules "
                      "match are blocked");
    }
    // With a kept balancer in use, traffic that no rule matches would otherwise go to the first
    // outbound and bypass the balancer. The test of the last rule keeps a second catch-all from
    // being added when one to the hole is already there.
    if (keptUsed && (rules->empty() || !xrayIsCatchAllTo(rules->back(), {kQvHole}))) {
      rules->push_back(xrayCatchAllRule(kQvHole));
      changed = true;
    }
  }

  // 4. Observatories.
  for (const char* key : {"observatory", "burstObservatory"}) {
    auto o = root.find(key);
    if (o == root.end() || !o->is_object()) continue;
    auto s = o->find("subjectSelector");
    if (s == o->end()) continue;
    auto subjects = readStringList(*s);
    if (!subjects) continue;
    std::vector<std::string> narrowed;
    // Subjects become full required tags, as in the balancers. If none match, the selector is left
    // as an empty array and the observatory itself stays.
    for (const auto& r : required) {
      if (xraySelectsAny(*subjects, r)) {
        narrowed.push_back(r);
      }
    }
    Json next = narrowed;
    if (*s != next) {
      *s = std::move(next);
      changed = true;
    }
  }

  // 5.
  if (changed) {
    // With three outbounds gone, one of them freedom, this reads "3 other outbound(s) and direct
    // removed". A configuration already in the mandated shape gets no summary.
    std::string what = std::to_string(removed) + " other outbound(s)" +
                       (directRemoved ? " and direct removed" : " removed");
    notes.push_back("REQUIRED leg(s) [" + spaced(required) + "]: " + what +
                    "; every other route goes to the blackhole " + kQvHole +
                    "; bittorrentDirect off");
  }
  notes.insert(notes.end(), after.begin(), after.end());
  return notes;
}

std::vector<std::string> xrayLegsPrefixNotes(const Json& root) {
  std::vector<std::string> notes;
  XrayOutboundIndex index(root);
  std::vector<std::string> tags;
  for (const Json* ob : index.ordered) {
    std::string t = xrayOutboundTag(*ob);
    if (!t.empty() && std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
  }
  std::vector<std::string> entries;
  auto addEntries = [&](const std::vector<std::string>& list) {
    for (const auto& e : list) {
      if (!e.empty() && std::find(entries.begin(), entries.end(), e) == entries.end()) {
        entries.push_back(e);
      }
    }
  };
  for (const auto& b : xrayBalancers(root)) addEntries(b.selector);
  for (const char* key : {"observatory", "burstObservatory"}) {
    auto o = root.find(key);
    if (o == root.end() || !o->is_object()) continue;
    if (auto s = o->find("subjectSelector"); s != o->end()) {
      if (auto list = readStringList(*s)) addEntries(*list);
    }
  }
  for (const auto& e : entries) {
    // An entry is checked only if it is itself an outbound's tag. With outbounds "proxy" and
    // "proxy-2", the entry "proxy" is noted because it also selects "proxy-2", while "pro" names
    // no outbound and passes silently.
    if (!index.byTag.count(e)) continue;
    for (const auto& t : tags) {
      if (t != e && xraySelects(e, t)) {
        notes.push_back("selector entry " + xrayQuote(e) + " also selects " + xrayQuote(t));
      }
    }
  }
  return notes;
}

// Meant for an observatory the client has just added; the caller skips it when the configuration
// brought its own, whose subjects then stay as served.
std::vector<std::string> xrayLegsNarrowInjectedObservatory(Json& root) {
  std::vector<std::string> notes;
  auto o = root.find("observatory");
  if (o == root.end() || !o->is_object()) return notes;
  auto s = o->find("subjectSelector");
  if (s == o->end() || !s->is_array()) return notes;
  XrayOutboundIndex index(root);
  Json kept = Json::array();
  for (const auto& subject : *s) {
    std::string e = subject.is_string() ? subject.get<std::string>() : "";
    const Json* clash = nullptr;
    for (const Json* ob : index.ordered) {
      // One clash drops the whole subject, since a prefix cannot exclude single tags: if "p"
      // selects a VLESS outbound "p1" and an AWG outbound "p2", neither is observed through it.
      // The search stops at the first clash, so the note names just that outbound.
      if (!xraySelects(e, xrayOutboundTag(*ob))) continue;
      if (xrayIsAWGOutbound(*ob) || xrayOutboundProtocol(*ob) == "hysteria") {
        clash = ob;
        break;
      }
    }
    if (!clash) {
      kept.push_back(subject);
      continue;
    }
    std::string kind = xrayIsAWGOutbound(*clash) ? "awg" : "hysteria";
    notes.push_back("observatory: subject " + xrayQuote(e) + " would also select the " + kind +
                    " outbound " + xrayQuote(xrayOutboundTag(*clash)) +
                    " (Xray selects by prefix) \u2014 left out of the observatory the client adds");
  }
  *s = std::move(kept);
  return notes;
}

util::Result<std::vector<std::string>> xrayLegsPrepare(Json& root, const XrayLegOptions& options) {
  std::vector<std::string> notes;

  // 1.
  qvLegs meta;
  // Without metadata `meta` keeps its defaults. The options are laid over it next, so a valid
  // option wins over what the metadata says.
  if (auto taken = takeSpellings(root, "qvLegs")) meta = qvLegsRead(*taken);

  // 2.
  auto word = [&](const std::string& v, std::initializer_list<const char*> allowed) {
    // The allowed words must be lower case, as " Rank " is compared as "rank". An empty result
    // means no match, and the value from the metadata then stands.
    std::string w = lowerASCII(trimSpace(v));
    for (const char* a : allowed) {
      if (w == a) return w;
    }
    return std::string();
  };
  if (!options.legSelect.empty()) {
    if (auto w = word(options.legSelect, {"glue", "xray"}); !w.empty()) {
      meta.select = w;
    } else {
      notes.push_back("legSelect " + quotedOption(options.legSelect) +
                      " is neither glue nor xray \u2014 ignored");
    }
  }
  if (!options.legProbe.empty()) {
    if (auto w = word(options.legProbe, {"lazy", "rank"}); !w.empty()) {
      meta.probe = w;
    } else {
      notes.push_back("legProbe " + quotedOption(options.legProbe) +
                      " is neither rank nor lazy \u2014 ignored");
    }
  }
  if (!options.legUdp.empty()) {
    if (auto w = word(options.legUdp, {"search", "follow"}); !w.empty()) {
      meta.udp = w;
    } else {
      notes.push_back("legUdp " + quotedOption(options.legUdp) +
                      " is neither search nor follow \u2014 ignored");
    }
  }
  if (!options.legTolerance.empty()) {
    if (auto t = xrayLegsTolerance(options.legTolerance)) {
      meta.tolerance = *t;
    } else {
      notes.push_back("legTolerance " + quotedOption(options.legTolerance) +
                      " is not an integer in 0.." + std::to_string(kLegToleranceMaxMs) +
                      " ms (or -1) \u2014 the default " + std::to_string(kLegToleranceDefaultMs) +
                      " ms is used");
    }
  }

  // 3.
  std::vector<std::string> required =
      xrayLegsRequiredSet(root, meta.required, options.requiredLegs);
  // The set is taken before step 4 strips the marks. Storing it in `meta` passes the merged set
  // on, not just what the metadata listed.
  meta.required = required;

  Json* obs = outboundsOf(root);
  // 4.
  if (obs) {
    for (std::size_t i = 0; i < obs->size(); ++i) {
      Json& ob = (*obs)[i];
      if (!ob.is_object()) continue;
      std::optional<Json> mark = takeSpellings(ob, "required");
      std::optional<Json> cost = takeSpellings(ob, "cost");
      std::string tag = xrayOutboundTag(ob);
      // Naming comes before the cost is handled, so a marked outbound without a tag can still have
      // its cost stored under the new name.
      if (mark && xrayLegsTruthy(*mark) && tag.empty()) {
        tag = kRequiredPlaceholderPrefix + std::to_string(i);
        ob["tag"] = tag;
        notes.push_back("outbound #" + std::to_string(i) +
                        " is marked required and has no tag: named " + tag);
      }
      if (!cost) continue;
      auto c = xrayLegsCost(*cost);
      if (!c) {
        notes.push_back("cost of outbound " +
                        (tag.empty() ? "#" + std::to_string(i) : xrayLegsShown(tag)) +
                        " is not a number >= 1 \u2014 ignored");
      } else if (tag.empty()) {
        notes.push_back("cost of outbound #" + std::to_string(i) +
                        " ignored: the outbound has no tag");
      } else if (*c != 1) {
        meta.costs[tag] = *c;
      } else {
        // A cost of 1 is expressed by having no entry, so an explicit 1 on the outbound removes a
        // higher cost that the metadata gave for the same tag. An invalid cost leaves the
        // metadata's entry alone.
        meta.costs.erase(tag);
      }
    }
  }

  // 5.
  if (obs) {
    for (std::size_t i = 0; i < obs->size(); ++i) {
      Json& ob = (*obs)[i];
      if (!ob.is_object() || !xrayIsAWGOutbound(ob)) continue;
      std::string label = xrayOutboundLabel(ob, i);
      auto check = checkAWG(ob);
      if (!check.why.empty()) {
        meta.dropped.push_back({label, check.why, "awg"});
        notes.push_back("awg leg " + xrayLegsShown(label) + " dropped: " + xraySafeText(check.why));
        // The blackhole keeps the tag and the position, so rules, selectors and chains that name
        // the leg still resolve and their traffic is blocked, not sent elsewhere.
        ob = xrayBlackhole(xrayOutboundTag(ob));
        continue;
      }
      // Unknown keys do not drop the leg; they are reported, as the device would run without them.
      auto unknown = awg::awgUnknownKeys(*check.node);
      if (!unknown.empty()) {
        std::string list;
        for (std::size_t k = 0; k < unknown.size(); ++k) {
          list += (k ? ", " : "") + xrayLegsShown(unknown[k], 64);
        }
        notes.push_back(
            "awg leg " + xrayLegsShown(label) + ": unrecognised key(s) " + list +
            " are NOT reaching the device \u2014 if one is an obfuscation parameter the "
            "leg will fail silently");
      }
      std::string hop = xrayChainNext(ob);
      // A proxySettings member counts even when no next hop can be read from it, so it is removed
      // as well. Doing this before step 7 matters: the mandate follows chains and would keep a hop
      // the AWG leg no longer uses.
      bool chained = !hop.empty() || ob.contains("proxySettings");
      if (chained) {
        ob.erase("proxySettings");
        if (auto ss = ob.find("streamSettings"); ss != ob.end() && ss->is_object()) {
          if (auto so = ss->find("sockopt"); so != ss->end() && so->is_object()) {
            so->erase("dialerProxy");
          }
        }
        notes.push_back("awg leg " + xrayLegsShown(label) +
                        ": its own chain (proxySettings / sockopt.dialerProxy \u2192 " +
                        xrayLegsShown(hop) +
                        ") dropped \u2014 an AWG leg dials only through its own device");
      }
    }
  }

  // 6.
  for (const auto& tag : required) {
    auto dropped = [&] {
      return std::any_of(meta.dropped.begin(), meta.dropped.end(),
                         [&](const XrayDroppedLeg& d) { return d.tag == tag; });
    };
    // Looked up afresh for each tag, because a push_back in an earlier round may have moved the
    // array's elements.
    Json* found = nullptr;
    if (obs) {
      for (auto& ob : *obs) {
        if (ob.is_object() && xrayOutboundTag(ob) == tag) {
          found = &ob;
          break;
        }
      }
    }
    if (!found) {
      if (!obs) {
        root["outbounds"] = Json::array();
        obs = outboundsOf(root);
      }
      // The blackhole makes sure the mandate finds an outbound for this tag, so a missing required
      // leg blocks traffic and does not open another route.
      obs->push_back(xrayBlackhole(tag));
      meta.dropped.push_back({tag, "required leg missing from the config", ""});
      notes.push_back("requiredLegs: " + xrayLegsShown(tag) + " is not in the config");
      continue;
    }
    // A leg that step 5 turned into a blackhole is on the dropped list with its real reason and
    // must not be listed twice.
    if (xrayIsProxyOutbound(*found) || dropped()) continue;
    // Read before the outbound is replaced, or the notes would call a freedom outbound a
    // blackhole.
    std::string proto = xrayOutboundProtocol(*found);
    if (!xrayIsBlackholeOutbound(*found)) *found = xrayBlackhole(tag);
    meta.dropped.push_back(
        {tag, "the required tag names a " + proto + " outbound, not a proxy leg", ""});
    notes.push_back("required: " + xrayLegsShown(tag) + " is a " + xrayLegsShown(proto, 32) +
                    " outbound, not a leg \u2014 the tunnel blocks");
  }

  // 7.
  if (!required.empty()) {
    auto mandate = xrayLegsApplyMandate(root, required);
    notes.insert(notes.end(), mandate.begin(), mandate.end());
  }

  // 8.
  {
    // A new index, because the mandate may have removed outbounds; costs of tags that are gone are
    // dropped before the metadata is written.
    XrayOutboundIndex index(root);
    for (auto it = meta.costs.begin(); it != meta.costs.end();) {
      it = index.byTag.count(it->first) ? std::next(it) : meta.costs.erase(it);
    }
  }

  // 9.
  if (Json written = meta.asMap(); !written.empty()) root["qvLegs"] = std::move(written);

  // 10.
  auto overlap = xrayLegsPrefixNotes(root);
  // Taken from the finished tree, so balancers that the mandate removed cause no overlap notes.
  notes.insert(notes.end(), overlap.begin(), overlap.end());
  return notes;
}

}  // namespace config::xray
