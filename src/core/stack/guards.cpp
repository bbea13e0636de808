#include "core/stack/guards.h"

#include <mutex>
#include <set>

#include "util/log.h"

namespace stack {

GuardCounters& guards() {
  static GuardCounters g;
  return g;
}

std::string GuardStats() {
  const auto& g = guards();
  auto v = [](const std::atomic<std::int64_t>& a) { return std::to_string(a.load()); };
  return "tcpconn guards: writeMid=" + v(g.writeMid) + " writeNil=" + v(g.writeNil) +
         " closeWrite=" + v(g.closeWrite) + " refusedSkip=" + v(g.refusedSkip) +
         " abortFreed=" + v(g.abortFreed) + " closeFreed=" + v(g.closeFreed) +
         " rxClosedFree=" + v(g.rxClosedFree) + " udpStaleGen=" + v(g.udpStaleGen) +
         " idleHalfClose=" + v(g.idleHalfClose) + " recvStall=" + v(g.recvStall) +
         " timeWaitFree=" + v(g.timeWaitFree) + " ownedFree=" + v(g.ownedFree) +
         " stalePcb=" + v(g.stalePcb) + " orphanPcb=" + v(g.orphanPcb) +
         " flowReset=" + v(g.flowReset);
}

void warnOnce(std::string_view text) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  {
    std::lock_guard lock(mu);
    if (seen.count(text) != 0) return;
    seen.emplace(text);
  }
  util::log::warn(text);
}

}  // namespace stack
