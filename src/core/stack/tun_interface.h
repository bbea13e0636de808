// The TUN's interface of the stack: one netif that accepts every TCP connection and every UDP
// flow the applications open, for any destination, and hands each to the registered handlers.
// Only traffic that arrives on this netif reaches them: its listeners and UDP pcbs are bound to
// it, and the accept and receive callbacks check the input netif again. Process-wide: the
// registrations outlive stacks, the netif is in lwIP while a stack is open. Internal to the
// adapter; the tunnel uses the registration calls of handlers.h and the stack's Write.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/stack/interface.h"
#include "lwip/netif.h"
#include "util/async.h"

struct tcp_pcb;
struct udp_pcb;

namespace stack {

class TunInterface final : public Interface {
 public:
  TunInterface();

  // --- Stack lock held.
  void setTcpHandlerLocked(std::shared_ptr<TCPConnHandler> h) { tcpHandler_ = std::move(h); }
  void setUdpHandlerLocked(std::shared_ptr<UDPConnHandler> h) { udpHandler_ = std::move(h); }
  // Puts the netif into lwIP for an opening stack; its tasks run on `ex`.
  void attachLocked(util::Executor ex);
  // Stops accepting: closes the listeners and UDP pcbs.
  void stopLocked();
  // Takes the netif out of lwIP (after every pcb on it is gone).
  void detachLocked();
  bool attachedLocked() const { return attached_; }
  // One packet from the TUN, already checked to be IPv4 with at least 10 bytes.
  util::Result<std::size_t> inputLocked(std::span<const std::uint8_t> pkt);
  // A datagram to the application at `to`, as coming from `from`.
  util::Result<std::size_t> sendUdpLocked(std::span<const std::uint8_t> data, UdpEndpoint from,
                                          UdpEndpoint to);

  // lwIP's callbacks of the TUN's listeners and UDP pcbs.
  std::int8_t acceptLocked(tcp_pcb* newpcb);
  void udpReceiveLocked(udp_pcb* pcb, struct pbuf* p, UdpEndpoint app);

  // UDP registry: the application's "address:port" -> connection.
  void unregisterUdp(const std::string& key, const UdpConn* conn);
  std::vector<std::shared_ptr<UdpConn>> snapshotUdp();
  std::size_t udpCount();

 private:
  bool ensureListener(std::uint16_t port);
  udp_pcb* ensureUdpPort(std::uint16_t port);
  void reclaimListeners();
  void reclaimUdpPorts();
  void abortTimeWaitLocked(std::span<const std::uint8_t> pkt, std::size_t ihl);
  void trimTimeWaitLocked();

  netif netif_{};
  bool attached_ = false;
  util::Executor ex_;
  std::shared_ptr<TCPConnHandler> tcpHandler_;
  std::shared_ptr<UDPConnHandler> udpHandler_;
  // lwIP matches a listener or UDP pcb by exact port, so the TUN keeps one per destination port
  // seen, made when the first SYN or datagram for that port arrives.
  std::unordered_map<std::uint16_t, tcp_pcb*> listeners_;
  std::unordered_map<std::uint16_t, udp_pcb*> udpPorts_;
  std::unordered_map<std::uint16_t, std::int64_t> udpLastUsed_;
  // The head of lwIP's TIME-WAIT list when it was last trimmed.
  const tcp_pcb* timeWaitSeen_ = nullptr;

  std::mutex udpMu_;
  std::unordered_map<std::string, std::shared_ptr<UdpConn>> udp_;
};

// The process's TUN interface.
TunInterface& tunInterface();

}  // namespace stack
