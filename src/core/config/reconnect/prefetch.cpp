/*
 * Holds one fetched configuration in memory together with the extras that were in force when it
 * was stored. A store reads the extras through one hook and then overwrites the whole entry under
 * the mutex; a take checks epoch, age and core kind, copies the content out and hands the extras
 * back through the other hook. Both hooks run with the mutex released, so a hook may take its own
 * lock.
 */
#include "core/config/reconnect/prefetch.h"

#include "util/runtime.h"

namespace config::reconnect {

PrefetchSlot::PrefetchSlot(const util::Clock& clock, const ConnectionEpoch& epoch)
    : clock_(clock), epoch_(epoch) {}

void PrefetchSlot::setExtrasHooks(PrefetchExtrasHooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

void PrefetchSlot::storePrefetchedConfigKind(std::uint64_t epoch, std::string_view coreKind,
                                             std::string bytes) {
  if (bytes.empty() || epoch != epoch_.current()) return;
  std::function<std::any()> current;
  {
    std::lock_guard lock(mu_);
    current = hooks_.current;
  }
  // Read outside the slot's lock: the hook takes the xray transport's own lock.
  std::any extras = current ? current() : std::any();
  std::lock_guard lock(mu_);
  bytes_ = std::move(bytes);
  extras_ = std::move(extras);
  storedAt_ = clock_.now();
  storedEpoch_ = epoch;
  coreKind_ = std::string(coreKind);
}

std::string PrefetchSlot::takePrefetchedConfigKind(std::uint64_t epoch, std::string_view coreKind) {
  std::any extras;
  std::function<void(const std::any&)> publish;
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    if (bytes_.empty() || storedEpoch_ != epoch) return {};
    // An entry aged exactly 900 seconds still passes; an older one stays in the slot but is
    // refused.
    if (clock_.now() - storedAt_ > kPrefetchMaxAge) return {};
    if (!coreKind.empty() && !coreKind_.empty() && coreKind != coreKind_) return {};
    extras = extras_;
    publish = hooks_.publish;
    bytes = bytes_;
  }
  // Without stored extras nothing is published, so those in force stay as they are.
  if (extras.has_value() && publish) publish(extras);
  return bytes;
}

void PrefetchSlot::clearPrefetchedConfig() {
  std::lock_guard lock(mu_);
  bytes_.clear();
  extras_.reset();
  coreKind_.clear();
}

PrefetchSlot& prefetchedConfig() {
  static PrefetchSlot* slot = new PrefetchSlot(util::Runtime::global().clock(), connectionEpoch());
  return *slot;
}

}  // namespace config::reconnect
