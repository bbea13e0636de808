#include "engines/xray/rules.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>

#include "core/config/xray/keys.h"
#include "engines/xray/config.h"
#include "engines/xray/errors.h"

namespace engines::xray {

namespace {

util::Error ruleError(std::string text) {
  return engineError(ErrorKind::kConfig, std::move(text));
}

std::string lower(std::string_view s) {
  return config::xray::lowerASCII(s);
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(0, p.size(), p) == 0;
}

// Entries of a string or list-of-strings value; a comma-separated string counts as a list.
util::Result<std::vector<std::string>> stringEntries(const Json& v, std::string_view key) {
  if (auto list = config::xray::readStringList(v)) return *list;
  return util::fail(
      ruleError("\"" + std::string(key) + "\" must be a string or a list of strings"));
}

bool isGeoEntry(std::string_view e) {
  std::string l = lower(e);
  if (!l.empty() && l[0] == '!') l.erase(0, 1);
  for (std::string_view p : {"geoip:", "geosite:", "ext:", "ext-domain:", "ext-ip:"})
    if (startsWith(l, p)) return true;
  return false;
}

}  // namespace

struct DomainMatcher::Regex {
  pcre2_code* code = nullptr;
  ~Regex() {
    if (code) pcre2_code_free(code);
  }
};

util::Result<DomainMatcher> DomainMatcher::parse(std::string_view entry) {
  DomainMatcher m;
  std::string_view v = entry;
  if (isGeoEntry(v))
    return util::fail(unsupportedFeature("the domain list \"" + std::string(v.substr(0, 40)) +
                                         "\" (geo and ext files)"));
  if (startsWith(v, "full:")) {
    m.kind_ = Kind::kFull;
    v.remove_prefix(5);
  } else if (startsWith(v, "domain:")) {
    m.kind_ = Kind::kSubdomain;
    v.remove_prefix(7);
  } else if (startsWith(v, "keyword:")) {
    m.kind_ = Kind::kKeyword;
    v.remove_prefix(8);
  } else if (startsWith(v, "regexp:")) {
    m.kind_ = Kind::kRegexp;
    v.remove_prefix(7);
  } else if (startsWith(v, "dotless:")) {
    return util::fail(unsupportedFeature("the \"dotless:\" domain form"));
  }
  if (m.kind_ == Kind::kRegexp) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    auto re = std::make_shared<Regex>();
    re->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(v.data()), v.size(), PCRE2_UTF, &code,
                             &offset, nullptr);
    if (!re->code) return util::fail(ruleError("invalid regexp in \"domain\""));
    m.regex_ = std::move(re);
    m.value_ = std::string(v);
    return m;
  }
  m.value_ = lower(v);
  if (m.value_.empty()) return util::fail(ruleError("empty entry in \"domain\""));
  return m;
}

bool DomainMatcher::matches(std::string_view name) const {
  switch (kind_) {
    case Kind::kFull:
      return name == value_;
    case Kind::kSubdomain:
      if (name == value_) return true;
      return name.size() > value_.size() && name.ends_with(value_) &&
             name[name.size() - value_.size() - 1] == '.';
    case Kind::kKeyword:
      return name.find(value_) != std::string_view::npos;
    case Kind::kRegexp: {
      pcre2_match_data* md = pcre2_match_data_create_from_pattern(regex_->code, nullptr);
      pcre2_match_context* mc = pcre2_match_context_create(nullptr);
      // Served patterns must not spin: a bounded match budget turns a catastrophic one into a miss.
      pcre2_set_match_limit(mc, 100000);
      int rc = pcre2_match(regex_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0,
                           0, md, mc);
      pcre2_match_context_free(mc);
      pcre2_match_data_free(md);
      return rc >= 0;
    }
  }
  return false;
}

util::Result<CidrMatcher> CidrMatcher::parse(std::string_view entry) {
  if (isGeoEntry(entry))
    return util::fail(unsupportedFeature("the IP list \"" + std::string(entry.substr(0, 40)) +
                                         "\" (geo and ext files)"));
  std::string_view addr = entry;
  std::optional<unsigned> prefix;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    addr = entry.substr(0, slash);
    auto p = entry.substr(slash + 1);
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    if (ec != std::errc() || ptr != p.data() + p.size())
      return util::fail(ruleError("invalid prefix length in \"ip\""));
    prefix = n;
  }
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(addr), ec);
  if (ec) return util::fail(ruleError("invalid address in \"ip\""));
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  unsigned max = a.is_v4() ? 32 : 128;
  if (prefix && *prefix > max) return util::fail(ruleError("invalid prefix length in \"ip\""));
  return CidrMatcher{a, prefix.value_or(max)};
}

bool CidrMatcher::matches(const boost::asio::ip::address& in) const {
  auto a = in;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  if (a.is_v4() != network.is_v4()) return false;
  auto bytesOf = [](const boost::asio::ip::address& x) {
    std::vector<std::uint8_t> out;
    if (x.is_v4()) {
      auto b = x.to_v4().to_bytes();
      out.assign(b.begin(), b.end());
    } else {
      auto b = x.to_v6().to_bytes();
      out.assign(b.begin(), b.end());
    }
    return out;
  };
  auto x = bytesOf(a);
  auto n = bytesOf(network);
  unsigned bits = prefix;
  for (std::size_t i = 0; i < x.size() && bits > 0; ++i) {
    unsigned take = std::min(bits, 8u);
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((x[i] & mask) != (n[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

namespace {

util::Result<std::uint16_t> portNumber(std::string_view s) {
  s = config::xray::trimSpace(s);
  unsigned n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n > 65535)
    return util::fail(ruleError("invalid \"port\""));
  return static_cast<std::uint16_t>(n);
}

util::Result<void> addPortText(std::string_view text, std::vector<PortRange>& out) {
  std::size_t at = 0;
  while (at <= text.size()) {
    auto comma = text.find(',', at);
    auto part = config::xray::trimSpace(
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    at = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;
    if (startsWith(part, "env:")) return util::fail(unsupportedFeature("an \"env:\" port"));
    if (auto dash = part.find('-'); dash != std::string_view::npos) {
      auto lo = portNumber(part.substr(0, dash));
      auto hi = portNumber(part.substr(dash + 1));
      if (!lo) return util::fail(lo.error());
      if (!hi) return util::fail(hi.error());
      if (*lo > *hi) return util::fail(ruleError("invalid \"port\" range"));
      out.push_back({*lo, *hi});
    } else {
      auto p = portNumber(part);
      if (!p) return util::fail(p.error());
      out.push_back({*p, *p});
    }
  }
  return {};
}

}  // namespace

util::Result<std::vector<PortRange>> parsePortList(const nlohmann::json& v) {
  std::vector<PortRange> out;
  auto one = [&out](const Json& x) -> util::Result<void> {
    if (x.is_number()) {
      double d = x.get<double>();
      if (d < 0 || d > 65535 || d != static_cast<double>(static_cast<int>(d)))
        return util::fail(ruleError("invalid \"port\""));
      out.push_back({static_cast<std::uint16_t>(d), static_cast<std::uint16_t>(d)});
      return {};
    }
    if (x.is_string()) return addPortText(x.get_ref<const std::string&>(), out);
    return util::fail(ruleError("invalid \"port\""));
  };
  if (v.is_array()) {
    for (const auto& x : v)
      if (auto r = one(x); !r) return util::fail(r.error());
  } else if (auto r = one(v); !r) {
    return util::fail(r.error());
  }
  return out;
}

util::Result<RoutingRule> parseRule(const nlohmann::json& obj) {
  if (!obj.is_object()) return util::fail(ruleError("a rule must be an object"));
  RoutingRule r;
  r.outboundTag = foldString(obj, "outboundTag");
  r.balancerTag = foldString(obj, "balancerTag");
  r.ruleTag = foldString(obj, "ruleTag");
  if (r.outboundTag.empty() && r.balancerTag.empty())
    return util::fail(ruleError("neither outboundTag nor balancerTag is set"));
  bool any = false;
  for (std::string_view key : {"domain", "domains"}) {
    const Json* v = foldField(obj, key);
    if (!v || v->is_null()) continue;
    auto entries = stringEntries(*v, key);
    if (!entries) return util::fail(entries.error());
    for (const auto& e : *entries) {
      auto m = DomainMatcher::parse(e);
      if (!m) return util::fail(m.error());
      r.domains.push_back(std::move(*m));
    }
    any = any || !entries->empty();
  }
  if (const Json* v = foldField(obj, "ip"); v && !v->is_null()) {
    auto entries = stringEntries(*v, "ip");
    if (!entries) return util::fail(entries.error());
    for (const auto& e : *entries) {
      auto m = CidrMatcher::parse(e);
      if (!m) return util::fail(m.error());
      r.ips.push_back(*m);
    }
    any = any || !entries->empty();
  }
  if (const Json* v = foldField(obj, "port"); v && !v->is_null()) {
    auto ports = parsePortList(*v);
    if (!ports) return util::fail(ports.error());
    r.ports = std::move(*ports);
    any = any || !r.ports.empty();
  }
  if (const Json* v = foldField(obj, "network"); v && !v->is_null()) {
    auto entries = stringEntries(*v, "network");
    if (!entries) return util::fail(entries.error());
    for (const auto& e : *entries) {
      std::string n = lower(e);
      if (n == "tcp") {
        r.tcp = true;
      } else if (n == "udp") {
        r.udp = true;
      } else {
        return util::fail(ruleError("unknown network \"" + e.substr(0, 16) + "\""));
      }
    }
    r.hasNetwork = r.tcp || r.udp;
    any = any || r.hasNetwork;
  }
  for (std::string_view key : {"inboundTag", "protocol", "source", "sourceIP", "sourcePort", "user",
                               "attrs", "localIP", "localPort", "vlessRoute"}) {
    const Json* v = foldField(obj, key);
    if (!v || v->is_null()) continue;
    bool empty = (v->is_array() && v->empty()) ||
                 (v->is_string() && v->get<std::string>().empty()) ||
                 (v->is_object() && v->empty());
    if (!empty) {
      r.neverMatches = true;
      any = true;
    }
  }
  if (!any) return util::fail(ruleError("the rule has no condition"));
  return r;
}

bool RoutingRule::matches(const net::Destination& dest, bool placeholder,
                          const std::vector<boost::asio::ip::address>& resolved) const {
  if (neverMatches) return false;
  if (hasNetwork) {
    bool isUdp = dest.network == net::Network::kUdp;
    if (isUdp ? !udp : !tcp) return false;
  }
  if (!ports.empty()) {
    bool hit = std::any_of(ports.begin(), ports.end(), [&](const PortRange& p) {
      return dest.port >= p.lo && dest.port <= p.hi;
    });
    if (!hit) return false;
  }
  if (!domains.empty()) {
    if (placeholder || !dest.address.isDomain()) return false;
    std::string name = lower(dest.address.domainName());
    if (!name.empty() && name.back() == '.') name.pop_back();
    bool hit = std::any_of(domains.begin(), domains.end(),
                           [&](const DomainMatcher& m) { return m.matches(name); });
    if (!hit) return false;
  }
  if (!ips.empty()) {
    if (placeholder) return false;
    std::vector<boost::asio::ip::address> addrs;
    if (dest.address.isIp()) {
      addrs.push_back(dest.address.ipAddress());
    } else {
      addrs = resolved;
    }
    bool hit = std::any_of(addrs.begin(), addrs.end(), [&](const auto& a) {
      return std::any_of(ips.begin(), ips.end(),
                         [&](const CidrMatcher& m) { return m.matches(a); });
    });
    if (!hit) return false;
  }
  return true;
}

}  // namespace engines::xray
