// Counters of the adapter's safety guards and the once-per-process warnings that go with them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace stack {

struct GuardCounters {
  std::atomic<std::int64_t> writeMid{0}, writeNil{0}, closeWrite{0}, refusedSkip{0}, abortFreed{0},
      closeFreed{0}, rxClosedFree{0}, udpStaleGen{0}, idleHalfClose{0}, recvStall{0},
      timeWaitFree{0}, ownedFree{0}, stalePcb{0}, orphanPcb{0}, flowReset{0};
  // Packets dropped on input because nothing could take them (no handler registered, a listener
  // or UDP pcb could not be made). Not part of the guard line.
  std::atomic<std::int64_t> inputDropped{0};
};

GuardCounters& guards();

// "tcpconn guards: writeMid=%d ...": the counters in their fixed order.
std::string GuardStats();

// Logs `text` at warning level the first time it is seen in this process.
void warnOnce(std::string_view text);

}  // namespace stack
