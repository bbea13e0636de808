// DNS guard: a routing rule that sends traffic to a dns/direct/freedom outbound must not carry
// DNS, or name lookups leave the tunnel. Such rules are narrowed to everything but port 53 and
// protocol dns, or dropped when nothing else is left.
#include <algorithm>
#include <charconv>
#include <string>

#include "core/config/xray/guards.h"
#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

// Decides by protocol, ignoring case, and not by tag. Anything that is not an object or has no
// text protocol counts as no leak.
bool isLeakOutbound(const Json& ob) {
  if (!ob.is_object()) return false;
  auto p = ob.find("protocol");
  if (p == ob.end() || !p->is_string()) return false;
  std::string proto = lowerASCII(p->get_ref<const std::string&>());
  return proto == "dns" || proto == "direct" || proto == "freedom";
}

// An empty result stands for a missing or non-text tag, so callers treat an empty tag as no tag at
// all.
std::string tagOf(const Json& obj) {
  auto t = obj.find("tag");
  return t != obj.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// The first outbound with the tag wins. The pointer refers into root and is valid only while the
// outbounds array is left unchanged.
const Json* outboundByTag(const Json& root, const std::string& tag) {
  auto obs = root.find("outbounds");
  if (obs == root.end() || !obs->is_array()) return nullptr;
  for (const auto& ob : *obs) {
    if (ob.is_object() && tagOf(ob) == tag) return &ob;
  }
  return nullptr;
}

// Reads one bound of a port range. Only digits within 0 to 65535 pass, with spaces around them
// allowed; signs, trailing text and empty bounds give nullopt.
std::optional<std::uint32_t> decimalPort(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return v;
}

}  // namespace

// Removes port 53 from a port value and reports what is left. Every early return leaves readable
// unset, even if touched was already set by an earlier entry, so callers must test readable first.
// spec is meant for use only when touched is set: a single number other than 53 returns without
// filling it.
XrayPortCarve xrayPortSpecCarve53(const Json& port) {
  XrayPortCarve out;
  if (port.is_number()) {
    // A single number has nothing left once 53 is removed, so the result is empty as well as
    // touched.
    auto v = wholeNumberIn(port, 0, 4294967295.0);
    if (!v) return out;
    out.readable = true;
    if (*v == 53) {
      out.touched = true;
      out.empty = true;
      out.spec = "";
    }
    return out;
  }
  if (!port.is_string()) return out;
  std::string_view s = port.get_ref<const std::string&>();
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view entry = trimSpace(s.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry.substr(0, 4) == "env:") {
      // The ports behind an env: entry are not known here, so it is flagged as possibly covering
      // 53. The entry is kept in the spec, but xrayCarveDNSRule drops a rule with this flag.
      out.touched = out.env = true;
      kept.emplace_back(entry);
      continue;
    }
    if (entry.find('-') != std::string_view::npos || entry.find("env:") != std::string_view::npos) {
      auto dash = entry.find('-');
      if (dash == std::string_view::npos) return out;  // "env:" inside an entry: unreadable
      auto lo = decimalPort(entry.substr(0, dash));
      auto hi = decimalPort(entry.substr(dash + 1));
      if (!lo || !hi) return out;
      // A reversed range still names the ports between its bounds to a reader that orders them;
      // carving only the served order would let port 53 through.
      std::uint32_t a = std::min(*lo, *hi), b = std::max(*lo, *hi);
      // A range that misses 53 keeps its original spelling.
      if (a > 53 || b < 53) {
        kept.emplace_back(entry);
        continue;
      }
      out.touched = true;
      // Splits the range around 53: "50-60" becomes "50-52" and "54-60". A side holding one port
      // is written as that port, so "52-54" gives "52" and "54", and "53-53" leaves nothing.
      if (a < 53) kept.push_back(a == 52 ? "52" : std::to_string(a) + "-52");
      if (b > 53) kept.push_back(b == 54 ? "54" : "54-" + std::to_string(b));
      continue;
    }
    auto read = xrayJSONReadValue(entry);
    // The entry must be one complete JSON value; leftover text makes the whole spec unreadable.
    if (!read || read->end != entry.size()) return out;
    auto v = wholeNumberIn(read->value, 0, 65535);
    if (!v) return out;
    if (*v == 53) {
      out.touched = true;
      continue;
    }
    kept.emplace_back(entry);
  }
  out.readable = true;
  std::string joined;
  // Rebuilds the list in its original order: "53,443,1-100" comes out as "443,1-52,54-100".
  for (const auto& k : kept) joined += (joined.empty() ? "" : ",") + k;
  out.empty = kept.empty();
  out.spec = joined;
  return out;
}

// Narrows one rule so that it no longer matches DNS, looking at network, protocol and port in that
// order. Conditions within a rule must all hold, so the first field that settles the matter ends
// the check. A field that cannot be read leaves the rule as it was.
XrayRuleCarve xrayCarveDNSRule(Json& rule) {
  if (auto n = rule.find("network"); n != rule.end() && !n->is_null()) {
    auto nets = readStringList(*n);
    if (!nets) return XrayRuleCarve::kUntouched;
    if (!nets->empty()) {
      bool ip = false;
      for (const auto& e : *nets) {
        std::string l = lowerASCII(trimSpace(e));
        // A rule limited to networks other than tcp and udp is left alone. An empty list sets no
        // limit and goes on to the next checks.
        if (l == "tcp" || l == "udp") ip = true;
      }
      if (!ip) return XrayRuleCarve::kUntouched;
    }
  }
  if (auto p = rule.find("protocol"); p != rule.end() && !p->is_null()) {
    auto protos = readStringList(*p);
    if (!protos) return XrayRuleCarve::kUntouched;
    // A non-empty protocol list settles the rule here, without a look at its port. ["dns", "http"]
    // is narrowed to ["http"]; a list of dns alone would become empty, and an empty list no longer
    // restricts the rule, so the rule is dropped instead.
    if (!protos->empty()) {
      Json rest = Json::array();
      for (const auto& e : *protos) {
        if (lowerASCII(trimSpace(e)) != "dns") rest.push_back(e);
      }
      if (rest.size() == protos->size()) return XrayRuleCarve::kUntouched;
      if (rest.empty()) return XrayRuleCarve::kDropped;
      *p = std::move(rest);
      return XrayRuleCarve::kNarrowed;
    }
  }
  auto port = rule.find("port");
  if (port == rule.end()) {
    // With no port condition the rule matches every port, so it gets one that covers all but 53.
    rule["port"] = "0-52,54-65535";
    return XrayRuleCarve::kNarrowed;
  }
  if (port->is_null()) {
    // A null port matches every port, like an absent one.
    *port = "0-52,54-65535";
    return XrayRuleCarve::kNarrowed;
  }
  auto carve = xrayPortSpecCarve53(*port);
  if (!carve.readable || !carve.touched) return XrayRuleCarve::kUntouched;
  // An empty spec cannot be written back as a narrowed rule, and an env: entry could still expand
  // to 53, so both cases drop the whole rule.
  if (carve.env || carve.empty) return XrayRuleCarve::kDropped;
  *port = carve.spec;
  return XrayRuleCarve::kNarrowed;
}

// Walks the routing rules in order and carves those whose target describe names as a leak.
// describe returns the text for the note, or nullopt to leave the rule alone. It is called while
// rules are being moved out of root, so it must not read routing.rules; outbounds and balancers
// are still intact.
Notes xrayCarveDNSRoutes(Json& root, const XrayTargetDescriber& describe,
                         const std::string& suffix) {
  Notes notes;
  auto routing = root.find("routing");
  if (routing == root.end() || !routing->is_object()) return notes;
  auto rules = routing->find("rules");
  if (rules == routing->end() || !rules->is_array()) return notes;
  int dropped = 0, narrowed = 0;
  std::vector<std::string> descriptions;
  Json kept = Json::array();
  for (auto& rule : *rules) {
    if (!rule.is_object()) {
      kept.push_back(std::move(rule));
      continue;
    }
    std::string target;
    bool balancer = false;
    if (auto ot = rule.find("outboundTag"); ot != rule.end() && ot->is_string()) {
      target = ot->get<std::string>();
    }
    // A non-empty outboundTag takes precedence; balancerTag is read only without one.
    if (target.empty()) {
      if (auto bt = rule.find("balancerTag"); bt != rule.end() && bt->is_string()) {
        target = bt->get<std::string>();
        balancer = !target.empty();
      }
    }
    std::optional<std::string> desc;
    if (!target.empty()) desc = describe(root, balancer, target);
    if (!desc) {
      kept.push_back(std::move(rule));
      continue;
    }
    auto outcome = xrayCarveDNSRule(rule);
    if (outcome == XrayRuleCarve::kUntouched) {
      kept.push_back(std::move(rule));
      continue;
    }
    // Many rules may lead to the same target, which the note names only once.
    if (std::find(descriptions.begin(), descriptions.end(), *desc) == descriptions.end()) {
      descriptions.push_back(*desc);
    }
    if (outcome == XrayRuleCarve::kDropped) {
      ++dropped;
    } else {
      ++narrowed;
      kept.push_back(std::move(rule));
    }
  }
  *rules = std::move(kept);
  // This return has to come after kept is stored back, because the loop has moved every surviving
  // rule out of the original array, even when nothing was carved.
  if (dropped + narrowed == 0) return notes;
  std::string joined;
  for (const auto& d : descriptions) joined += (joined.empty() ? "" : ", ") + xraySafeText(d);
  notes.push_back("DNS guard" + suffix + ": dropped " + std::to_string(dropped) + " and narrowed " +
                  std::to_string(narrowed) +
                  " routing rule(s) that could send DNS (port 53 / protocol dns) outside the "
                  "tunnel to " +
                  joined +
                  " \u2014 DNS follows the next rule or the default route now; everything else "
                  "such a rule matched still goes where it was sent");
  return notes;
}

// Handles rules that name an outbound directly. Rules that go to a balancer are left to
// xrayGuardDNSBalancers.
Notes xrayGuardDNSDirect(Json& root) {
  return xrayCarveDNSRoutes(
      root,
      [](const Json& r, bool balancer, const std::string& tag) -> std::optional<std::string> {
        if (balancer) return std::nullopt;
        const Json* ob = outboundByTag(r, tag);
        if (ob && isLeakOutbound(*ob)) return tag;
        return std::nullopt;
      },
      "");
}

// Handles rules that go to a balancer, which leak if the balancer could choose a leaking outbound.
// One such outbound is enough, so the search stops at the first and names it in the note.
Notes xrayGuardDNSBalancers(Json& root, const std::string& suffix) {
  return xrayCarveDNSRoutes(
      root,
      [](const Json& r, bool balancer, const std::string& tag) -> std::optional<std::string> {
        if (!balancer) return std::nullopt;
        auto routing = r.find("routing");
        if (routing == r.end() || !routing->is_object()) return std::nullopt;
        auto bals = routing->find("balancers");
        if (bals == routing->end() || !bals->is_array()) return std::nullopt;
        const Json* bal = nullptr;
        for (const auto& b : *bals) {
          if (b.is_object() && tagOf(b) == tag) {
            bal = &b;
            break;
          }
        }
        if (!bal) return std::nullopt;
        std::vector<std::string> leaks;
        if (auto obs = r.find("outbounds"); obs != r.end() && obs->is_array()) {
          for (const auto& ob : *obs) {
            // Selectors choose by tag, so a leaking outbound without one cannot be picked and is
            // not collected.
            if (isLeakOutbound(ob) && !tagOf(ob).empty()) leaks.push_back(tagOf(ob));
          }
        }
        if (auto sel = bal->find("selector"); sel != bal->end()) {
          if (auto entries = readStringList(*sel)) {
            for (const auto& e : *entries) {
              // An empty entry would be a prefix of every tag and so match every leak.
              if (e.empty()) continue;
              for (const auto& leak : leaks) {
                // Selector entries are tag prefixes: "dir" matches an outbound tagged
                // "direct-out".
                if (leak.compare(0, e.size(), e) == 0) {
                  return "balancer " + tag + " (it can pick " + leak + ")";
                }
              }
            }
          }
        }
        // The fallback is a full tag, not a prefix, and is checked separately because the selector
        // need not cover it.
        if (const std::string* fb = spellingString(*bal, "fallbackTag")) {
          const Json* ob = outboundByTag(r, *fb);
          if (!fb->empty() && ob && isLeakOutbound(*ob)) {
            return "balancer " + tag + " (it can pick " + *fb + " as its fallbackTag)";
          }
        }
        return std::nullopt;
      },
      suffix);
}

}  // namespace config::xray
