// Internal to src/proto: a packet connection to one destination, carried in a stream that a proxy
// opened for that destination (vless and vmess UDP, a Mux.Cool UDP sub-session). Datagrams to any
// other destination are refused: these protocols name the destination once, in the request.
#pragma once

#include <memory>
#include <string>

#include "net/packet.h"
#include "util/clock.h"

namespace proto::detail {

enum class PacketFraming {
  // Each datagram behind a 2-byte length in network order (vless).
  kLengthPrefixed,
  // The stream keeps message boundaries: one Write is one datagram, one Read returns one (a vmess
  // chunk, a Mux.Cool frame).
  kMessages,
};

// Received datagrams wait in a queue of `queueBytes` at most; more are dropped. `protocol` starts
// the error texts ("vless"). The clock times read deadlines and outlives the connection.
std::shared_ptr<net::PacketConn> packetsOverStream(std::shared_ptr<net::StreamConn> stream,
                                                   net::Destination dest, PacketFraming framing,
                                                   util::Executor ex, util::Clock& clock,
                                                   std::string protocol,
                                                   std::size_t queueBytes = 256 * 1024);

}  // namespace proto::detail
