// The application's side of one UDP source (address and port) seen on the TUN. Datagrams from
// it go to the UDP handler; WriteFrom sends datagrams back to it from any source address.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/stack/handlers.h"

namespace stack {

enum class udpConnState : int { kConnecting = 0, kConnected = 1, kClosed = 2 };

class UdpConn final : public std::enable_shared_from_this<UdpConn> {
 public:
  // Datagrams kept while the handler connects; later ones are dropped.
  static constexpr std::size_t kPendingWhileConnecting = 64;
  // Datagrams waiting for ReceiveTo once connected; a burst beyond it is dropped.
  static constexpr std::size_t kPendingDelivery = 512;

  UdpConn(util::Executor ex, UdpEndpoint local, std::shared_ptr<UDPConnHandler> handler,
          std::uint64_t stackGen);

  // Sends `data` to the application as coming from `source`.
  util::Result<std::size_t> WriteFrom(std::span<const std::uint8_t> data, UdpEndpoint source);
  void Close();
  UdpEndpoint LocalAddr() const { return local_; }
  udpConnState state() const;

  // --- Adapter internals.
  // A datagram from the application toward `target` (stack lock held).
  void receiveLocked(std::span<const std::uint8_t> data, UdpEndpoint target);
  // The handler's Connect ended; on success queued datagrams are delivered in order.
  void connectDone(bool ok);
  std::uint64_t stackGen() const { return stackGen_; }

 private:
  struct Pending {
    std::vector<std::uint8_t> data;
    UdpEndpoint target;
  };
  void drain();

  const util::Executor ex_;
  const UdpEndpoint local_;
  const std::shared_ptr<UDPConnHandler> handler_;
  const std::uint64_t stackGen_;

  mutable std::mutex mu_;  // taken after the stack lock
  udpConnState state_ = udpConnState::kConnecting;
  std::deque<Pending> pending_;
  bool draining_ = false;
};

// The registry key of an application address.
std::string udpKey(const UdpEndpoint& ep);

}  // namespace stack
