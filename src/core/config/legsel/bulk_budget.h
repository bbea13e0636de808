// The process-wide bulk-probe budget: every bulk probe downloads through a leg, so the process
// allows only so many per hour, over all selectors. Beside it, short-lived records of bulk checks
// whose answer is already known (a pass, an unjudged result, a streak of unsettled checks), so a
// selector does not ask again what it just learned. All of it lives in memory under one mutex;
// every operation takes the time it works at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace config::legsel {

inline constexpr int kLegBulkPerHour = 8;       // bulk probes of any kind
inline constexpr int kLegBulkOnePerHour = 2;    // checks of a single destination
inline constexpr int kLegStayBulkPerHour = 12;  // asks of kept legs while a frozen leg is kept

// The seven kinds of bulk check, as the suffixes of their streak keys.
inline constexpr std::string_view kLegStreakWeak = "|weak";
inline constexpr std::string_view kLegStreakDeep = "|deep";
inline constexpr std::string_view kLegStreakFresh = "|fresh";
inline constexpr std::string_view kLegStreakOne = "|one";
inline constexpr std::string_view kLegStreakWd = "|wd";
inline constexpr std::string_view kLegStreakPair = "|pair";
inline constexpr std::string_view kLegStreakDns = "|dns";
inline constexpr std::string_view kLegStreakKinds[] = {
    kLegStreakWeak, kLegStreakDeep, kLegStreakFresh, kLegStreakOne,
    kLegStreakWd,   kLegStreakPair, kLegStreakDns};

struct legBulkStreak {
  int n = 0;
  util::TimePoint until{};
};

// The streak key of a leg on a network for one kind (a suffix above).
std::string legBulkStreakKey(std::string_view id, std::string_view netKey, std::string_view kind);

// A bulk start: true when the hour has room; `take` books `now`.
bool legBulkRoom(util::TimePoint now, bool take);
int legBulkLeft(util::TimePoint now);
// Zero while there is room; else how long until the oldest of the last starts leaves the hour.
util::Duration legBulkNextRoom(util::TimePoint now);
bool legBulkOneRoom(util::TimePoint now, bool take);
bool legStayBulkRoom(util::TimePoint now, bool take);
// Gives back a start that turned out not to need the budget (main and one-destination lists).
void legBulkRefund(util::TimePoint start);
void legStayBulkRefund(util::TimePoint start);

bool legBulkPassedRecently(std::string_view id, std::string_view netKey, util::TimePoint now);
bool legBulkUnjudgedRecently(std::string_view id, std::string_view netKey, util::TimePoint now);
void legBulkNotePass(std::string_view id, std::string_view netKey, util::TimePoint now);
void legBulkNoteUnjudged(std::string_view id, std::string_view netKey, util::TimePoint now);
// Forgets both the pass and the unjudged record.
void legBulkForgetPass(std::string_view id, std::string_view netKey);

// The streak with one count taken off per whole hour since its `until`; nothing (and the record
// is dropped) once it has decayed to zero.
std::optional<legBulkStreak> legBulkStreakOf(const std::string& key, util::TimePoint now);
void legBulkNoteStreak(const std::string& key, int n, util::TimePoint until, util::TimePoint now);
// Ends the streaks of the given kinds (all seven when `kinds` is empty).
void legBulkEndStreaks(std::string_view id, std::string_view netKey,
                       const std::vector<std::string_view>& kinds = {});

// Empties every list and record (tests).
void legBulkResetForTest();

}  // namespace config::legsel
