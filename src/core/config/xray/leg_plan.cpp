/*
 * Turns a normalised configuration into a leg plan and the JSON that goes with it. The main build
 * parses the text once and works on that one tree: it collects the legs that routes reach, tests
 * each proxy outbound, blackholes the failures, spreads them along chains, and then rewrites
 * fallbacks, balancers and the observatory. The numbered steps depend on their order, because
 * later ones read the broken flags of earlier ones and awg outbounds may leave the tree only after
 * chains were checked. Isolation repeats the failure part on a finished plan with the same
 * helpers.
 */
#include "core/config/xray/leg_plan.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/config/awg/config.h"
#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"
#include "core/config/xray/probe_url.h"
#include "core/configyaml/config_node.h"
#include "engines/xray/engine.h"
#include "util/fnv.h"

namespace config::xray {

namespace {

// Changes `root` when the value is missing or no array: an empty array is put there, so the
// returned reference can be used without a check.
Json& outboundsOf(Json& root) {
  Json& obs = root["outbounds"];
  if (!obs.is_array()) obs = Json::array();
  return obs;
}

// Returns null instead of creating the list, so looking for balancers leaves a config without them
// as it was.
Json* balancersOf(Json& root) {
  auto r = root.find("routing");
  if (r == root.end() || !r->is_object()) return nullptr;
  auto b = r->find("balancers");
  return b != r->end() && b->is_array() ? &*b : nullptr;
}

// The leg-or-outbound label of notes.
std::string noteLabel(const xrayLegPlan& plan, const Json& ob, std::size_t index) {
  std::string tag = xrayOutboundTag(ob);
  if (!tag.empty() && plan.leg(tag)) return "leg " + xrayLegsShown(tag);
  // An untagged outbound is named by its position, for example "outbound #2" for index 2.
  return "outbound " + (tag.empty() ? "#" + std::to_string(index) : xrayLegsShown(tag));
}

// Does nothing for a tag that is no leg, so callers may pass the tag of any failed outbound. The
// parsed AWG settings and the rank go too, because isolation breaks legs after both were set.
void breakLeg(xrayLegPlan& plan, const std::string& tag, const std::string& why) {
  if (xrayLeg* leg = plan.leg(tag)) {
    leg->broken = true;
    leg->brokenWhy = why;
    leg->awg.reset();
    leg->rank = false;
  }
}

// Why a hop of `chain` makes its leg unusable, or nothing. `failed` holds outbounds that cannot
// be used (by tag) with their reasons.
std::optional<std::string> hopFault(const XrayChain& chain, const XrayOutboundIndex& index,
                                    const xrayLegPlan& plan,
                                    const std::map<std::string, std::string>& failed) {
  for (const auto& hop : chain.hops) {
    const Json* ob = index.find(hop);
    if (!ob) return "its hop " + xrayLegsShown(hop) + " is not in the config";
    // Checked apart from `failed` because legs dropped by the normaliser are marked broken in the
    // plan but never entered in that map.
    if (const xrayLeg* l = plan.leg(hop); l && l->broken) {
      return "its hop " + xrayLegsShown(hop) + " cannot be used (" + l->brokenWhy + ")";
    }
    if (auto f = failed.find(hop); f != failed.end()) {
      return "its hop " + xrayLegsShown(hop) + " cannot be used (" + f->second + ")";
    }
    // Reaching this point means the awg hop itself has not failed. It is still unusable, since awg
    // outbounds are lifted out of the JSON later and parsed settings are kept on legs only.
    if (xrayIsAWGOutbound(*ob) && !plan.leg(hop)) {
      return "its hop " + xrayLegsShown(hop) +
             " is an awg outbound no route reaches: only an awg leg gets a handler";
    }
  }
  return std::nullopt;
}

// Marks legs whose chains hold a failing hop, until nothing changes. Each newly broken leg's
// outbound is blackholed in `root`; `onBroken` sees each.
void propagateChains(Json& root, xrayLegPlan& plan, std::map<std::string, std::string>& failed,
                     const std::function<void(const std::string&, const std::string&)>& onBroken) {
  // Each pass breaks at most one leg and broken legs are skipped, so the loop ends after at most
  // one pass more than there are legs. A leg whose only bad hop is the one just broken is caught
  // on the next pass.
  for (bool again = true; again;) {
    again = false;
    XrayOutboundIndex index(root);
    for (auto& leg : plan.legs) {
      if (leg.broken) continue;
      const Json* ob = index.find(leg.tag);
      // A leg without an outbound in `root`, such as an awg leg already lifted out, is left as it
      // is.
      if (!ob) continue;
      auto fault = hopFault(xrayChainOf(*ob, index), index, plan, failed);
      if (!fault) continue;
      std::string tag = leg.tag;
      breakLeg(plan, tag, *fault);
      failed[tag] = *fault;
      // The index position is used directly as a position in the outbounds array, so it must come
      // from an index built over the array as it stands now.
      outboundsOf(root)[index.byTag.at(tag)] = xrayBlackhole(tag);
      if (onBroken) onBroken(tag, *fault);
      again = true;
      break;  // the index changed
    }
  }
}

// The pointers lead into `plan.legs` and hold only while that vector is not changed. Member order
// is kept, which makes front() the earliest usable leg of the balancer. Before planBalancers has
// run the result is empty.
std::vector<const xrayLeg*> usableMembers(const xrayLegPlan& plan, const std::string& balancer) {
  std::vector<const xrayLeg*> out;
  for (const auto& b : plan.balancers) {
    if (b.tag != balancer) continue;
    for (const auto& m : b.members) {
      if (const xrayLeg* l = plan.leg(m); l && !l->broken) out.push_back(l);
    }
  }
  return out;
}

// Builds the balancer views of the plan from the routing rules.
void planBalancers(const Json& root, xrayLegPlan& plan) {
  const bool requiredOnly = !plan.meta.Required.empty();
  for (const auto& b : xrayBalancers(root)) {
    if (!b.referenced) continue;
    xrayLegBalancer view;
    view.tag = b.tag;
    // The networks of all rules naming this balancer are joined: one rule for TCP and another for
    // UDP give a view with both set. This must be finished before the member loop, which reads
    // view.udp.
    for (const auto& rule : xrayRules(root)) {
      auto bt = rule.find("balancerTag");
      if (bt == rule.end() || !bt->is_string() || *bt != b.tag) continue;
      auto nets = xrayLegsRuleNetworks(rule);
      view.tcp = view.tcp || nets.tcp;
      view.udp = view.udp || nets.udp;
    }
    for (auto& leg : plan.legs) {
      if (!xraySelectsAny(b.selector, leg.tag)) continue;
      // Once required legs are named, the others are no members even if the selector matches them.
      // Broken legs do stay members; usableMembers filters them at the time of use, so a leg
      // broken later needs no new view.
      if (requiredOnly && !leg.required) continue;
      view.members.push_back(leg.tag);
      // Only ever set, never cleared, so one UDP balancer is enough even if the leg also belongs
      // to TCP-only ones.
      if (view.udp) leg.udp = true;
    }
    plan.balancers.push_back(std::move(view));
  }
}

}  // namespace

XrayConfigChecker xrayEngineChecker(engines::xray::Engine& engine,
                                    const engines::xray::InstanceOptions& options) {
  // The functions hold `engine` by reference, so it must outlive the checker; `options` is copied
  // into each of them.
  XrayConfigChecker c;
  c.outbound = [&engine, options](const Json& ob) { return engine.TestBuildOutbound(ob, options); };
  c.whole = [&engine, options](const std::string& json) -> util::Result<void> {
    auto inst = engine.CreateInstance(json, options);
    // Only the success of the build matters here, so the new instance is closed at once and its
    // error, if there is one, is passed on.
    if (!inst) return util::fail(inst.error());
    (*inst)->Close();
    return {};
  };
  return c;
}

std::vector<std::string> xrayLegsFixFallbacks(Json& root, const xrayLegPlan& plan, bool withNotes) {
  std::vector<std::string> notes;
  Json* bals = balancersOf(root);
  if (!bals) return notes;
  auto referenced = xrayReferencedBalancers(root);
  for (auto& b : *bals) {
    if (!b.is_object()) continue;
    std::string tag = xrayOutboundTag(b);
    // Balancers no rule refers to have no view in the plan and are left untouched.
    if (std::find(referenced.begin(), referenced.end(), tag) == referenced.end()) continue;
    auto members = usableMembers(plan, tag);
    std::string fallback;
    if (auto f = b.find("fallbackTag"); f != b.end() && f->is_string())
      fallback = f->get<std::string>();
    if (plan.engine) {
      auto isMember = [&](const std::string& t) {
        return std::any_of(members.begin(), members.end(),
                           [&](const xrayLeg* l) { return l->tag == t; });
      };
      std::string next;
      // A served fallback is kept only when it is a usable member of this same balancer; a tag
      // outside it, or a broken leg, is replaced.
      if (!fallback.empty() && isMember(fallback)) {
        next = fallback;
      } else {
        // The first usable leg of class tls or tcp wins, then the first usable leg of whatever
        // class. With members of class awg and tls in that order, the tls one becomes the
        // fallback.
        for (const xrayLeg* l : members) {
          if (l->klass == "tls" || l->klass == "tcp") {
            next = l->tag;
            break;
          }
        }
        if (next.empty() && !members.empty()) next = members.front()->tag;
        // With no usable member the fallback is the blackhole, so the balancer's traffic is
        // discarded and does not leave through the default outbound.
        if (next.empty()) next = kQvHole;
      }
      b["fallbackTag"] = next;
      // The whole strategy is replaced, including settings the served one carried.
      Json strategy = {{"type", "leastLoad"}, {"settings", {{"expected", 1}}}};
      if (b.value("strategy", Json()) != strategy) b["strategy"] = std::move(strategy);
      continue;
    }
    std::string type;
    if (auto st = b.find("strategy"); st != b.end() && st->is_object()) {
      if (auto t = st->find("type"); t != st->end() && t->is_string()) {
        type = lowerASCII(trimSpace(t->get<std::string>()));
      }
    }
    // Without the client's selector only these two strategies are handled; other balancers keep
    // their fallbackTag, or the lack of one.
    if (type != "leastload" && type != "leastping") continue;
    const xrayLeg* current = plan.leg(fallback);
    // A fallback that is no leg at all, such as a direct outbound, gives a null `current` and is
    // kept. Past this line a non-empty fallback has a broken leg behind it, which is why the note
    // below may read current->brokenWhy.
    if (!fallback.empty() && !(current && current->broken)) continue;
    if (members.empty()) continue;
    const std::string& next = members.front()->tag;
    b["fallbackTag"] = next;
    if (!withNotes) continue;
    if (fallback.empty()) {
      notes.push_back("balancer " + xrayQuote(tag) + " has no fallbackTag: " + xrayLegsShown(next) +
                      " is used when its strategy has no alive member (it would be the default "
                      "outbound otherwise)");
    } else {
      notes.push_back("balancer " + xrayQuote(tag) + ": its fallbackTag " +
                      xrayLegsShown(fallback) + " cannot be used (" + current->brokenWhy +
                      ") \u2014 " + xrayLegsShown(next) +
                      " is used when its strategy has no alive member");
    }
  }
  return notes;
}

bool xrayEngineWanted(std::string_view json, const std::string& legSelect) {
  auto read = xrayJSONReadValue(json);
  // Unreadable input counts as glue mode.
  if (!read || !read->value.is_object()) return true;
  const Json& root = read->value;
  xrayLegsMeta meta;
  if (const Json* m = spellingValue(root, "qvLegs")) meta = xrayLegsMetaFrom(qvLegsRead(*m));
  // Required legs decide before the option is looked at, so even "xray" cannot turn glue mode off
  // for them.
  if (!meta.Required.empty()) return true;
  std::string mode = lowerASCII(trimSpace(legSelect));
  // An option other than the two known words gives way to the mode in the config's metadata, and
  // an empty mode there becomes "glue". For example, " XRAY " is taken as "xray", while "auto"
  // falls through to the metadata.
  if (mode != "glue" && mode != "xray") mode = meta.Select;
  if (mode.empty()) mode = "glue";
  if (mode == "xray") return false;
  XrayOutboundIndex index(root);
  for (const auto& b : xrayBalancers(root)) {
    if (!b.referenced) continue;
    int legs = 0;
    for (const auto& [tag, i] : index.byTag) {
      if (!xraySelectsAny(b.selector, tag)) continue;
      // A dropped leg counts although it cannot carry traffic, so a balancer with one working and
      // one dropped leg still reaches two.
      if (xrayIsProxyOutbound(*index.ordered[i]) || meta.droppedLeg(tag)) ++legs;
    }
    // The two legs must be in the same balancer; two balancers with one leg each do not ask for
    // glue mode.
    if (legs >= 2) return true;
  }
  return false;
}

XrayPlanBuild xrayBuildPlanNotes(std::string_view json, bool engine, XrayPolicySwitches policy,
                                 const XrayConfigChecker& checker) {
  XrayPlanBuild out;
  out.plan.engine = engine;
  // Every early return below, including those with an error, hands back the input text as it came.
  out.json = std::string(json);

  // 1.
  auto read = xrayJSONReadValue(json);
  if (!read || !read->value.is_object()) return out;
  Json root = std::move(read->value);
  // Copied before the client's own keys are removed, so that step 16 can tell whether anything
  // changed, those removals included.
  const Json decoded = root;
  if (auto taken = takeSpellings(root, "qvLegs")) {
    out.plan.meta = xrayLegsMetaFrom(qvLegsRead(*taken));
  }
  xrayLegsMeta& meta = out.plan.meta;
  Json& obs = outboundsOf(root);
  for (auto& ob : obs) {
    if (!ob.is_object()) continue;
    eraseSpellings(ob, "required");
    eraseSpellings(ob, "cost");
  }
  // What the engine would be asked to run before any outbound was blackholed (step 8).
  const Json served = root;

  // 2.
  XrayOutboundIndex index(root);
  // Read while the outbounds are still as served. The index built above serves up to step 5: until
  // then outbounds are replaced in place and none is added or removed, so its pointers stay valid.
  out.plan.firstHopAddr = xrayLegsFirstHop(root);

  // 3.
  std::set<std::string> routable;
  // The first outbound is the engine's default and takes whatever no rule matches, so it is
  // reachable without being named.
  if (!index.ordered.empty()) routable.insert(xrayOutboundTag(*index.ordered[0]));
  for (const auto& rule : xrayRules(root)) {
    if (auto t = rule.find("outboundTag"); t != rule.end() && t->is_string()) {
      routable.insert(t->get<std::string>());
    }
  }
  for (const auto& r : meta.Required) routable.insert(r);
  for (const auto& b : xrayBalancers(root)) {
    if (!b.referenced) continue;
    for (const auto& [tag, i] : index.byTag) {
      if (xraySelectsAny(b.selector, tag) && (meta.Required.empty() || meta.required(tag))) {
        routable.insert(tag);
      }
    }
    // In glue mode the served fallback is no route of its own, because step 14 keeps it only if it
    // is a usable member.
    if (!engine && !b.fallbackTag.empty()) routable.insert(b.fallbackTag);
  }
  // Untagged outbounds and empty rule tags may have put an empty string in the set, and a leg
  // needs a tag.
  routable.erase("");

  // 4.
  for (std::size_t i = 0; i < index.ordered.size(); ++i) {
    const Json& ob = *index.ordered[i];
    std::string tag = xrayOutboundTag(ob);
    // When several outbounds share a tag, only the one the index maps the tag to becomes a leg, so
    // tags are unique within the plan.
    if (tag.empty() || index.byTag.at(tag) != i || !routable.count(tag)) continue;
    const XrayDroppedLeg* dropped = meta.droppedLeg(tag);
    // A dropped leg is kept as a broken one even if its outbound is no longer a proxy; the plan
    // can then give the reason.
    if (!dropped && !xrayIsProxyOutbound(ob)) continue;
    xrayLeg leg;
    leg.tag = tag;
    leg.order = static_cast<int>(i);
    if (dropped) {
      bool isAWG = dropped->kind == "awg";
      leg.kind = isAWG ? "awg" : "other";
      leg.klass = isAWG ? "awg" : "tcp";
      leg.broken = true;
      // The reason is shown in notes and errors, so for awg it is masked before it enters the
      // plan.
      leg.brokenWhy = dropped->why.empty()
                          ? std::string("dropped by the normaliser")
                          : (isAWG ? awg::awgMaskObfuscation(dropped->why) : dropped->why);
      // A dropped leg never carries traffic, whatever the outbound under its tag says.
      if (xrayIsProxyOutbound(ob)) obs[i] = xrayBlackhole(tag);
    } else {
      auto chain = xrayChainOf(ob, index);
      const Json& last = xrayLastHop(ob, chain, index);
      // The kind comes from the leg's own outbound, while class and address come from the last hop
      // of its chain. For a leg without hops that work is left to xrayLastHop as well.
      leg.kind = xrayLegKind(ob);
      leg.klass = xrayLegClass(last);
      leg.addr = xrayLegAddr(last);
      leg.carrierShared = xrayOutboundSharesCarrier(ob);
      for (const auto& hop : chain.hops) {
        if (const Json* h = index.find(hop))
          leg.carrierShared = leg.carrierShared || xrayOutboundSharesCarrier(*h);
      }
      leg.muxTCP = xrayMuxTCP(ob);
      leg.udp443Refused = xrayLegsRefusesUDP443(ob);
    }
    // Legs of equal class and host get the same string, whatever their tags or ports.
    leg.fate = leg.klass + "|" + xrayLegHost(leg.addr);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", util::fnv1a32(leg.addr));
    // The hash ties the id to the address, so a tag that moves to another server gets a new id.
    // Eight hex digits and the terminator fit well within the buffer.
    leg.id = tag + "@" + hex;
    leg.required = meta.required(tag);
    // Costs below 1 are ignored and the leg keeps its default cost.
    if (auto c = meta.Costs.find(tag); c != meta.Costs.end() && c->second >= 1)
      leg.cost = c->second;
    // Stored before push_back, when the size equals the index the new leg will have.
    out.plan.byTag[tag] = out.plan.legs.size();
    out.plan.legs.push_back(std::move(leg));
  }
  xrayLegPlan& plan = out.plan;

  // 5.
  if (!index.ordered.empty()) {
    std::string t0 = xrayOutboundTag(*index.ordered[0]);
    // Stays empty when the first outbound is untagged or is no leg, such as a direct one.
    if (!t0.empty() && plan.leg(t0)) plan.defaultTag = t0;
  }

  // 6.
  std::map<std::string, std::string> failed;  // blackholed outbounds by tag, with the reason
  // Holds the first refusal by the engine's builder only. Policy and AWG parse failures do not set
  // it, so step 8 can tell them apart.
  std::optional<std::pair<std::string, util::Error>> builderError;
  // Runs over all proxy outbounds and not just legs, because an outbound no route reaches can
  // still be a hop of a leg.
  for (std::size_t i = 0; i < obs.size(); ++i) {
    Json& ob = obs[i];
    if (!ob.is_object() || !xrayIsProxyOutbound(ob)) continue;
    std::string tag = xrayOutboundTag(ob);
    std::string label = noteLabel(plan, ob, i);
    std::string why;
    std::string proto = xrayOutboundProtocol(ob);
    bool isAWG = xrayIsAWGOutbound(ob);
    if ((isAWG && policy.disableAWG) || (proto == "hysteria" && policy.disableHysteria)) {
      why = "disabled by policy";
      out.notes.push_back(label + " (" + xrayLegKind(ob) + ") is " + why + " \u2014 not used");
    } else if (isAWG) {
      auto parsed = xrayAWGSettingsOf(ob);
      if (parsed) {
        // Parsing is the whole test for awg: the engine's builder is not asked, and the settings
        // move to the leg, if there is one.
        if (xrayLeg* leg = plan.leg(tag)) leg->awg = std::move(parsed->cfg);
        continue;
      }
      why = awg::awgMaskedError(parsed.error()).text();
      out.notes.push_back("awg " + (tag.empty() ? "#" + std::to_string(i) : xrayLegsShown(tag)) +
                          " did not build: " + why + " \u2014 blackholed");
    } else {
      // Without a checker function the outbound counts as built.
      auto built = checker.outbound ? checker.outbound(ob) : util::Result<void>{};
      if (built) continue;
      why = built.error().text();
      out.notes.push_back(label + " did not build: " + why + " \u2014 blackholed");
      if (!builderError) builderError.emplace(tag, built.error());
    }
    // The blackhole keeps the tag, so rules and selectors that name it still find an outbound.
    ob = xrayBlackhole(tag);
    if (!tag.empty()) failed[tag] = why;
    breakLeg(plan, tag, why);
  }

  // 7.
  propagateChains(root, plan, failed, [&](const std::string& tag, const std::string& why) {
    out.notes.push_back("leg " + xrayLegsShown(tag) + " did not build: " + why +
                        " \u2014 blackholed");
  });
  Json& outbounds = outboundsOf(root);

  // 8.
  bool untaggedProxyFirst = !outbounds.empty() && xrayIsProxyOutbound(outbounds[0]) &&
                            xrayOutboundTag(outbounds[0]).empty();
  // An untagged first proxy cannot be a leg but still carries default traffic, so it is enough to
  // go on. With required legs the build also goes on, and step 12 provides the blackhole.
  if (plan.usableCount() == 0 && !untaggedProxyFirst && meta.Required.empty()) {
    if (builderError) {
      Json whole = served;
      // The engine is asked about the config as served, except that awg outbounds are blackholed
      // because it is not meant to build them. Its own error is preferred; only if the whole loads
      // is the single outbound's error wrapped.
      for (auto& ob : outboundsOf(whole)) {
        if (xrayIsAWGOutbound(ob)) ob = xrayBlackhole(xrayOutboundTag(ob));
      }
      auto loaded = checker.whole ? checker.whole(xrayJSONEncode(whole)) : util::Result<void>{};
      out.error = loaded ? util::Error::withCause("failed to build outbound config with tag " +
                                                      xrayLegsShown(builderError->first) + ": " +
                                                      builderError->second.text(),
                                                  builderError->second)
                         : loaded.error();
      return out;
    }
    // All legs are broken here, so the first one's reason stands for the rest. A config without
    // legs, with only direct outbounds for instance, is no error.
    if (!plan.legs.empty()) {
      const xrayLeg& first = plan.legs.front();
      out.error = util::Error("xray config has no usable leg: leg " + xrayLegsShown(first.tag) +
                              " cannot be used: " + first.brokenWhy);
      return out;
    }
  }

  // 9.
  planBalancers(root, plan);

  // 10.
  {
    const bool requiredOnly = !meta.Required.empty();
    std::vector<std::string> subjects;
    // The served subjects must be read now, since step 13 overwrites this object with an empty
    // selector in glue mode.
    if (auto b = root.find("burstObservatory"); b != root.end() && b->is_object()) {
      if (auto s = b->find("subjectSelector"); s != b->end()) {
        if (auto list = readStringList(*s)) subjects = *list;
      }
    }
    bool any = false;
    for (auto& leg : plan.legs) {
      if (leg.broken || (requiredOnly && !leg.required) || !xraySelectsAny(subjects, leg.tag))
        continue;
      leg.rank = true;
      any = true;
    }
    // If the subjects match no usable leg, the usable members of the TCP balancers are ranked
    // instead.
    if (!any) {
      for (const auto& b : plan.balancers) {
        if (!b.tcp) continue;
        for (const auto& m : b.members) {
          if (xrayLeg* l = plan.leg(m); l && !l->broken) l->rank = true;
        }
      }
    }
  }

  // 11.
  const bool firstWasAWG = !outbounds.empty() && xrayIsAWGOutbound(outbounds[0]);
  // Noted before the lifting below, which would otherwise make the next outbound the default
  // unnoticed.
  const std::string firstAWGTag = firstWasAWG ? xrayOutboundTag(outbounds[0]) : "";
  {
    int legsLifted = 0, othersLifted = 0;
    Json kept = Json::array();
    for (auto& ob : outbounds) {
      // Awg outbounds still present have parsed; the failed ones became blackholes in step 6 and
      // stay in the list.
      if (!xrayIsAWGOutbound(ob)) {
        kept.push_back(std::move(ob));
        continue;
      }
      std::string tag = xrayOutboundTag(ob);
      (plan.leg(tag) ? legsLifted : othersLifted)++;
    }
    outbounds = std::move(kept);
    if (legsLifted) {
      out.notes.push_back(std::to_string(legsLifted) +
                          " awg leg(s) lifted out of the config: served by the client's own "
                          "outbound handler");
    }
    if (othersLifted) {
      out.notes.push_back(std::to_string(othersLifted) +
                          " awg outbound(s) that no route reaches lifted out of the config: not "
                          "used");
    }
  }

  // 12.
  if (engine || !meta.Required.empty() || firstWasAWG) {
    // The blackhole must exist before step 14, which may name it as a fallback.
    std::optional<std::size_t> hole;
    for (std::size_t i = 0; i < outbounds.size(); ++i) {
      if (xrayOutboundTag(outbounds[i]) != kQvHole) continue;
      if (!xrayIsBlackholeOutbound(outbounds[i])) {
        out.notes.push_back(std::string("outbound ") + kQvHole +
                            " is reserved for the client's blackhole: the served one is not used");
        outbounds[i] = xrayBlackhole(kQvHole);
      }
      hole = i;
      break;
    }
    if (!hole) {
      outbounds.push_back(xrayBlackhole(kQvHole));
      hole = outbounds.size() - 1;
    }
    // The blackhole takes the vacated first place, and a catch-all rule sends unmatched traffic to
    // the awg tag. From [awg A, direct, B], lifting leaves [direct, B], and the result is
    // [blackhole, direct, B] with a last rule to A.
    if (firstWasAWG) {
      Json h = outbounds[*hole];
      outbounds.erase(*hole);
      outbounds.insert(outbounds.begin(), std::move(h));
      Json& routing = root["routing"];
      if (!routing.is_object()) routing = Json::object();
      Json& rules = routing["rules"];
      if (!rules.is_array()) rules = Json::array();
      // A closing catch-all that already leads to the blackhole or to this tag is respected, and
      // no second one is added.
      if (rules.empty() || !xrayIsCatchAllTo(rules.back(), {kQvHole, firstAWGTag})) {
        rules.push_back(xrayCatchAllRule(firstAWGTag));
      }
    }
  }

  // 13.
  if (engine) {
    root.erase("observatory");
    Json* bals = balancersOf(root);
    if (bals && !bals->empty()) {
      // Balancers get the leastLoad strategy in step 14, which works on observatory results, so
      // the object stays while there are balancers. Its empty selector names no outbound to ping.
      root["burstObservatory"] = Json{{"subjectSelector", Json::array()},
                                      {"pingConfig",
                                       {{"destination", xrayProbeURL()},
                                        {"interval", "24h"},
                                        {"sampling", 1},
                                        {"timeout", "5s"}}}};
    } else {
      root.erase("burstObservatory");
    }
  }

  // 14.
  auto fallbackNotes = xrayLegsFixFallbacks(root, plan, true);
  out.notes.insert(out.notes.end(), fallbackNotes.begin(), fallbackNotes.end());

  // 15.
  if (!engine) {
    auto dns = xrayGuardDNSBalancers(root, " (legacy leg selection)");
    out.notes.insert(out.notes.end(), dns.begin(), dns.end());
  }

  // 16.
  plan.poolHash = xrayLegsPoolHash(plan);
  // The trees are compared, not the texts, so an unchanged config keeps its original formatting.
  if (root != decoded) out.json = xrayJSONEncode(root);
  return out;
}

XrayIsolation xrayIsolateByInstance(std::string_view json, xrayLegPlan& plan,
                                    const XrayConfigChecker& checker) {
  // Starts as "not changed"; each early return leaves both the text and the caller's plan as they
  // were.
  XrayIsolation out{std::string(json), false};
  auto read = xrayJSONReadValue(json);
  if (!read || !read->value.is_object() || !checker.outbound) return out;
  Json root = std::move(read->value);
  Json& obs = outboundsOf(root);
  std::map<std::string, std::string> failed;
  std::vector<std::size_t> failedAt;
  bool untaggedFirstFailed = false;
  for (std::size_t i = 0; i < obs.size(); ++i) {
    const Json& ob = obs[i];
    // Awg outbounds are not the engine's to build, so they are not tested here.
    if (!xrayIsProxyOutbound(ob) || xrayIsAWGOutbound(ob)) continue;
    auto built = checker.outbound(ob);
    if (built) continue;
    // Positions are kept beside the tags because an untagged outbound can be blackholed only by
    // position.
    failedAt.push_back(i);
    std::string tag = xrayOutboundTag(ob);
    if (!tag.empty()) failed[tag] = built.error().text();
    if (i == 0 && tag.empty()) untaggedFirstFailed = true;
  }
  // If each outbound builds alone, the refusal has another cause that blackholing cannot cure.
  if (failedAt.empty()) return out;

  // Work on a copy: the plan changes only when the isolation is taken.
  xrayLegPlan next = plan;
  for (const auto& [tag, why] : failed) breakLeg(next, tag, why);
  for (std::size_t i : failedAt) obs[i] = xrayBlackhole(xrayOutboundTag(obs[i]));
  propagateChains(root, next, failed, nullptr);

  bool untaggedFirst = !obs.empty() && xrayIsProxyOutbound(obs[0]) &&
                       xrayOutboundTag(obs[0]).empty() && !untaggedFirstFailed;
  // Glue mode accepts a result without usable legs, because its balancers can fall back to the
  // blackhole.
  if (next.usableCount() == 0 && !untaggedFirst && !next.engine) return out;
  // Runs after the chains were followed, so that no fallback is pointed at a leg that has just
  // been broken.
  xrayLegsFixFallbacks(root, next, false);
  plan = std::move(next);
  out.json = xrayJSONEncode(root);
  out.changed = true;
  return out;
}

}  // namespace config::xray
