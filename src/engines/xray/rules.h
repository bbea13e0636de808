// Conditions of routing rules: domains in the engine's forms ("full:", "domain:", "keyword:",
// "regexp:", a plain text being a keyword), IP ranges, ports and networks. A rule matches when
// every condition it has matches; conditions that select by inbound or sniffed protocol load and
// never match, since this engine has no inbounds and sniffs nothing.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/destination.h"
#include "util/result.h"

namespace engines::xray {

class DomainMatcher {
 public:
  enum class Kind { kFull, kSubdomain, kKeyword, kRegexp };
  // One entry of a rule's "domain" list.
  static util::Result<DomainMatcher> parse(std::string_view entry);
  // `name` lower-case, without a trailing dot.
  bool matches(std::string_view name) const;
  Kind kind() const { return kind_; }

 private:
  struct Regex;
  Kind kind_ = Kind::kKeyword;
  std::string value_;
  std::shared_ptr<const Regex> regex_;
};

struct CidrMatcher {
  boost::asio::ip::address network;
  unsigned prefix = 0;
  static util::Result<CidrMatcher> parse(std::string_view entry);
  bool matches(const boost::asio::ip::address& a) const;
};

struct PortRange {
  std::uint16_t lo = 0;
  std::uint16_t hi = 65535;
};

// A "port" value: a number, "a-b", "a,b,c-d", or a list of those.
util::Result<std::vector<PortRange>> parsePortList(const nlohmann::json& v);

struct RoutingRule {
  std::string outboundTag;
  std::string balancerTag;
  std::string ruleTag;
  std::vector<DomainMatcher> domains;
  std::vector<CidrMatcher> ips;
  std::vector<PortRange> ports;
  bool hasNetwork = false;
  bool tcp = false;
  bool udp = false;
  // Conditions this engine cannot meet (inbound tags, sniffed protocols, sources, users).
  bool neverMatches = false;

  // `dest` is the connection's destination; `resolved` are its addresses when the router looked
  // the name up. A placeholder destination (no address) matches only rules without domain and IP
  // conditions.
  bool matches(const net::Destination& dest, bool placeholder,
               const std::vector<boost::asio::ip::address>& resolved) const;
  bool hasDomainConditions() const { return !domains.empty(); }
  bool hasIpConditions() const { return !ips.empty(); }
};

// Reads one rule object; errors name the key at fault.
util::Result<RoutingRule> parseRule(const nlohmann::json& obj);

}  // namespace engines::xray
