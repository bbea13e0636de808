// The lwIP callbacks of every connection's pcb, accepted on the TUN or dialed from a device
// interface alike. A callback finds its connection through the key cell it is given, never through
// a pointer. Internal to the adapter.
#pragma once

#include <cstdint>
#include <memory>

struct tcp_pcb;

namespace stack {

class TcpConn;

namespace detail {

// Registers `conn` under a fresh key, gives `pcb` its key cell and sets the receive, sent, error
// and poll callbacks. Stack lock held; `conn` must be new.
void attachConnLocked(tcp_pcb* pcb, const std::shared_ptr<TcpConn>& conn);

// The callback given to tcp_connect: a dialed connection's handshake completed.
std::int8_t tcpConnectedFn(void* arg, tcp_pcb* pcb, std::int8_t err);

}  // namespace detail
}  // namespace stack
