/*
 * Keeps a locked list of stop functions, a weak map from instance id to drain record, and a
 * watermark of ended epochs. Work that outlives its stream is registered with flowDrainAdd() and
 * leaves the list through the returned function or through endFlowDrains(), whichever comes first.
 * A record compares its bound epoch with the current epoch and the watermark to decide whether
 * closing its instance merely retires it or ends its drains. Replacing an instance raises the
 * watermark and then ends the drains of all owners.
 */
#include "core/config/xray/drains.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/config/reconnect/epoch.h"

namespace config::xray {

namespace {

struct Entry {
  const void* owner;
  std::function<void()> stop;
};

struct Registry {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, Entry> entries;
};

Registry& registry() {
  // Allocated once and not freed, so code that still unregisters drains during static destruction
  // finds a live mutex and map.
  static auto* r = new Registry();
  return *r;
}

struct RecordMap {
  std::mutex mu;
  std::map<engines::xray::InstanceId, std::weak_ptr<xrayInstDrains>> byId;
};

RecordMap& records() {
  static auto* m = new RecordMap();
  return *m;
}

std::atomic<std::int64_t> gEndedEpoch{0};

std::int64_t processEpoch() {
  return static_cast<std::int64_t>(reconnect::connectionEpoch().current());
}

}  // namespace

std::function<void()> flowDrainAdd(const void* owner, std::function<void()> stop) {
  auto& r = registry();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(r.mu);
    id = r.next++;
    r.entries.emplace(id, Entry{owner, std::move(stop)});
  }
  // Captures the id alone, so it keeps neither owner nor stop function alive. Ids are not reused,
  // so a call after endFlowDrains() has taken the entry erases nothing.
  return [id] {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.entries.erase(id);
  };
}

int endFlowDrains(const void* owner) {
  auto& r = registry();
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(r.mu);
    for (auto it = r.entries.begin(); it != r.entries.end();) {
      if (owner == nullptr || it->second.owner == owner) {
        stops.push_back(std::move(it->second.stop));
        it = r.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // A stop function may register or unregister drains of its own: never under the mutex.
  for (auto& s : stops)
    if (s) s();
  // Entries with an empty stop function are counted too, although there was nothing to call.
  return static_cast<int>(stops.size());
}

int flowDrainCount() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return static_cast<int>(r.entries.size());
}

xrayInstDrains::xrayInstDrains(EpochFn epochNow) : epochNow_(std::move(epochNow)) {}

std::int64_t xrayInstDrains::epochNow() const {
  return epochNow_ ? epochNow_() : processEpoch();
}

void xrayInstDrains::bind(std::int64_t epoch) {
  std::int64_t unbound = 0;
  // Zero means unbound, so a second bind loses the exchange and the first epoch stays.
  session.compare_exchange_strong(unbound, epoch);
}

bool xrayInstDrains::sessionEnded() const {
  if (stopped.load()) return true;
  const auto s = session.load();
  if (s == 0) return false;
  // With session 5, either a current epoch of 6 or a watermark of 5 ends it.
  return s != epochNow() || s <= gEndedEpoch.load();
}

void xrayInstDrains::Close() {
  // An unbound record (session 0) fails this test and is stopped, although sessionEnded() reports
  // false for it until then.
  if (!stopped.load() && session.load() != 0 && session.load() == epochNow() &&
      session.load() > gEndedEpoch.load()) {
    retired.store(true);
    return;
  }
  stop();
}

void xrayInstDrains::stop() {
  // Set before the drains end, so a stop function that asks sessionEnded() already gets true.
  stopped.store(true);
  endFlowDrains(this);
}

std::shared_ptr<xrayInstDrains> xrayInstDrainsAttach(engines::xray::Instance& inst,
                                                     xrayInstDrains::EpochFn epochNow) {
  auto rec = std::make_shared<xrayInstDrains>(std::move(epochNow));
  inst.AddFeature(rec);
  auto& m = records();
  std::lock_guard lock(m.mu);
  // Dead records are swept at each attach, which keeps the map from growing with every instance
  // ever made.
  std::erase_if(m.byId, [](const auto& kv) { return kv.second.expired(); });
  m.byId[inst.id()] = rec;
  return rec;
}

std::shared_ptr<xrayInstDrains> xrayInstDrainsOf(engines::xray::InstanceId id) {
  auto& m = records();
  std::lock_guard lock(m.mu);
  auto it = m.byId.find(id);
  return it == m.byId.end() ? nullptr : it->second.lock();
}

void xrayInstDrainsBind(const engines::xray::Instance& inst, std::int64_t epoch) {
  if (auto rec = xrayInstDrainsOf(inst.id())) rec->bind(epoch);
}

void stopSessionDrains(const std::shared_ptr<engines::xray::Instance>& previous) {
  std::shared_ptr<xrayInstDrains> rec;
  if (previous) rec = xrayInstDrainsOf(previous->id());
  if (rec) rec->stopped.store(true);
  const auto now = rec ? rec->epochNow() : processEpoch();
  auto cur = gEndedEpoch.load();
  // A failed exchange reloads cur, so the mark can only rise: at 7, a caller with epoch 5 leaves
  // it alone.
  while (cur < now && !gEndedEpoch.compare_exchange_weak(cur, now)) {
  }
  endFlowDrains(nullptr);
}

std::int64_t xrayEndedEpoch() {
  return gEndedEpoch.load();
}

}  // namespace config::xray
