#include "core/stack/tcp_callbacks.h"

#include "core/stack/adapter_state.h"
#include "core/stack/guards.h"
#include "core/stack/pcb_guard.h"
#include "core/stack/tcp_conn.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace stack::detail {

namespace {

// Writers are woken by the poll callback every 4 s at most, in lwIP's coarse timer periods.
constexpr u8_t kPollInterval = 4000 / TCP_SLOW_INTERVAL;
static_assert(4000 % TCP_SLOW_INTERVAL == 0 && 4000 / TCP_SLOW_INTERVAL <= 255);

std::shared_ptr<TcpConn> connFor(void* arg, tcp_pcb* pcb) {
  auto* cell = static_cast<KeyCell*>(arg);
  if (cell == nullptr) return nullptr;
  auto conn = findTcp(cell->key);
  if (!conn || !conn->ownsPcbLocked(pcb)) return nullptr;
  return conn;
}

err_t orphan(tcp_pcb* pcb) {
  guards().orphanPcb++;
  warnOnce("T2SGUARD r6 callback for a pcb no conn owns: detached and reset");
  t2s_tcp_pcb_detach(pcb);
  tcp_abort(pcb);
  return ERR_ABRT;
}

err_t tcpRecvFn(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  if (err != ERR_OK && err != ERR_ABRT) return err;
  auto conn = connFor(arg, pcb);
  if (!conn) {
    if (p != nullptr) pbuf_free(p);
    return orphan(pcb);
  }
  return static_cast<err_t>(conn->onRecvLocked(p));
}

err_t tcpSentFn(void* arg, tcp_pcb* pcb, u16_t) {
  auto conn = connFor(arg, pcb);
  if (!conn) return orphan(pcb);
  return static_cast<err_t>(conn->onSentOrPollLocked());
}

err_t tcpPollFn(void* arg, tcp_pcb* pcb) {
  auto conn = connFor(arg, pcb);
  if (!conn) return orphan(pcb);
  return static_cast<err_t>(conn->onSentOrPollLocked());
}

// lwIP has already freed the pcb; the cell lives until the stack lock is released.
void tcpErrFn(void* arg, err_t err) {
  auto* cell = static_cast<KeyCell*>(arg);
  if (cell == nullptr) return;
  cell->reported = true;
  if (auto conn = findTcp(cell->key)) conn->onFreedLocked(cell, err);
}

}  // namespace

err_t tcpConnectedFn(void* arg, tcp_pcb* pcb, err_t) {
  auto conn = connFor(arg, pcb);
  if (!conn) return orphan(pcb);
  conn->onConnectedLocked();
  return ERR_OK;
}

void attachConnLocked(tcp_pcb* pcb, const std::shared_ptr<TcpConn>& conn) {
  std::uint32_t key = registerTcp(conn);
  auto* cell = new KeyCell;
  cell->key = key;
  attachKeyCell(pcb, cell);
  conn->attachLocked(pcb, cell, key);
  tcp_recv(pcb, tcpRecvFn);
  tcp_sent(pcb, tcpSentFn);
  tcp_err(pcb, tcpErrFn);
  tcp_poll(pcb, tcpPollFn, kPollInterval);
}

}  // namespace stack::detail
