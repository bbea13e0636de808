// The tunnel's UDP paths. Every application UDP source (a flow of the stack) is carried either by
// the proxy relay (one proxied packet connection per flow) or, while the proxy's UDP is unproven
// or known not to work, by the DNS fallback, which answers DNS queries with a truncated reply so
// the application repeats them over TCP.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/stack/handlers.h"
#include "core/stack/udp_conn.h"
#include "core/tun2socks/panic_limiter.h"
#include "core/tun2socks/tun2socks.h"
#include "net/packet.h"
#include "util/clock.h"
#include "util/context.h"

namespace tun2socks {

// Shared 8192-byte read buffers, so idle flows hold no buffer of their own.
class UDPBufferPool {
 public:
  static constexpr std::size_t kSize = 8192;
  std::unique_ptr<std::uint8_t[]> take();
  void give(std::unique_ptr<std::uint8_t[]> buf);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

PanicLimiter& udpRelayPanicLimiter();

// The proxy relay: a packet connection from `listener` per application flow.
class udpHandler final : public stack::UDPConnHandler,
                         public std::enable_shared_from_this<udpHandler> {
 public:
  static constexpr auto kTimeout = std::chrono::seconds(30);
  // Datagrams waiting to be written to one flow's packet connection; beyond it they are dropped,
  // as a congested network would.
  static constexpr std::size_t kMaxQueued = 256;

  // Flows open their packet connections under `session`; closeAll ends them when it ends.
  udpHandler(util::Executor ex, util::Clock& clock, std::shared_ptr<net::PacketListener> listener,
             util::Context session);

  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override;
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override;
  bool owns(const std::shared_ptr<stack::UdpConn>& conn) const;
  std::size_t flowCount() const;
  // Ends every flow (the tunnel is going away).
  void closeAll();

 private:
  struct Flow {
    std::shared_ptr<net::PacketConn> pc;
    std::vector<std::pair<std::vector<std::uint8_t>, net::Destination>> queue;
    bool writing = false;
  };
  util::Task<void> readLoop(std::shared_ptr<stack::UdpConn> conn,
                            std::shared_ptr<net::PacketConn> pc);
  util::Task<void> writeLoop(std::shared_ptr<stack::UdpConn> conn, std::shared_ptr<Flow> flow);
  void closeFlow(const std::shared_ptr<stack::UdpConn>& conn);

  const util::Executor ex_;
  util::Clock& clock_;
  const std::shared_ptr<net::PacketListener> listener_;
  const util::Context session_;
  mutable std::mutex mu_;
  std::map<stack::UdpConn*, std::shared_ptr<Flow>> conns_;
};

// Answers DNS over UDP locally with the truncation bit, while `active` holds.
class dnsFallbackHandler final : public stack::UDPConnHandler,
                                 public std::enable_shared_from_this<dnsFallbackHandler> {
 public:
  static constexpr auto kIdle = std::chrono::seconds(5);

  dnsFallbackHandler(util::Executor ex, util::Clock& clock, std::function<bool()> active);
  ~dnsFallbackHandler() override;

  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override;
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override;
  std::size_t idleCount() const;
  // Ends every flow it holds (the tunnel is going away).
  void closeAll();

 private:
  struct udpFallbackIdleEntry {
    std::shared_ptr<stack::UdpConn> conn;
    std::shared_ptr<util::Timer> timer;
    std::int64_t deadline = 0;  // wall ns
    bool own = false;
    std::uint64_t id = 0;
  };
  void touch(const std::shared_ptr<stack::UdpConn>& conn, bool own);
  void arm(udpFallbackIdleEntry& e, util::Duration after);
  void expire(stack::UdpConn* key, std::uint64_t id);

  const util::Executor ex_;
  util::Clock& clock_;
  const std::function<bool()> active_;
  mutable std::mutex mu_;
  std::map<stack::UdpConn*, udpFallbackIdleEntry> idle_;
  std::uint64_t nextId_ = 1;
};

// The switch between the proxy relay and the fallback, read without locks on every datagram.
class toggleUDPConnHandler final : public stack::UDPConnHandler {
 public:
  toggleUDPConnHandler(util::Clock& clock, std::shared_ptr<udpHandler> handler);
  // The fallback is made with an `active` predicate bound to this switch.
  void setFallback(std::shared_ptr<dnsFallbackHandler> fallback) {
    FallbackHandler = std::move(fallback);
  }

  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override;
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override;

  bool dnsHeld() const;
  void holdDNS(util::Duration d);
  void clearHold() { dnsHoldUntil.store(0); }
  bool fallbackActive() const { return UseFallback.load() || dnsHeld(); }

  std::atomic<bool> UseFallback{false};
  std::shared_ptr<udpHandler> Handler;
  std::shared_ptr<dnsFallbackHandler> FallbackHandler;
  std::atomic<std::int64_t> dnsHoldUntil{0};
  std::atomic<bool> routeForcedOff{false};

  void setReprobeListener(std::shared_ptr<UDPReprobeListener> l);
  std::shared_ptr<UDPReprobeListener> reprobeListener() const;

 private:
  util::Clock& clock_;
  mutable std::mutex listenerMu_;
  std::shared_ptr<UDPReprobeListener> reprobeListener_;
};

// Bypassed destinations go to `direct`, the rest to the switch.
class appleSplitUDPHandler final : public stack::UDPConnHandler {
 public:
  appleSplitUDPHandler(std::shared_ptr<toggleUDPConnHandler> inner,
                       std::shared_ptr<udpHandler> direct,
                       std::function<bool(const net::UdpEndpoint&)> bypass)
      : inner_(std::move(inner)), direct_(std::move(direct)), bypass_(std::move(bypass)) {}

  util::Task<util::Result<void>> Connect(std::shared_ptr<stack::UdpConn> conn,
                                         stack::UdpEndpoint target) override;
  util::Result<void> ReceiveTo(std::shared_ptr<stack::UdpConn> conn,
                               std::span<const std::uint8_t> data,
                               stack::UdpEndpoint target) override;

 private:
  std::shared_ptr<toggleUDPConnHandler> inner_;
  std::shared_ptr<udpHandler> direct_;
  std::function<bool(const net::UdpEndpoint&)> bypass_;
};

}  // namespace tun2socks
