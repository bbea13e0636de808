// The kernel's view of a carrier: how much of what the application sent the node has not yet
// acknowledged, read through the socket of the engine's TCP connection, and the option every such
// socket gets before it connects.
//
// Linux readings (the decision of this client; every one is per socket, read on demand):
//
//   reading                          on Linux
//   connection state (key[0])        tcpi_state of TCP_INFO
//   bytes[0], not acknowledged       SIOCOUTQ (queued, sent or not, and not yet acknowledged)
//   bytes[1], sent                   tcpi_bytes_sent - tcpi_bytes_retrans (TCP_INFO)
//   unsent                           SIOCOUTQNSD > 0
//   rx, bytes received               tcpi_bytes_received (TCP_INFO)
//   nread, waiting to be read        SIOCINQ
//   retransmission drop time 30 s    TCP_USER_TIMEOUT = 30000 ms
//   linger 0 (close sends a reset)   SO_LINGER {1, 0}
//
// tcpi_bytes_received counts only new bytes in order, so a node that re-sends data this device
// already has does not move it; the acknowledgement-loss watch counts such re-sent segments as
// growth of tcpi_data_segs_in while tcpi_bytes_received stands still.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "net/stream.h"
#include "util/result.h"

namespace config::xray {

// Linux TCP states (tcpi_state) that the readings compare against.
inline constexpr std::uint64_t kTcpEstablished = 1;
inline constexpr std::uint64_t kTcpFinWait2 = 5;
inline constexpr std::uint64_t kTcpTimeWait = 6;
inline constexpr std::uint64_t kTcpClose = 7;

// The kernel drops a connection whose retransmissions go unanswered this long.
inline constexpr unsigned kXrayUplinkRxtTimeoutMs = 30000;

struct xrayCarrierSend {
  bool empty = false;  // nothing left to deliver (acknowledged, or an empty send queue)
  bool acked = false;  // the node acknowledged our end: CLOSE, FIN_WAIT2 or TIME_WAIT
  bool unsent = false;
  bool blind = false;  // the queue cannot be seen (never on Linux)
  std::array<std::uint64_t, 4> key{};
  std::array<std::uint64_t, 4> bytes{};
  bool waitKnown = false;
  bool waits = false;
  std::uint64_t rx = 0;
};

// Reads the send state of the TCP socket of `conn` (the connection itself, not a layer over it).
// A connection without a socket gives an invalid-argument error; a failed read
// "TCP_INFO: <cause>".
util::Result<xrayCarrierSend> xrayCarrierSendState(const std::shared_ptr<net::StreamConn>& conn);

// Whether `now` shows progress against `mark`: a state that changed, or a byte count that moved
// by more than 1023 either way.
bool xrayCarrierSendMoved(const xrayCarrierSend& mark, const xrayCarrierSend& now);

// A connection that still holds data the node has not acknowledged.
inline bool xrayCarrierHoldsData(const xrayCarrierSend& s) {
  return !s.empty && !s.acked;
}

// The dialer controller: a socket dialed on a network whose name begins with "tcp" gets
// TCP_USER_TIMEOUT. The option's own errors are ignored (a dial never fails for it).
util::Result<void> xrayUplinkRxtControl(std::string_view network, std::string_view address, int fd);

// One sample for the acknowledgement-loss watch.
struct xrayAcklossSample {
  std::uint64_t rx = 0;      // tcpi_bytes_received
  std::uint64_t segsIn = 0;  // tcpi_data_segs_in: data segments received, re-sent ones too
  std::uint64_t nread = 0;   // SIOCINQ
  std::uint64_t state = 0;   // tcpi_state
};
util::Result<xrayAcklossSample> xrayAcklossSampleOf(const std::shared_ptr<net::StreamConn>& conn);

}  // namespace config::xray
