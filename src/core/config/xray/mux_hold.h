// The hold of a retired instance's Mux.Cool / XUDP carriers: when an instance is replaced within
// its session, a worker whose last stream ended may still have the streams' data in its carrier's
// kernel queue; closing it then would cut that data off. The engine asks before it closes such a
// worker, and the hold keeps it while the queue still moves toward the node, within limits: 8 held
// process-wide, 300 s each, closed at once when its path took nothing for 1.5 s or acknowledged
// nothing for 30 s.
//
// Ownership: one record per worker, in a process-wide map keyed by the worker and holding it
// weakly (a collected worker's record goes with the next sweep); records hold carriers weakly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config/xray/carrier_drain.h"
#include "core/config/xray/drains.h"
#include "proto/mux/worker.h"
#include "util/clock.h"

namespace config::xray {

inline constexpr int kXrayMuxHeldMax = 8;
inline constexpr std::size_t kXrayMuxCarrierConns = 8;
inline constexpr util::Duration kXrayMuxHoldMax = std::chrono::seconds(300);
inline constexpr util::Duration kXrayMuxTookNothing = std::chrono::milliseconds(1500);
inline constexpr util::Duration kXrayMuxNoAck = std::chrono::seconds(30);

struct xrayMuxCarrier {
  std::mutex mu;
  std::vector<std::weak_ptr<net::StreamConn>> conns;
  std::vector<xrayCarrierSend> marks;
  std::vector<bool> seen;
  util::TimePoint baseAt{};
  bool moved = false;
  bool held = false;
  bool over = false;
  util::TimePoint start{}, progAt{};
  bool cdTried = false;
  std::shared_ptr<xrayCarrierDrain> cd;
  std::function<void()> done;
};

// What the hold reads: the time, the kernel's send state, the pool log and the instance's drain
// record (by the worker's owner).
struct xrayMuxHoldEnv {
  util::Clock* clock = nullptr;
  xrayCarrierStateFn state;
  xrayLineSink log;
  std::function<std::shared_ptr<xrayInstDrains>(std::uint64_t instance)> drainsOf;
};

// The engine's retired-worker hold: true keeps the worker open (the engine asks again shortly).
bool xrayMuxRetiredHold(const std::shared_ptr<proto::mux::Worker>& worker, bool uplinkBusy,
                        const xrayMuxHoldEnv& env);
// The hold over the kernel, the process's drain records and `log`.
engines::xray::RetiredHold xrayMuxRetiredHoldWith(util::Clock& clock, xrayLineSink log);

// The record of `worker` (made on first use; the worker's TCP carrier is found under it).
std::shared_ptr<xrayMuxCarrier> xrayMuxCarrierOf(const std::shared_ptr<proto::mux::Worker>& w);
// Records held now; holds refused at the cap since the start.
int xrayMuxHeld();
std::uint64_t xrayMuxHoldRefusals();

}  // namespace config::xray
