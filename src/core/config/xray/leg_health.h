// The transport's health record of its legs: dial failures before a first byte counted into a
// streak per leg, so repeated failures become one signal that a leg is dead, and a plan that moves
// new connections of each balancer away from a dead leg when no leg selector does it.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/route_switch.h"
#include "util/clock.h"

namespace config::xray {

inline constexpr util::Duration kLegStreakWindow = std::chrono::seconds(30);
inline constexpr util::Duration kLegStreakGap = std::chrono::seconds(5);
inline constexpr int kLegStreakDead = 3;

// The dead-leg pins without a selector: how long a pin may last, how long a leg stays silent
// before it counts, and how often the pin's watcher looks at the observatory.
struct xrayDeadLegTiming {
  util::Duration silence = std::chrono::seconds(6);
  util::Duration pinMax = std::chrono::seconds(300);
  util::Duration recheck = std::chrono::seconds(15);
};

struct xrayLegStreak {
  util::TimePoint since{}, last{};
  int count = 0;
  std::vector<std::string> dests;
  std::string why;
};

// How a refused dial was refused: "remote error", "local" (a firewall rule on this device) or
// "refused" (the server); empty when the error is no refusal.
std::string xrayLegRefusalKind(const std::string& error);

class xrayLegHealth {
 public:
  explicit xrayLegHealth(util::Clock& clock) : clock_(clock) {}

  // Counts a dial failure of `tag`; returns why the leg is dead when this failure makes it so.
  std::optional<std::string> recordAt(const std::string& tag, const std::string& dest,
                                      const std::string& why);
  // The legs whose streak qualifies within the window and that have not answered since.
  std::vector<std::string> suspects();
  void noteAnswered(const std::string& tag);
  bool answeredSince(const std::string& tag, util::TimePoint since) const;
  void noteBackgroundMiss(const std::string& tag);
  // The leg of a background miss within `within`, or empty.
  std::string lastBackgroundMiss(util::Duration within) const;
  void clear(const std::string& tag);
  void reset();

 private:
  bool qualifies(const xrayLegStreak& s, util::TimePoint now) const;

  util::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, xrayLegStreak> streaks_;
  std::map<std::string, util::TimePoint> answered_;
  std::string bgMiss_;
  util::TimePoint bgMissAt_{};
};

// For a dead leg no selector owns: per balancer that may route to it, an alive alternative it
// selects. `picks` are the balancers' current picks.
XrayRouteSwitchPlan xrayPlanDeadLegFailover(
    const std::string& dead, const std::vector<xrayBalancer>& balancers,
    const std::vector<xrayMember>& members,
    const std::map<std::string, std::vector<std::string>>& picks,
    const std::vector<std::string>& suspects);

}  // namespace config::xray
