// What the adapter needs from lwIP beyond its standard interface, built on lwIP's own extension
// points (one per-pcb extension argument with its destroy callback, and the exported pcb lists):
// every free of a connection's pcb is recorded with a code and reported after the lwIP call that
// freed it returns; the owner check walks the lists; detach drops every callback of a pcb.
#pragma once

#include <cstdint>

struct tcp_pcb;

namespace stack {

// Codes with which a free of a pcb is reported beside lwIP's own -13 (aborted), -14 (reset) and
// -15 (closed).
inline constexpr int kFreedRxClosed = -17;
inline constexpr int kFreedTimeWait = -18;
inline constexpr int kFreedOther = -19;

// The key cell: given to lwIP as the pcb's callback argument and extension argument. Owned by the
// pcb: it is deleted only after lwIP has freed the pcb and every callback of that free has run, so
// a callback can always read the key, and never needs a pointer to the connection itself.
struct KeyCell {
  std::uint32_t key = 0;
  tcp_pcb* pcb = nullptr;
  bool freed = false;     // lwIP freed the pcb (set by the destroy callback)
  bool reported = false;  // lwIP itself reported the end through the error callback
  int code = 0;           // the code of the free, when lwIP did not report it
};

// Installs the cell on a fresh pcb (callback argument and extension argument). Stack lock held.
void attachKeyCell(tcp_pcb* pcb, KeyCell* cell);

// 1 when `pcb` is on the active list with `cell` as its callback argument, 2 when on the
// TIME-WAIT list with it, 0 otherwise. Walks at most 1,000,000 entries in all. Stack lock held.
extern "C" int t2s_tcp_pcb_owner(const tcp_pcb* pcb, const void* cell);
// Clears the callback argument and the receive, sent, error and poll callbacks. Stack lock held.
extern "C" void t2s_tcp_pcb_detach(tcp_pcb* pcb);

// Cells of pcbs freed since the last call, in order of the frees; the caller owns them now.
// Stack lock held.
bool takeFreedCell(KeyCell*& out);

}  // namespace stack
