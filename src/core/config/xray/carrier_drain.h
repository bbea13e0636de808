// The carrier drain: a closing flow's TCP carriers stay open, their sending side shut behind the
// queued data, until the node has acknowledged what the application sent, the queue stops moving
// for the stall time or the cap runs out. Drains counted against the process-wide limit take one of
// 32 slots; a counted drain refused at the limit says so, since what it held may be lost.
//
// Ownership: the drain holds its connections strongly until it ends; whoever polls `over` owns the
// drain and calls `end` once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/carrier_send.h"
#include "net/stream.h"
#include "util/clock.h"

namespace config::xray {

inline constexpr int kXrayCarrierDrainSlots = 32;
inline constexpr util::Duration kXrayCarrierDrainStall = std::chrono::seconds(30);
inline constexpr util::Duration kXrayCarrierDrainMax = std::chrono::seconds(300);
inline constexpr util::Duration kXrayCarrierDrainPoll = std::chrono::milliseconds(100);
// Layers carrierDrainSocket looks through before it gives up.
inline constexpr int kXrayCarrierUnwrapDepth = 16;

using xrayCarrierStateFn =
    std::function<util::Result<xrayCarrierSend>(const std::shared_ptr<net::StreamConn>&)>;
using xrayLineSink = std::function<void(const std::string&)>;

struct xrayCarrierDrain {
  std::vector<std::shared_ptr<net::StreamConn>> conns;
  std::vector<xrayCarrierSend> marks;
  std::vector<bool> fin;  // the sending side was shut
  util::TimePoint start, progAt;
  util::Duration stall{}, max{};
  bool blind = false;
  bool ended = false;
  bool counted = false;
  xrayCarrierStateFn state;
  xrayLineSink log;

  // Reads every kept connection; true when the drain is over (all acknowledged or gone, forced,
  // stalled or out of time). Logs why when it ends by a limit.
  bool over(util::TimePoint now, bool force);
  // Releases a counted drain's slot; once.
  void end();
};

// Starts a drain over the connections that still hold unacknowledged data; null when none does,
// or when a counted drain finds every slot taken (logged through `log`).
std::shared_ptr<xrayCarrierDrain> xrayCarrierDrainBegin(
    const std::vector<std::shared_ptr<net::StreamConn>>& conns, util::TimePoint now,
    util::Duration stall, util::Duration max, xrayCarrierStateFn state, bool counted,
    xrayLineSink log);

// The TCP socket connection under `conn`, found through at most 16 layers; null when none.
std::shared_ptr<net::StreamConn> carrierDrainSocket(const std::shared_ptr<net::StreamConn>& conn);

// Process-wide counters.
int xrayCarrierDrainsRunning();
std::uint64_t xrayCarrierDrainRefusals();
std::uint64_t xrayCarrierDrainsStarted();

}  // namespace config::xray
