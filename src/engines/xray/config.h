// The configuration model of the xray-schema engine and its loader. The loader reads the JSON the
// normalizer produced (or any xray-schema JSON): keys are looked up by their case fold, as the
// engine's own reader does, so "StreamSettings" or "Path" mean what "streamSettings" and "path"
// mean. It checks what the whole configuration must satisfy (outbounds present, tags unique, rules
// and balancers readable, chains without loops); what one outbound speaks is the builder's task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/xray/json.h"
#include "engines/xray/rules.h"
#include "util/clock.h"
#include "util/result.h"

namespace engines::xray {

using Json = config::xray::Json;

// The value under any spelling of `name` (compared by case fold), or null.
const Json* foldField(const Json& obj, std::string_view name);
// The string under `name`; empty when absent or not a string.
std::string foldString(const Json& obj, std::string_view name);

struct MuxConfig {
  bool enabled = false;
  int concurrency = 8;
  int xudpConcurrency = 0;
  std::string xudpProxyUDP443 = "reject";
};

struct OutboundConfig {
  std::size_t index = 0;
  std::string tag;
  std::string protocol;  // lower-cased
  Json settings = Json::object();
  Json streamSettings = Json::object();  // as served; the builder reads it
  MuxConfig mux;
  // The outbound whose stream this one dials through: proxySettings.tag, else
  // streamSettings.sockopt.dialerProxy. Empty: the system dialer.
  std::string via;
};

enum class BalancerStrategy { kRandom, kRoundRobin, kLeastPing, kLeastLoad };

// leastLoad's weight on a member's load: members whose tag matches (a substring, or a regular
// expression) have their load multiplied by `value`.
struct LoadCost {
  bool regexp = false;
  std::string match;
  double value = 1;
  std::shared_ptr<const DomainMatcher> matcher;  // the compiled regexp
};

struct BalancerConfig {
  std::string tag;
  std::vector<std::string> selector;  // outbound tag prefixes
  BalancerStrategy strategy = BalancerStrategy::kRandom;
  // leastLoad's settings. `expected`: how many of the least loaded members it spreads over.
  int expected = 1;
  // Members whose average delay is above this are not candidates; zero: no limit.
  util::Duration maxRTT{0};
  // The largest share of failed probes a candidate may have, 0..1; zero: no limit.
  double tolerance = 0;
  // Load levels in ascending order: the balancer takes the members below the first level that
  // holds `expected` of them (at least `expected` members in all).
  std::vector<util::Duration> baselines;
  std::vector<LoadCost> costs;
  std::string fallbackTag;
};

enum class DomainStrategy { kAsIs, kIPIfNonMatch, kIPOnDemand };

struct RoutingConfig {
  DomainStrategy domainStrategy = DomainStrategy::kAsIs;
  std::vector<RoutingRule> rules;
  std::vector<BalancerConfig> balancers;
};

struct ObservatoryConfig {
  bool present = false;
  bool burst = false;
  std::vector<std::string> subjectSelector;
  std::string probeURL;
  util::Duration probeInterval = std::chrono::seconds(60);
  // burstObservatory: the last `sampling` probes of each member make its load measure.
  int sampling = 10;
  util::Duration timeout = std::chrono::seconds(5);
};

struct PolicyLevel {
  util::Duration handshake = std::chrono::seconds(4);
  util::Duration connIdle = std::chrono::seconds(300);
  util::Duration uplinkOnly = std::chrono::seconds(1);
  util::Duration downlinkOnly = std::chrono::seconds(1);
  std::size_t bufferSize = 512 * 1024;
};

enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kNone = 4 };

struct LogConfig {
  LogLevel level = LogLevel::kWarning;
  std::string access;  // a path, "none" or empty
  std::string error;
};

struct Config {
  std::vector<OutboundConfig> outbounds;
  RoutingConfig routing;
  ObservatoryConfig observatory;
  ObservatoryConfig burstObservatory;
  std::vector<std::pair<std::uint32_t, PolicyLevel>> levels;  // sorted by level
  LogConfig log;

  const OutboundConfig* outbound(std::string_view tag) const;
  // Level 0 when the configuration has none.
  PolicyLevel level(std::uint32_t n) const;
};

// Reads a configuration. Errors read "xray-schema engine: ..." and say which part is at fault.
util::Result<Config> loadConfig(std::string_view json);
util::Result<Config> loadConfigTree(const Json& root);

// One outbound object on its own (also used for a test build of one outbound).
util::Result<OutboundConfig> loadOutbound(const Json& obj, std::size_t index);

}  // namespace engines::xray
