#include "core/config/singbox/reuse.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace config::singbox {

namespace {

constexpr auto kReuseFor = std::chrono::seconds(30);

std::atomic<bool> gDesktop{false};

struct Store {
  std::mutex mu;
  std::optional<sbReuseEntry> entry;
};
Store& store() {
  static auto* s = new Store();
  return *s;
}

struct Retained {
  std::mutex mu;
  std::weak_ptr<void> instance;
};
Retained& retained() {
  static auto* r = new Retained();
  return *r;
}

bool isRetained(const std::shared_ptr<void>& instance) {
  auto& r = retained();
  std::lock_guard lock(r.mu);
  return !r.instance.owner_before(instance) && !instance.owner_before(r.instance) &&
         !r.instance.expired();
}

}  // namespace

void setDesktopExtension(bool on) {
  gDesktop.store(on);
}

bool desktopExtension() {
  return gDesktop.load();
}

void sbReusePut(sbReuseEntry entry, util::TimePoint now) {
  if (!desktopExtension()) return;
  entry.expires = now + kReuseFor;
  std::optional<sbReuseEntry> old;
  {
    auto& s = store();
    std::lock_guard lock(s.mu);
    old = std::move(s.entry);
    s.entry = std::move(entry);
  }
  // A replaced entry's instance is let go outside the lock: its owner may close it now.
}

std::optional<sbReuseEntry> sbReuseTake(const std::string& key, util::TimePoint now) {
  std::optional<sbReuseEntry> e;
  {
    auto& s = store();
    std::lock_guard lock(s.mu);
    e = std::move(s.entry);
    s.entry.reset();
  }
  if (!e || e->key != key || now >= e->expires || !e->instance || !e->pairMaker ||
      !isRetained(e->instance)) {
    return std::nullopt;
  }
  return e;
}

void ClearSingboxReuse() {
  std::optional<sbReuseEntry> old;
  auto& s = store();
  std::lock_guard lock(s.mu);
  old = std::move(s.entry);
  s.entry.reset();
}

void retainInstance(std::shared_ptr<void> instance) {
  auto& r = retained();
  std::lock_guard lock(r.mu);
  r.instance = instance;
}

void closeAbandonedBox() {
  auto& r = retained();
  std::lock_guard lock(r.mu);
  r.instance.reset();
}

}  // namespace config::singbox
