// What the tunnel registers with the stack adapter: where packets for the applications go, and who
// takes each TCP connection and each new UDP source accepted on the TUN.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "util/async.h"
#include "util/result.h"

namespace stack {

class TcpConn;
class UdpConn;

using TcpEndpoint = boost::asio::ip::tcp::endpoint;
using UdpEndpoint = boost::asio::ip::udp::endpoint;

// Receives every IP packet the stack emits for the applications. Called after the stack lock is
// released, one packet at a time in the order the stack sent them (a write to the TUN, which runs
// the applications' side of the network in the kernel, holds up no other thread's use of the
// stack); it must hand the packet on and return, never call back into the stack.
using OutputFn = std::function<util::Result<std::size_t>(std::span<const std::uint8_t> packet)>;
// The same for a TUN with segmentation offload: `segmentSize` 0 is an ordinary packet, otherwise
// a joined TCP segment that the kernel cuts at that size.
using SegmentedOutputFn = std::function<util::Result<std::size_t>(
    std::span<const std::uint8_t> packet, std::uint16_t segmentSize)>;

class TCPConnHandler {
 public:
  virtual ~TCPConnHandler() = default;
  // Runs on a task of its own for every accepted application connection. An error aborts the
  // connection (the application sees a reset).
  virtual util::Task<util::Result<void>> Handle(std::shared_ptr<TcpConn> conn,
                                                TcpEndpoint target) = 0;
};

class UDPConnHandler {
 public:
  virtual ~UDPConnHandler() = default;
  // Runs on a task of its own for the first datagram of an application source. Failure closes
  // the connection; datagrams that arrived meanwhile (up to 64) follow through ReceiveTo.
  virtual util::Task<util::Result<void>> Connect(std::shared_ptr<UdpConn> conn,
                                                 UdpEndpoint target) = 0;
  // One datagram from the application toward `target`, in arrival order, never under the stack
  // lock. It must not block: it queues the datagram and returns.
  virtual util::Result<void> ReceiveTo(std::shared_ptr<UdpConn> conn,
                                       std::span<const std::uint8_t> data, UdpEndpoint target) = 0;
};

// The TUN interface's registrations, process-wide (one stack per process at a time) and kept
// across stacks, each under the stack lock. Device interfaces have their own output (AddInterface)
// and accept nothing.
void RegisterOutputFn(OutputFn fn);
// Replaces the output of the current registration with one that takes joined segments; the next
// RegisterOutputFn drops it again.
void RegisterSegmentedOutputFn(SegmentedOutputFn fn);
void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> h);
void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> h);

}  // namespace stack
