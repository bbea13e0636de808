#include "core/stack/pcb_guard.h"

#include <deque>

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace stack {

namespace {

// Touched only with the stack lock held.
std::deque<KeyCell*> freedCells;
u8_t extArgId = LWIP_TCP_PCB_NUM_EXT_ARG_ID_INVALID;

// Runs inside tcp_free, before the memory goes back to the pool: the pcb is still readable, which
// is what lets the code say how it ended. The report waits until lwIP's call returns, because on
// some paths lwIP calls the error callback itself right after the free.
void onPcbDestroyed(u8_t, void* data) {
  auto* cell = static_cast<KeyCell*>(data);
  if (cell == nullptr) return;
  const tcp_pcb* pcb = cell->pcb;
  if (pcb->state == TIME_WAIT) {
    cell->code = kFreedTimeWait;
  } else if ((pcb->flags & TF_RXCLOSED) != 0) {
    cell->code = kFreedRxClosed;
  } else {
    cell->code = kFreedOther;
  }
  cell->freed = true;
  freedCells.push_back(cell);
}

const tcp_ext_arg_callbacks kCallbacks = {onPcbDestroyed, nullptr};

}  // namespace

void attachKeyCell(tcp_pcb* pcb, KeyCell* cell) {
  if (extArgId == LWIP_TCP_PCB_NUM_EXT_ARG_ID_INVALID) extArgId = tcp_ext_arg_alloc_id();
  cell->pcb = pcb;
  tcp_arg(pcb, cell);
  tcp_ext_arg_set_callbacks(pcb, extArgId, &kCallbacks);
  tcp_ext_arg_set(pcb, extArgId, cell);
}

bool takeFreedCell(KeyCell*& out) {
  if (freedCells.empty()) return false;
  out = freedCells.front();
  freedCells.pop_front();
  return true;
}

extern "C" int t2s_tcp_pcb_owner(const tcp_pcb* pcb, const void* cell) {
  if (pcb == nullptr || cell == nullptr) return 0;
  long budget = 1'000'000;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr && budget > 0; p = p->next, --budget) {
    if (p == pcb) return p->callback_arg == cell ? 1 : 0;
  }
  for (const tcp_pcb* p = tcp_tw_pcbs; p != nullptr && budget > 0; p = p->next, --budget) {
    if (p == pcb) return p->callback_arg == cell ? 2 : 0;
  }
  return 0;
}

extern "C" void t2s_tcp_pcb_detach(tcp_pcb* pcb) {
  if (pcb == nullptr) return;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
}

}  // namespace stack
