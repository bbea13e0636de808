// The "awg" transport: the live device build and the streams and datagrams opened on its
// in-tunnel stack. Dials resolve names in the tunnel (with a 300 s name cache), count flows to
// pick the per-connection buffer cap, and wrap connections in awgStreamConn (half-closes, the idle
// reaper, a flushing close that waits for the peer's acknowledgements). Re-dials rebuild the
// device in place from the same or a fresh configuration, parking a fresh one until it proves
// itself. Also the live transport the reconnect machinery drives.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/config/awg/device_build.h"
#include "core/config/reconnect/live_transport.h"
#include "core/config/transport.h"
#include "core/stack/tcp_conn.h"
#include "net/packet.h"
#include "net/stream.h"

namespace config {
struct TransportProvider;
}

namespace config::awg {

class awgTransport;

// A TCP stream on the in-tunnel stack (or a direct one, without transport).
class awgStreamConn final : public net::StreamConn,
                            public std::enable_shared_from_this<awgStreamConn> {
 public:
  static constexpr auto kIdleReap = std::chrono::seconds(300);
  static constexpr auto kDrainStall = std::chrono::seconds(30);
  static constexpr auto kDrainLimit = std::chrono::seconds(300);

  // `conn`: a stack connection (with its send view) or any stream (without). `t` may be null.
  awgStreamConn(std::shared_ptr<net::StreamConn> conn, std::shared_ptr<stack::TcpConn> sendView,
                std::shared_ptr<awgTransport> t, net::Env env);
  ~awgStreamConn() override;

  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override;
  util::Result<void> CloseRead() override;
  util::Result<void> CloseWrite() override;
  void Close() override;
  void CloseFlush() override;

  bool closed() const { return closed_.load(); }

 private:
  void armReaper(util::Duration after);
  void stopReaper();
  void drainClose();
  static util::Task<void> discard(std::shared_ptr<awgStreamConn> self);
  static util::Task<void> drain(std::shared_ptr<awgStreamConn> self);

  const std::shared_ptr<net::StreamConn> conn_;
  const std::shared_ptr<stack::TcpConn> sendState_;
  const std::shared_ptr<awgTransport> t_;
  const net::Env env_;
  std::atomic<bool> closed_{false}, rclosed_{false}, wclosed_{false}, flushing_{false};
  std::atomic<std::int64_t> lastAct_{0};
  std::mutex timerMu_;
  std::shared_ptr<util::Timer> idleTimer_;
  std::atomic<int> inRead_{0};
  std::once_flag discOnce_, drainOnce_, closeOnce_, flushOnce_;
  std::atomic<bool> discEOF_{false};
};

// Datagrams on the in-tunnel stack: one socket on the tunnel's IPv4 address (the stack carries
// IPv4), with deadlines armed lazily.
class awgPacketConn final : public net::PacketConn {
 public:
  awgPacketConn(std::shared_ptr<stack::UdpSocket> v4, util::Clock& clock);
  ~awgPacketConn() override;
  util::Task<util::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t> buf) override;
  util::Task<util::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> data,
                                                net::Destination to) override;
  void SetReadDeadline(std::optional<util::TimePoint> when) override;
  void Close() override;

 private:
  const std::shared_ptr<stack::UdpSocket> v4_;
  util::Clock& clock_;
  std::atomic<bool> closed_{false};
  // What the reader wants and what the socket has armed: a later deadline is armed only when the
  // armed one fires before it.
  std::mutex rdMu_;
  std::optional<util::TimePoint> want_, armed_;
};

class awgTransport final : public config::reconnect::liveTransport,
                           public net::StreamDialer,
                           public net::PacketListener,
                           public std::enable_shared_from_this<awgTransport> {
 public:
  static constexpr std::int64_t kCrowdedFlows = 16;

  // `rebuildCfg`: the transport map (JSON) known to work, for re-dials.
  awgTransport(awgBuild build, awgConfig cfg, std::string rebuildCfg, net::Env env,
               awgLineSink sink);
  ~awgTransport() override;

  // --- The pair's side.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(
      util::Context ctx) override;
  bool singleRoute() const override { return true; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dial(util::Context ctx,
                                                                  net::Destination dest,
                                                                  bool noSpread);
  // Around the tunnel (the BitTorrent policy): a protected system TCP dial, 10 s.
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> directDial(util::Context ctx,
                                                                        net::Destination dest);

  // --- The live transport's side.
  std::string avoided() override { return {}; }
  std::string_view coreKind() const override { return "awg"; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dialStreamNoSpread(
      util::Context ctx, net::Destination dest) override;
  bool livenessVeto() override;
  bool maybeSwitchRoute(std::int64_t) override { return false; }
  util::Task<bool> rebuild(std::string json, std::uint64_t epoch) override;

  // An uplink send failure with a local-network mark in the last 10 s and no handshake yet.
  bool uplinkRefused();
  // The known-good map with "$type" "awg", as JSON.
  std::string redialSeedConfig();
  // The settle time a re-dial waits for the handshake: 2 x rekey timeout + 1 s, in [11 s, 30 s].
  static util::Duration settleTime(const awgConfig& cfg);

  // Flow accounting and the buffer cap it picks.
  void admitFlow();
  void retireFlow();
  std::int64_t flows() const { return flows_.load(); }
  // The per-connection buffer cap in force, in KiB.
  std::size_t bufferCapKiB() const { return bucket_.load() == 1 ? 128 : 512; }

  // The device build in use (for the form's kick and wait, and tests).
  std::shared_ptr<engines::awg::awgDevice> device() const;
  std::shared_ptr<awgNetstack> netstack() const;
  awgConfig config() const;
  std::string pendingConfig() const;
  std::string knownGoodConfig() const;
  void close();
  bool isClosed() const;

 private:
  util::Task<util::Result<boost::asio::ip::address_v4>> resolveTarget(
      util::Context ctx, std::shared_ptr<awgNetstack> tnet, const net::Destination& dest,
      bool probe);
  void recap();
  void logDialError(const util::Error& e);
  void line(std::string_view text);

  const net::Env env_;
  const awgLineSink sink_;

  mutable std::shared_mutex mu_;  // guards what follows up to flows_
  std::shared_ptr<awgCloser> closer_;
  std::shared_ptr<engines::awg::awgDevice> dev_;
  std::shared_ptr<awgNetstack> tnet_;
  awgConfig cfg_;
  std::string rebuildCfg_;
  std::string pendingCfg_;
  std::shared_ptr<awgUplinkNote> uplink_;
  std::shared_ptr<awgLoggerNoted> logger_;
  std::string resolvedEndpoint_, resolvedFromHost_;
  awgSummary summary_;
  std::string firstHop_;
  bool closed_ = false;

  std::atomic<std::int64_t> flows_{0};
  std::atomic<int> bucket_{0};
  std::mutex capMu_;
  std::atomic<bool> bucketLogged_{false};
  std::atomic<std::int64_t> lastErrLog_{0};
  std::atomic<bool> lastDialResolveFail_{false};
};

// The "awg" form's sub-parser.
util::Result<std::shared_ptr<config::TransportPair>> parseAWGTransport(
    const util::Context& ctx, const configyaml::ConfigNode& node,
    const config::TransportProvider& provider);

}  // namespace config::awg
