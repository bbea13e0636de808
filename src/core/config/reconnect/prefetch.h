// The prefetched configuration: the last configuration fetched in the background, kept for a DEAD
// cycle whose live fetch fails. It belongs to one connection epoch and one core kind and goes
// stale after kPrefetchMaxAge. A take does not empty the slot: a later DEAD cycle may take it
// again.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/config/reconnect/epoch.h"
#include "util/clock.h"

namespace config::reconnect {

inline constexpr util::Duration kPrefetchMaxAge = std::chrono::seconds(900);

// The xray engine's TLS fingerprint extras travel with the configuration they were fetched with.
// The xray transport installs these; an empty std::any means "no extras".
struct PrefetchExtrasHooks {
  std::function<std::any()> current;             // a copy of the extras now in force
  std::function<void(const std::any&)> publish;  // makes a copy the extras in force
};

class PrefetchSlot {
 public:
  PrefetchSlot(const util::Clock& clock, const ConnectionEpoch& epoch);

  void setExtrasHooks(PrefetchExtrasHooks hooks);

  // Ignored for empty bytes or an epoch that is not the current one.
  void storePrefetchedConfigKind(std::uint64_t epoch, std::string_view coreKind, std::string bytes);
  // The bytes stored for `epoch` within kPrefetchMaxAge, when the core kinds do not disagree
  // (an empty kind on either side matches); else empty.
  std::string takePrefetchedConfigKind(std::uint64_t epoch, std::string_view coreKind);
  void clearPrefetchedConfig();

 private:
  const util::Clock& clock_;
  const ConnectionEpoch& epoch_;
  std::mutex mu_;
  PrefetchExtrasHooks hooks_;
  std::string bytes_;
  std::any extras_;
  util::TimePoint storedAt_{};
  std::uint64_t storedEpoch_ = 0;
  std::string coreKind_;
};

PrefetchSlot& prefetchedConfig();

}  // namespace config::reconnect
