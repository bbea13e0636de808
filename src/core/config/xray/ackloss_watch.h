// The acknowledgement-loss watch over every TCP connection the engine dials. A node that does not
// hear this device's acknowledgements keeps re-sending data the device already has; nothing new
// arrives and the connection hangs without ever failing. Every 5 s the watch samples each carrier;
// from the third counted re-send tick, once such a streak is older than 25 s, the carrier is
// aborted (linger 0, so the close sends a reset) and the flows over it reconnect.
//
// On Linux tcpi_bytes_received counts only new bytes in order, so a tick counts when
// tcpi_data_segs_in grew while tcpi_bytes_received did not and nothing waits to be read.
//
// Ownership: the engine holds its carriers (through the dialer that made them); the watch holds
// them weakly and is held by that dialer; carriers and the sweep timer hold the watch weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/config/xray/carrier_drain.h"
#include "core/config/xray/carrier_send.h"
#include "engines/xray/system_dialer.h"
#include "net/tcp_socket.h"
#include "util/clock.h"

namespace config::xray {

inline constexpr util::Duration kXrayAcklossTick = std::chrono::seconds(5);
inline constexpr util::Duration kXrayAcklossFireAfter = std::chrono::seconds(25);
inline constexpr util::Duration kXrayAcklossStreakGap = std::chrono::seconds(90);
inline constexpr int kXrayAcklossMinTicks = 3;

struct xrayAcklossState {
  bool primed = false;
  std::uint64_t rx = 0;
  std::uint64_t segs = 0;
  std::uint64_t prog = 0;
  int ticks = 0;
  util::TimePoint start{}, last{};
};

// One sample step; true when the carrier should be aborted.
bool xrayAcklossStep(xrayAcklossState& st, const xrayAcklossSample& s, std::uint64_t progress,
                     util::TimePoint now);

class xrayAcklossWatch;

// A watched carrier: the engine's TCP connection with its reads counted.
class xrayCarrier final : public net::StreamConn, public net::TCPSocketConn {
 public:
  xrayCarrier(std::shared_ptr<net::StreamConn> conn, std::weak_ptr<xrayAcklossWatch> w,
              std::uint64_t id, std::string tag);
  ~xrayCarrier() override;

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;
  bool withSocket(const std::function<void(int fd)>& f) const override;

  // Sends a reset instead of a FIN, closes, and makes later reads fail as a reset.
  void abort();

  const std::shared_ptr<net::StreamConn> TCPConn;
  const std::uint64_t id;
  const std::string tag;
  std::atomic<std::uint64_t> progress{0};
  xrayAcklossState st;  // the sweep's alone

 private:
  std::weak_ptr<xrayAcklossWatch> w_;
  std::atomic<bool> aborted_{false}, closed_{false};
};

class xrayAcklossWatch final : public std::enable_shared_from_this<xrayAcklossWatch> {
 public:
  using SampleFn =
      std::function<util::Result<xrayAcklossSample>(const std::shared_ptr<net::StreamConn>&)>;
  // `announce`: the line said once per process when the first carrier registers (empty: none).
  xrayAcklossWatch(util::Clock& clock, SampleFn sample, xrayLineSink log, xrayLineSink announce,
                   std::string controlError = {});

  // Wraps a carrier the engine dialed (tag: the outbound that dialed it).
  std::shared_ptr<xrayCarrier> watch(std::shared_ptr<net::StreamConn> conn, std::string tag);
  void forget(std::uint64_t id);
  // One sweep (the timer's; tests call it too).
  void sweep();
  std::size_t watched() const;
  bool armed() const;

 private:
  void arm();

  mutable std::mutex mu;
  std::map<std::uint64_t, std::weak_ptr<xrayCarrier>> conns;
  std::uint64_t next = 1;
  std::shared_ptr<util::Timer> timer;
  bool armed_ = false;
  util::Clock& clock_;
  SampleFn sample_;
  xrayLineSink log_, announce_;
  std::string controlError_;
};

// Carriers the watch aborted in this process.
std::uint64_t xrayAcklossClosed();

// The engine's system dialer with every TCP connection it makes watched.
class xrayAcklossDialer final : public engines::xray::SystemDialer {
 public:
  xrayAcklossDialer(std::shared_ptr<engines::xray::SystemDialer> inner,
                    std::shared_ptr<xrayAcklossWatch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  util::Task<util::Result<std::shared_ptr<net::DatagramConn>>> DialPacket(
      util::Context ctx, net::Destination dest) override;

 private:
  std::shared_ptr<engines::xray::SystemDialer> inner_;
  std::shared_ptr<xrayAcklossWatch> watch_;
};

}  // namespace config::xray
