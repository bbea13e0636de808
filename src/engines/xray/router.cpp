#include "engines/xray/router.h"

#include <algorithm>

#include "engines/xray/errors.h"

namespace engines::xray {

namespace {

util::Error noBalancer(const std::string& tag) {
  return engineError(ErrorKind::kConfig, "xray-schema engine: no balancer " + tag);
}

bool selects(const BalancerConfig& b, const std::string& tag) {
  return std::any_of(b.selector.begin(), b.selector.end(),
                     [&](const std::string& p) { return tag.compare(0, p.size(), p) == 0; });
}

bool ruleWantsIp(const RoutingRule& r) {
  return r.hasIpConditions();
}

}  // namespace

void orderMembers(std::vector<ObservatoryMember>& members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.alive != b.alive) return a.alive;
    return a.delayMs < b.delayMs;
  });
}

Router::Router(RoutingConfig routing, std::vector<std::string> outboundTags,
               std::shared_ptr<net::Resolver> dns, std::uint64_t seed)
    : routing_(std::move(routing)),
      dns_(std::move(dns)),
      outbounds_(std::move(outboundTags)),
      rng_(seed) {
  for (const auto& b : routing_.balancers) balancers_[b.tag] = BalancerState{b, {}, 0};
}

void Router::setMembersSource(MembersSource src) {
  std::lock_guard lock(mu_);
  members_ = std::move(src);
}

void Router::addOutbound(const std::string& tag) {
  std::lock_guard lock(mu_);
  if (std::find(outbounds_.begin(), outbounds_.end(), tag) == outbounds_.end())
    outbounds_.push_back(tag);
}

util::Result<void> Router::SetOverrideTarget(const std::string& balancer,
                                             const std::string& target) {
  std::lock_guard lock(mu_);
  auto it = balancers_.find(balancer);
  if (it == balancers_.end()) return util::fail(noBalancer(balancer));
  it->second.override = target;
  return {};
}

util::Result<std::string> Router::GetOverrideTarget(const std::string& balancer) const {
  std::lock_guard lock(mu_);
  auto it = balancers_.find(balancer);
  if (it == balancers_.end()) return util::fail(noBalancer(balancer));
  return it->second.override;
}

std::vector<std::string> Router::BalancerTags() const {
  std::vector<std::string> out;
  for (const auto& b : routing_.balancers) out.push_back(b.tag);
  return out;
}

std::vector<std::string> Router::candidatesLocked(const BalancerState& b) const {
  std::vector<std::string> out;
  for (const auto& t : outbounds_)
    if (selects(b.config, t)) out.push_back(t);
  return out;
}

util::Result<std::vector<std::string>> Router::Candidates(const std::string& balancer) const {
  std::lock_guard lock(mu_);
  auto it = balancers_.find(balancer);
  if (it == balancers_.end()) return util::fail(noBalancer(balancer));
  return candidatesLocked(it->second);
}

namespace {

// Candidates the observatory calls alive, best first; all candidates when there is no
// observatory and the strategy does not need one.
std::vector<std::string> aliveOrdered(const std::vector<std::string>& candidates,
                                      const std::vector<ObservatoryMember>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) {
    if (!m.alive) continue;
    if (std::find(candidates.begin(), candidates.end(), m.tag) != candidates.end())
      out.push_back(m.tag);
  }
  return out;
}

double costWeight(const BalancerConfig& b, const std::string& tag) {
  for (const auto& c : b.costs) {
    bool hit =
        c.regexp ? (c.matcher && c.matcher->matches(tag)) : tag.find(c.match) != std::string::npos;
    if (hit) return c.value;
  }
  return 1;
}

// leastLoad: the candidates whose probes qualify (some answered, failures within the tolerance,
// the mean delay within maxRTT), least loaded first, where the load is the standard deviation of
// their delays times their cost; then as many as `expected` and the baselines allow.
std::vector<std::string> leastLoaded(const BalancerConfig& b,
                                     const std::vector<std::string>& candidates,
                                     const std::vector<ObservatoryMember>& members) {
  struct Node {
    std::string tag;
    double cost;
    std::int64_t average;
  };
  std::vector<Node> nodes;
  for (const auto& m : members) {
    if (std::find(candidates.begin(), candidates.end(), m.tag) == candidates.end()) continue;
    int all = m.samples, fails = m.sampleFails;
    std::int64_t average = m.averageMs, deviation = m.deviationMs;
    if (all == 0) {
      if (!m.alive) continue;
      all = 1;
      fails = 0;
      average = deviation = m.delayMs;
    }
    if (fails >= all) continue;
    if (b.tolerance > 0 && static_cast<double>(fails) / all > b.tolerance) continue;
    if (b.maxRTT > util::Duration::zero() && std::chrono::milliseconds(average) > b.maxRTT)
      continue;
    nodes.push_back({m.tag, static_cast<double>(deviation) * costWeight(b, m.tag), average});
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const Node& x, const Node& y) {
    if (x.cost != y.cost) return x.cost < y.cost;
    return x.average < y.average;
  });
  const std::size_t expected = static_cast<std::size_t>(std::max(1, b.expected));
  std::size_t count = std::min(expected, nodes.size());
  if (!b.baselines.empty() && expected < nodes.size()) {
    // The first baseline under which `expected` members stand decides; never fewer than
    // `expected`.
    count = 0;
    for (const auto& baseline : b.baselines) {
      const double limit = std::chrono::duration<double, std::milli>(baseline).count();
      while (count < nodes.size() && nodes[count].cost < limit) ++count;
      if (count >= expected) break;
    }
    count = std::max(count, expected);
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(nodes[i].tag);
  return out;
}

}  // namespace

std::vector<std::string> Router::principalLocked(
    const BalancerState& b, const std::vector<ObservatoryMember>& members) const {
  if (!b.override.empty()) return {b.override};
  auto candidates = candidatesLocked(b);
  bool observed = static_cast<bool>(members_);
  switch (b.config.strategy) {
    case BalancerStrategy::kRandom:
    case BalancerStrategy::kRoundRobin:
      if (!observed) return candidates;
      return aliveOrdered(candidates, members);
    case BalancerStrategy::kLeastPing: {
      auto alive = aliveOrdered(candidates, members);
      if (alive.size() > 1) alive.resize(1);
      return alive;
    }
    case BalancerStrategy::kLeastLoad:
      return leastLoaded(b.config, candidates, members);
  }
  return {};
}

util::Result<std::vector<std::string>> Router::PrincipalTargets(const std::string& balancer) const {
  MembersSource src;
  {
    std::lock_guard lock(mu_);
    src = members_;
  }
  std::vector<ObservatoryMember> members;
  if (src) members = src();
  orderMembers(members);
  std::lock_guard lock(mu_);
  auto it = balancers_.find(balancer);
  if (it == balancers_.end()) return util::fail(noBalancer(balancer));
  return principalLocked(it->second, members);
}

std::string Router::strategyPickLocked(BalancerState& b,
                                       const std::vector<ObservatoryMember>& members) {
  auto picks = principalLocked(BalancerState{b.config, {}, b.next}, members);
  if (picks.empty()) return {};
  switch (b.config.strategy) {
    case BalancerStrategy::kRoundRobin:
      return picks[b.next++ % picks.size()];
    case BalancerStrategy::kLeastPing:
      return picks.front();
    case BalancerStrategy::kRandom:
    case BalancerStrategy::kLeastLoad: {
      std::uniform_int_distribution<std::size_t> d(0, picks.size() - 1);
      return picks[d(rng_)];
    }
  }
  return {};
}

util::Result<std::string> Router::PickBalancer(const std::string& balancer) {
  MembersSource src;
  {
    std::lock_guard lock(mu_);
    src = members_;
  }
  // The observatory is asked before the lock is taken: it is outside code.
  std::vector<ObservatoryMember> members;
  if (src) members = src();
  orderMembers(members);
  std::lock_guard lock(mu_);
  auto it = balancers_.find(balancer);
  if (it == balancers_.end()) return util::fail(noBalancer(balancer));
  auto& b = it->second;
  if (!b.override.empty()) return b.override;
  auto picked = strategyPickLocked(b, members);
  if (!picked.empty()) return picked;
  return b.config.fallbackTag;
}

util::Result<std::string> Router::pick(const net::Destination& dest, bool placeholder,
                                       const std::vector<boost::asio::ip::address>& resolved,
                                       bool* matched) {
  *matched = false;
  for (const auto& rule : routing_.rules) {
    if (!rule.matches(dest, placeholder, resolved)) continue;
    *matched = true;
    if (!rule.outboundTag.empty()) return rule.outboundTag;
    return PickBalancer(rule.balancerTag);
  }
  return std::string();
}

util::Result<std::string> Router::PickRouteNow(const net::Destination& dest) {
  bool matched = false;
  return pick(dest, false, {}, &matched);
}

util::Result<std::string> Router::PickTag(net::Network network, std::uint16_t port) {
  bool matched = false;
  net::Destination placeholder(net::Address(), port, network);
  return pick(placeholder, true, {}, &matched);
}

util::Task<util::Result<std::string>> Router::PickRoute(util::Context ctx, net::Destination dest) {
  const auto strategy = routing_.domainStrategy;
  bool wantsIp = std::any_of(routing_.rules.begin(), routing_.rules.end(), ruleWantsIp);
  bool canResolve = dest.address.isDomain() && dns_ && wantsIp && strategy != DomainStrategy::kAsIs;
  std::vector<boost::asio::ip::address> resolved;
  if (canResolve && strategy == DomainStrategy::kIPOnDemand) {
    auto lookup = dns_->Resolve(ctx, dest.address.domainName());
    auto addrs = co_await std::move(lookup);
    if (addrs) resolved = *addrs;
  }
  bool matched = false;
  auto first = pick(dest, false, resolved, &matched);
  if (!first || matched || !canResolve || strategy != DomainStrategy::kIPIfNonMatch)
    co_return first;
  auto lookup = dns_->Resolve(ctx, dest.address.domainName());
  auto addrs = co_await std::move(lookup);
  if (!addrs) co_return first;
  co_return pick(dest, false, *addrs, &matched);
}

}  // namespace engines::xray
