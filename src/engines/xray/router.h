// The router: rules in order pick an outbound or a balancer; a balancer picks its override target
// when one is set, else what its strategy picks among the outbounds its selector names (leastPing
// and leastLoad from the observatory's members), else its fallbackTag. No rule: the default
// outbound (empty pick). With domainStrategy IPIfNonMatch or IPOnDemand, a name is resolved
// through the engine's DNS client for IP rules.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engines/xray/config.h"
#include "net/resolver.h"

namespace engines::xray {

// One member as the observatory sees it. Members come ordered alive first, then by delay.
struct ObservatoryMember {
  std::string tag;
  bool alive = false;
  std::int64_t delayMs = 0;
  int fails = 0;
  // The load measure over the probes kept (the last `sampling` of a burstObservatory, the last
  // one of an observatory): how many, how many failed, the mean delay of the good ones and their
  // standard deviation (the mean itself while fewer than two were good: one quick answer proves
  // no steadiness). A member without samples counts as one sample of its delay when alive.
  int samples = 0;
  int sampleFails = 0;
  std::int64_t averageMs = 0;
  std::int64_t deviationMs = 0;
};

// Orders members alive first, then by delay ascending (stable).
void orderMembers(std::vector<ObservatoryMember>& members);

using MembersSource = std::function<std::vector<ObservatoryMember>()>;

class Router {
 public:
  // `outboundTags` in configuration order (handlers added later are taken through addOutbound).
  Router(RoutingConfig routing, std::vector<std::string> outboundTags,
         std::shared_ptr<net::Resolver> dns, std::uint64_t seed = std::random_device{}());

  // Where the observatory's members come from; empty: no observatory (strategies that need one
  // pick nothing and fall back).
  void setMembersSource(MembersSource src);
  void addOutbound(const std::string& tag);

  // "" clears. The balancer must exist; the target need not (a handler may be added later).
  util::Result<void> SetOverrideTarget(const std::string& balancer, const std::string& target);
  util::Result<std::string> GetOverrideTarget(const std::string& balancer) const;
  // What the balancer would pick now: the override target, else the strategy's picks.
  util::Result<std::vector<std::string>> PrincipalTargets(const std::string& balancer) const;
  // The balancer's candidates: the outbounds its selector names, in outbound order.
  util::Result<std::vector<std::string>> Candidates(const std::string& balancer) const;
  std::vector<std::string> BalancerTags() const;

  // The outbound tag for a real destination; "" means the default outbound.
  util::Task<util::Result<std::string>> PickRoute(util::Context ctx, net::Destination dest);
  // The same without name resolution (IP rules do not match names).
  util::Result<std::string> PickRouteNow(const net::Destination& dest);
  // For a placeholder destination of `network` on `port`: only rules without domain and IP
  // conditions can match it.
  util::Result<std::string> PickTag(net::Network network, std::uint16_t port);

  // A balancer's pick (override, strategy, fallback); "" when it has none.
  util::Result<std::string> PickBalancer(const std::string& balancer);

 private:
  struct BalancerState {
    BalancerConfig config;
    std::string override;
    std::uint64_t next = 0;  // roundRobin
  };
  util::Result<std::string> pick(const net::Destination& dest, bool placeholder,
                                 const std::vector<boost::asio::ip::address>& resolved,
                                 bool* needIp);
  std::vector<std::string> candidatesLocked(const BalancerState& b) const;
  std::string strategyPickLocked(BalancerState& b, const std::vector<ObservatoryMember>& members);
  std::vector<std::string> principalLocked(const BalancerState& b,
                                           const std::vector<ObservatoryMember>& members) const;

  const RoutingConfig routing_;
  std::shared_ptr<net::Resolver> dns_;
  mutable std::mutex mu_;
  std::vector<std::string> outbounds_;
  std::map<std::string, BalancerState> balancers_;
  MembersSource members_;
  std::mt19937_64 rng_;
};

}  // namespace engines::xray
