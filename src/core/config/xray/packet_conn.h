// The xray transport's UDP side: a packet connection that feeds datagrams through the engine's UDP
// dispatcher and, when a leg selector is attached, binds its session to a leg at the first
// datagram and watches for sessions that never get an answer (UDP evidence).
//
// Ownership: the connection's send loop holds it until the loop ends (after Close); the engine's
// answers reach it through a weak handle.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/conn_host.h"
#include "core/config/xray/udp_evidence.h"
#include "net/packet.h"

namespace config::xray {

inline constexpr std::size_t kXrayUDPQueue = 32;
inline constexpr std::size_t kXrayUDPMaxPayload = 8192;
// After Close, queued datagrams still leave for this long.
inline constexpr util::Duration kXrayUDPCloseDrain = std::chrono::milliseconds(200);

// The leg binding and reply watch of one selector-managed packet connection.
struct xrayUDPSession {
  std::shared_ptr<legSelector> sel;
  std::shared_ptr<xrayUDPEvidence> evidence;
  std::string leg;
  bool bound = false;  // the first datagram was routed
  bool dns = false;    // to a well-known resolver's port 53
  std::string anyTo;   // key for non-DNS evidence; empty: none
  std::atomic<bool> gotRx{false};
  int sent = 0;
  util::TimePoint firstSend{};
  std::shared_ptr<xrayFlow> flow;
  std::shared_ptr<util::Timer> timer;
};

class xrayPacketConn final : public net::PacketConn,
                             public std::enable_shared_from_this<xrayPacketConn> {
 public:
  // Starts the connection and its send loop. `forcedLeg` routes every datagram to that outbound
  // (the prober); `udp` watches the session for the selector.
  static std::shared_ptr<xrayPacketConn> start(std::shared_ptr<xrayConnHost> host,
                                               std::shared_ptr<engines::xray::Instance> inst,
                                               std::shared_ptr<const xrayLegPlan> plan,
                                               std::string forcedLeg,
                                               std::shared_ptr<xrayUDPSession> udp);
  struct Token;
  xrayPacketConn(const Token&, std::shared_ptr<xrayConnHost> host,
                 std::shared_ptr<engines::xray::Instance> inst,
                 std::shared_ptr<const xrayLegPlan> plan, std::shared_ptr<xrayUDPSession> udp);
  ~xrayPacketConn() override;

  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                                net::Destination to) override;
  void SetReadDeadline(std::optional<util::TimePoint> when) override;
  void Close() override;

  // The leg the session was bound to (empty before the first datagram or without a selector).
  std::string leg() const;

 private:
  struct Out {
    net::Destination to;
    std::vector<std::uint8_t> payload;
  };
  struct In {
    std::vector<std::uint8_t> payload;
    net::Destination from;
  };
  static util::Task<void> sendLoop(std::shared_ptr<xrayPacketConn> self);
  util::Task<void> sendOne(Out out, util::Context ctx);
  void onResponse(std::span<const std::uint8_t> payload, const net::Destination& from);
  void armEvidence();
  void evidenceFired();
  void wake(std::shared_ptr<util::Signal>& waiter);

  const std::shared_ptr<xrayConnHost> host_;
  const std::shared_ptr<engines::xray::Instance> inst_;
  const std::shared_ptr<const xrayLegPlan> plan_;
  const std::shared_ptr<xrayUDPSession> udp_;
  util::Context ctx_;
  std::shared_ptr<engines::xray::Session> session_;
  std::shared_ptr<engines::xray::UDPDispatcher> dispatcher_;

  mutable std::mutex mu_;
  std::deque<Out> outQ_;
  std::deque<In> inQ_;
  std::shared_ptr<util::Signal> sendWaiter_, readWaiter_;
  std::optional<util::TimePoint> deadline_;
  std::shared_ptr<util::Timer> deadlineTimer_;
  std::atomic<bool> closed_{false};
};

// A packet connection whose datagrams all go to `forcedLeg` (the prober's UDP probes).
util::Task<util::Result<std::shared_ptr<xrayPacketConn>>> xrayListenAs(
    util::Context ctx, std::shared_ptr<xrayConnHost> host, std::string forcedLeg);

// The transport's packet listener: with a selector attached every connection gets a UDP session.
class xrayPacketListener final : public net::PacketListener {
 public:
  xrayPacketListener(std::shared_ptr<xrayConnHost> host, std::shared_ptr<xrayUDPEvidence> evidence)
      : host_(std::move(host)), evidence_(std::move(evidence)) {}
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  std::string knownUDPUnsupportedReason() const override { return host_->udpNeverCarried(); }
  const std::shared_ptr<xrayConnHost>& host() const { return host_; }

 private:
  std::shared_ptr<xrayConnHost> host_;
  std::shared_ptr<xrayUDPEvidence> evidence_;
};

}  // namespace config::xray
