/*
 * Decides, call by call, whether a mux worker of a retired instance stays open until its queued
 * data has gone: true means keep it, false means let it close. Each worker has one record, found
 * by address in a shared map, which moves from unheld to held to over and never back. A held
 * record first waits for the uplink to go quiet and for signs that the connections still send,
 * then hands them to a carrier drain whose end ends the hold. The map's mutex guards the lookup
 * and the record's own mutex guards its state.
 */
#include "core/config/xray/mux_hold.h"

#include <atomic>
#include <map>

#include "util/duration_text.h"

namespace config::xray {

namespace {

// Raised once when a record becomes held and lowered once in endLocked, so both must stay paired.
std::atomic<int> gHeld{0};
std::atomic<std::uint64_t> gRefused{0};

// The worker is held weakly so that the map does not keep a finished one alive.
struct Entry {
  std::weak_ptr<proto::mux::Worker> worker;
  std::shared_ptr<xrayMuxCarrier> rec;
};

struct RecordMap {
  std::mutex mu;
  std::map<const proto::mux::Worker*, Entry> byWorker;
};

RecordMap& recordMap() {
  // Never freed, so threads still running during static destruction can go on using it.
  static auto* m = new RecordMap();
  return *m;
}

constexpr const char* kRetiredLine = "[xray] a retired instance's Mux.Cool / XUDP connection was ";

// Under rec.mu: ends a held record once.
void endLocked(xrayMuxCarrier& rec) {
  if (rec.over) return;
  rec.over = true;
  // A record that ends before it was held has added nothing to gHeld and must not lower it.
  if (!rec.held) return;
  gHeld.fetch_sub(1);
  if (rec.cd) rec.cd->end();
  if (rec.done) rec.done();
  rec.done = nullptr;
}

void endRecord(const std::shared_ptr<xrayMuxCarrier>& rec) {
  std::lock_guard lock(rec->mu);
  endLocked(*rec);
}

// Records of workers that closed or were collected end (their count falls) and leave the map.
void sweep() {
  // Ended only after the map's lock is released, so the two mutexes are not nested here.
  std::vector<std::shared_ptr<xrayMuxCarrier>> gone;
  {
    auto& m = recordMap();
    std::lock_guard lock(m.mu);
    for (auto it = m.byWorker.begin(); it != m.byWorker.end();) {
      auto w = it->second.worker.lock();
      if (!w || w->closed()) {
        gone.push_back(it->second.rec);
        it = m.byWorker.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) endRecord(r);
}

}  // namespace

int xrayMuxHeld() {
  return gHeld.load();
}
std::uint64_t xrayMuxHoldRefusals() {
  return gRefused.load();
}

std::shared_ptr<xrayMuxCarrier> xrayMuxCarrierOf(const std::shared_ptr<proto::mux::Worker>& w) {
  std::shared_ptr<xrayMuxCarrier> stale, rec;
  {
    auto& m = recordMap();
    std::lock_guard lock(m.mu);
    auto& e = m.byWorker[w.get()];
    // An address can be reused by a new worker, so the key alone proves nothing; the weak pointer
    // must still lead to this same worker.
    if (e.rec && e.worker.lock() == w) return e.rec;
    // A record left by a collected worker at the same address ends here.
    stale = std::move(e.rec);
    e.worker = w;
    e.rec = std::make_shared<xrayMuxCarrier>();
    if (auto tcp = carrierDrainSocket(w->carrier())) e.rec->conns.push_back(tcp);
    rec = e.rec;
  }
  if (stale) endRecord(stale);
  return rec;
}

bool xrayMuxRetiredHold(const std::shared_ptr<proto::mux::Worker>& worker, bool uplinkBusy,
                        const xrayMuxHoldEnv& env) {
  if (!worker || !env.clock || !env.state) return false;
  sweep();
  auto rec = xrayMuxCarrierOf(worker);
  auto drains = env.drainsOf ? env.drainsOf(worker->owner()) : nullptr;
  // Ending the record is final: later calls for this worker stop at the check of `over`.
  if (!drains || !drains->retired.load() || drains->sessionEnded()) {
    endRecord(rec);
    return false;
  }
  const auto now = env.clock->now();
  auto log = [&](const std::string& line) {
    if (env.log) env.log(line);
  };
  std::unique_lock lock(rec->mu);
  if (rec->over) return false;
  if (!rec->held) {
    if (gHeld.load() >= kXrayMuxHeldMax) {
      // Marking it over also makes a worker count as refused only once.
      rec->over = true;
      const auto refused = gRefused.fetch_add(1) + 1;
      // The log sink is called without the record's mutex.
      lock.unlock();
      log(std::string(kRetiredLine) +
          "closed without waiting for its send queue: " + std::to_string(kXrayMuxHeldMax) +
          " are held already (fix140); what it still held may be lost; " + std::to_string(refused) +
          " times since the start (fix142)");
      return false;
    }
    rec->held = true;
    rec->start = rec->progAt = now;
    gHeld.fetch_add(1);
    std::weak_ptr<proto::mux::Worker> weakWorker = worker;
    std::weak_ptr<xrayMuxCarrier> weakRec = rec;
    // The callback holds weak pointers, so a registered entry extends neither lifetime. It drops
    // `done` before endLocked, which would otherwise remove an entry already gone, and releases
    // the worker after unlocking the record.
    rec->done = flowDrainAdd(drains.get(), [weakWorker, weakRec] {
      if (auto r = weakRec.lock()) {
        std::lock_guard l(r->mu);
        r->done = nullptr;  // this entry is gone already
        endLocked(*r);
      }
      if (auto w = weakWorker.lock()) w->release();
    });
    // The session may have ended between the first check and the registration, so it is checked
    // again.
    if (drains->sessionEnded()) {
      endLocked(*rec);
      return false;
    }
  }
  // Counted from the start of the hold and tested before both phases, so progress does not extend
  // it.
  if (now - rec->start >= kXrayMuxHoldMax) {
    endLocked(*rec);
    lock.unlock();
    log(std::string(kRetiredLine) + "closed still sending after " +
        util::formatDurationText(kXrayMuxHoldMax) + " (fix140)");
    return false;
  }
  if (!rec->cdTried) {
    bool pending = false, blind = false;
    std::vector<std::shared_ptr<net::StreamConn>> live;
    // Grows with `conns` while keeping earlier samples; `seen` tells a real mark from a default
    // one.
    rec->marks.resize(rec->conns.size());
    rec->seen.resize(rec->conns.size(), false);
    for (std::size_t i = 0; i < rec->conns.size(); ++i) {
      auto c = rec->conns[i].lock();
      if (!c) continue;
      live.push_back(c);
      auto st = env.state(c);
      if (!st || !xrayCarrierHoldsData(*st)) continue;
      pending = true;
      if (st->blind) blind = true;
      // The first sample is only a baseline, so progress shows on a later call at the earliest.
      if (!rec->seen[i]) {
        rec->seen[i] = true;
        rec->marks[i] = *st;
        if (rec->baseAt == util::TimePoint{}) rec->baseAt = now;
      } else if (xrayCarrierSendMoved(rec->marks[i], *st)) {
        rec->marks[i] = *st;
        rec->progAt = now;
        rec->moved = true;
      }
    }
    // Applies only while nothing has ever moved, counting from the first sample with pending data,
    // not from the start of the hold.
    if (pending && !blind && !rec->moved && rec->baseAt != util::TimePoint{} &&
        now - rec->baseAt >= kXrayMuxTookNothing) {
      const auto waited = now - rec->baseAt;
      endLocked(*rec);
      lock.unlock();
      log(std::string(kRetiredLine) + "closed as before: its path took nothing for " +
          util::formatDurationText(waited) + " (fix147)");
      return false;
    }
    // Measured from the latest progress, or from the start of the hold when there was none; a
    // queue that moved and then stalled ends here.
    if (pending && now - rec->progAt >= kXrayMuxNoAck) {
      const auto waited = now - rec->progAt;
      endLocked(*rec);
      lock.unlock();
      log(std::string(kRetiredLine) +
          "closed before it sent what it took: nothing acknowledged for " +
          util::formatDurationText(waited) + " (fix140)");
      return false;
    }
    // The drain starts once the uplink is idle and either nothing is pending, something has moved,
    // or a pending state is blind.
    if (uplinkBusy || (pending && !rec->moved && !blind)) return true;
    rec->cdTried = true;
    rec->cd = xrayCarrierDrainBegin(live, now, kXrayCarrierDrainStall, kXrayCarrierDrainMax,
                                    env.state, false, env.log);
  }
  // Without a drain the hold ends at once.
  if (rec->cd && !rec->cd->over(now, false)) return true;
  endLocked(*rec);
  return false;
}

engines::xray::RetiredHold xrayMuxRetiredHoldWith(util::Clock& clock, xrayLineSink log) {
  xrayMuxHoldEnv env;
  // The returned function keeps this pointer in its copy of `env`, so the clock must outlive it.
  env.clock = &clock;
  env.state = xrayCarrierSendState;
  env.log = std::move(log);
  env.drainsOf = [](std::uint64_t id) { return xrayInstDrainsOf(id); };
  return [env](const std::shared_ptr<proto::mux::Worker>& w, bool busy) {
    return xrayMuxRetiredHold(w, busy, env);
  };
}

}  // namespace config::xray
