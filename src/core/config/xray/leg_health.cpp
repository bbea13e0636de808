/*
 * Keeps a streak of connection failures per tag, decides when it marks the leg as dead, and plans
 * which balancers to move off it. recordAt feeds the streaks, noteAnswered ends them, and suspects
 * lists the tags that still qualify; mu_ guards this shared state. xrayPlanDeadLegFailover touches
 * none of it and works from its arguments alone.
 */
#include "core/config/xray/leg_health.h"

#include <algorithm>

#include "core/config/xray/keys.h"

namespace config::xray {

namespace {

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

// Local causes are tested first and win over a refusal in the same text. A refusal that also
// mentions "remote error" gets its own kind, which qualifies does not accept as early proof.
std::string xrayLegRefusalKind(const std::string& error) {
  std::string e = lowerASCII(error);
  if (contains(e, ": operation not permitted") || contains(e, ": permission denied")) {
    return "local";
  }
  bool refused = contains(e, "connection refused") || contains(e, "actively refused") ||
                 contains(e, "connectex: winapi error #10061");
  if (!refused) return {};
  return contains(e, "remote error") ? "remote error" : "refused";
}

// Takes no lock itself; its callers hold mu_. Below kLegStreakDead failures, the latest reason
// alone decides.
bool xrayLegHealth::qualifies(const xrayLegStreak& s, util::TimePoint now) const {
  if (s.count == 0 || now - s.since > kLegStreakWindow) return false;
  if (s.count >= kLegStreakDead) return true;
  auto kind = xrayLegRefusalKind(s.why);
  return kind == "local" || kind == "refused";
}

std::optional<std::string> xrayLegHealth::recordAt(const std::string& tag, const std::string& dest,
                                                   const std::string& why) {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  xrayLegStreak& s = streaks_[tag];
  if (s.count > 0 && now - s.since > kLegStreakWindow) s = {};
  // Failures close together are one event (a burst of dials that all met the same trouble).
  if (s.count > 0 && now - s.last < kLegStreakGap) {
    // `last` stays put, so the gap runs from the last counted failure: failures at 0, half a gap
    // and one full gap count as two.
    s.why = why;
    return std::nullopt;
  }
  if (s.count == 0) s.since = now;
  s.last = now;
  s.why = why;
  ++s.count;
  if (std::find(s.dests.begin(), s.dests.end(), dest) == s.dests.end()) s.dests.push_back(dest);
  // `now` is read before the lock, so an answer may land in between and be newer than the streak
  // that starts here; such a streak is not reported.
  if (auto a = answered_.find(tag); a != answered_.end() && a->second >= s.since)
    return std::nullopt;
  if (!qualifies(s, now)) return std::nullopt;
  if (s.count >= kLegStreakDead) {
    return std::to_string(s.count) +
           " connections in a row died before their first byte, last: " + why;
  }
  // Below the count limit, qualifies has let through just "local" and "refused", so what falls
  // past this test is a refusal.
  if (xrayLegRefusalKind(why) == "local") {
    return "the device refused the leg's own connection (operation not permitted: a firewall rule "
           "here; the destination does not matter), last: " +
           why;
  }
  return "its server refused the connection (the leg's own server; the destination does not "
         "matter), last: " +
         why;
}

// Streaks are judged again at the current time, so one drops out once its window has passed,
// without any new event.
std::vector<std::string> xrayLegHealth::suspects() {
  const auto now = clock_.now();
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [tag, s] : streaks_) {
    if (!qualifies(s, now)) continue;
    if (auto a = answered_.find(tag); a != answered_.end() && a->second >= s.since) continue;
    out.push_back(tag);
  }
  return out;
}

void xrayLegHealth::noteAnswered(const std::string& tag) {
  std::lock_guard lock(mu_);
  answered_[tag] = clock_.now();
  streaks_.erase(tag);
}

bool xrayLegHealth::answeredSince(const std::string& tag, util::TimePoint since) const {
  std::lock_guard lock(mu_);
  auto it = answered_.find(tag);
  return it != answered_.end() && it->second >= since;
}

// There is one slot for all tags: a newer miss replaces the previous one.
void xrayLegHealth::noteBackgroundMiss(const std::string& tag) {
  std::lock_guard lock(mu_);
  bgMiss_ = tag;
  bgMissAt_ = clock_.now();
}

std::string xrayLegHealth::lastBackgroundMiss(util::Duration within) const {
  std::lock_guard lock(mu_);
  if (bgMiss_.empty() || clock_.now() - bgMissAt_ > within) return {};
  return bgMiss_;
}

// Unlike noteAnswered, this records no answer.
void xrayLegHealth::clear(const std::string& tag) {
  std::lock_guard lock(mu_);
  streaks_.erase(tag);
}

void xrayLegHealth::reset() {
  std::lock_guard lock(mu_);
  streaks_.clear();
  answered_.clear();
  bgMiss_.clear();
  bgMissAt_ = {};
}

XrayRouteSwitchPlan xrayPlanDeadLegFailover(
    const std::string& dead, const std::vector<xrayBalancer>& balancers,
    const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks,
    const std::vector<std::string>& suspects) {
  XrayRouteSwitchPlan plan;
  for (const auto& b : balancers) {
    if (!b.referenced || !xraySelectsAny(b.selector, dead)) continue;
    const std::string label = xrayLegsShown(b.tag);
    std::vector<std::string> current;
    if (auto it = picks.find(b.tag); it != picks.end()) current = it->second;
    // A balancer with no known picks is not taken as routing elsewhere and goes on to get a pin.
    if (!current.empty() && std::find(current.begin(), current.end(), dead) == current.end()) {
      plan.left.push_back(label + ": already routes elsewhere");
      continue;
    }
    const xrayMember* chosen = nullptr;
    for (const auto& m : members) {
      // The first fitting member in the caller's order wins; delayMs is copied to the pin but not
      // compared.
      if (!m.alive || m.tag == dead || !xraySelectsAny(b.selector, m.tag)) continue;
      if (std::find(suspects.begin(), suspects.end(), m.tag) != suspects.end()) continue;
      chosen = &m;
      break;
    }
    if (!chosen) {
      plan.left.push_back(label + ": no ALIVE alternative it selects");
      continue;
    }
    plan.pins.push_back({b.tag, chosen->tag, chosen->delayMs});
  }
  return plan;
}

}  // namespace config::xray
