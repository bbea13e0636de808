// The lwIP callbacks of every connection's pcb. A callback finds its connection through the key
// cell it is given, never through a pointer. Internal to the adapter.
#pragma once

#include <memory>

struct tcp_pcb;

namespace stack {

class TcpConn;

namespace detail {

// Registers `conn` under a fresh key, gives `pcb` its key cell and sets the receive, sent, error
// and poll callbacks. Stack lock held; `conn` must be new.
void attachConnLocked(tcp_pcb* pcb, const std::shared_ptr<TcpConn>& conn);

}  // namespace detail
}  // namespace stack
