#include "core/config/legsel/bulk_budget.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>

namespace config::legsel {

namespace {

using namespace std::chrono_literals;
using util::Duration;
using util::TimePoint;

constexpr Duration kWindow = 1h;
constexpr Duration kRecordLife = 30min;
constexpr Duration kStreakStep = 1h;

struct Budget {
  std::mutex mu;
  std::vector<TimePoint> main, one, stay;
  std::map<std::string, TimePoint, std::less<>> pass, unjudged;
  std::map<std::string, legBulkStreak, std::less<>> streaks;
};

Budget& budget() {
  // Never destroyed: a selector's last effect may run while the process exits.
  static Budget* b = new Budget();
  return *b;
}

bool withinWindow(TimePoint e, TimePoint now) {
  Duration gap = now > e ? now - e : e - now;
  return gap < kWindow;
}

// Starts more than an hour away in either direction no longer count; one exactly an hour old has
// just left the window.
void prune(std::vector<TimePoint>& list, TimePoint now) {
  std::erase_if(list, [&](TimePoint e) { return !withinWindow(e, now); });
}

bool room(std::vector<TimePoint>& list, int size, TimePoint now, bool take) {
  prune(list, now);
  if (static_cast<int>(list.size()) >= size) return false;
  if (take) list.push_back(now);
  return true;
}

void removeOne(std::vector<TimePoint>& list, TimePoint start) {
  auto it = std::find(list.begin(), list.end(), start);
  if (it != list.end()) list.erase(it);
}

std::string recordKey(std::string_view id, std::string_view netKey) {
  std::string k(id);
  k += '|';
  k += netKey;
  return k;
}

void noteRecord(std::map<std::string, TimePoint, std::less<>>& records, std::string_view id,
                std::string_view netKey, TimePoint now) {
  if (id.empty()) return;
  std::erase_if(records, [&](const auto& kv) { return now - kv.second >= kRecordLife; });
  records[recordKey(id, netKey)] = now;
}

bool recent(const std::map<std::string, TimePoint, std::less<>>& records, std::string_view id,
            std::string_view netKey, TimePoint now) {
  if (id.empty()) return false;
  auto it = records.find(recordKey(id, netKey));
  if (it == records.end()) return false;
  return it->second <= now && now - it->second < kRecordLife;
}

int decayed(const legBulkStreak& s, TimePoint now) {
  std::int64_t hours = now > s.until ? (now - s.until) / kStreakStep : 0;
  return static_cast<int>(std::max<std::int64_t>(s.n - hours, 0));
}

}  // namespace

std::string legBulkStreakKey(std::string_view id, std::string_view netKey, std::string_view kind) {
  std::string k = recordKey(id, netKey);
  k += kind;
  return k;
}

bool legBulkRoom(TimePoint now, bool take) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return room(b.main, kLegBulkPerHour, now, take);
}

int legBulkLeft(TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  auto within = std::count_if(b.main.begin(), b.main.end(),
                              [&](TimePoint e) { return withinWindow(e, now); });
  return std::max(0, kLegBulkPerHour - static_cast<int>(within));
}

Duration legBulkNextRoom(TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  std::vector<TimePoint> within;
  for (TimePoint e : b.main) {
    if (withinWindow(e, now)) within.push_back(e);
  }
  if (static_cast<int>(within.size()) < kLegBulkPerHour) return Duration::zero();
  // Room returns when the 8th-newest start turns an hour old.
  std::sort(within.begin(), within.end(), std::greater<>());
  TimePoint eighth = within[kLegBulkPerHour - 1];
  return std::max(Duration::zero(), eighth + kWindow - now);
}

bool legBulkOneRoom(TimePoint now, bool take) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return room(b.one, kLegBulkOnePerHour, now, take);
}

bool legStayBulkRoom(TimePoint now, bool take) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return room(b.stay, kLegStayBulkPerHour, now, take);
}

void legBulkRefund(TimePoint start) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  removeOne(b.one, start);
  removeOne(b.main, start);
}

void legStayBulkRefund(TimePoint start) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  removeOne(b.stay, start);
}

bool legBulkPassedRecently(std::string_view id, std::string_view netKey, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return recent(b.pass, id, netKey, now);
}

bool legBulkUnjudgedRecently(std::string_view id, std::string_view netKey, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return recent(b.unjudged, id, netKey, now);
}

void legBulkNotePass(std::string_view id, std::string_view netKey, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  noteRecord(b.pass, id, netKey, now);
}

void legBulkNoteUnjudged(std::string_view id, std::string_view netKey, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  noteRecord(b.unjudged, id, netKey, now);
}

void legBulkForgetPass(std::string_view id, std::string_view netKey) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  std::string k = recordKey(id, netKey);
  b.pass.erase(k);
  b.unjudged.erase(k);
}

std::optional<legBulkStreak> legBulkStreakOf(const std::string& key, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  auto it = b.streaks.find(key);
  if (it == b.streaks.end()) return std::nullopt;
  int n = decayed(it->second, now);
  if (n <= 0) {
    b.streaks.erase(it);
    return std::nullopt;
  }
  return legBulkStreak{n, it->second.until};
}

void legBulkNoteStreak(const std::string& key, int n, TimePoint until, TimePoint now) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  std::erase_if(b.streaks, [&](const auto& kv) { return decayed(kv.second, now) <= 0; });
  b.streaks[key] = legBulkStreak{n, until};
}

void legBulkEndStreaks(std::string_view id, std::string_view netKey,
                       const std::vector<std::string_view>& kinds) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  std::vector<std::string_view> all(std::begin(kLegStreakKinds), std::end(kLegStreakKinds));
  for (std::string_view kind : kinds.empty() ? all : kinds) {
    b.streaks.erase(legBulkStreakKey(id, netKey, kind));
  }
}

void legBulkResetForTest() {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  b.main.clear();
  b.one.clear();
  b.stay.clear();
  b.pass.clear();
  b.unjudged.clear();
  b.streaks.clear();
}

}  // namespace config::legsel
