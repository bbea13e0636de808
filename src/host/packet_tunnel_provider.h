// PacketTunnelProvider: the tunnel provider of the extension process. Started and stopped by the
// platform, it builds the core's client, checks reachability through it, applies the tunnel's
// network settings, connects the core's tunnel device and pumps packets both ways between the
// packet flow and the core. It also plays the tunnel-writer role towards the core.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "host/host_bridge.h"
#include "host/provider_runtime.h"
#include "host/tunnel_status.h"
#include "platform/provider.h"

namespace host {

// One per process, not per session.
struct ProcessValues {
  std::atomic<bool> routingStarted{false};
  std::atomic<double> lastSettingsApplyTime{0};  // seconds since 1970; 0 = never
  std::atomic<std::uint64_t> redialGeneration{0};
  std::atomic<double> lastRebuildTime{0};  // seconds since 1970; 0 = never
  static ProcessValues& shared();
};

class PacketTunnelProvider final : public platform::PacketTunnelProviderBase,
                                   public tun2socks::TunWriter,
                                   public std::enable_shared_from_this<PacketTunnelProvider> {
 public:
  PacketTunnelProvider(std::shared_ptr<platform::ProviderPlatform> platform,
                       std::shared_ptr<HostBridge> bridge,
                       ProviderRuntime runtime = ProviderRuntime::real());

  void startTunnel(const platform::StartOptions& options,
                   std::function<void(platform::SystemErrorRef)> completionHandler) override;
  void stopTunnel(long reason, std::function<void()> completionHandler) override;
  void cancelTunnelWithError(platform::SystemErrorRef error) override;
  void handleAppMessage(std::string message,
                        std::function<void(std::optional<std::string>)> completionHandler) override;

  // Applies (or with nothing, clears) network settings.
  void startRouting(std::optional<platform::PacketTunnelNetworkSettings> settings,
                    std::function<void(platform::SystemErrorRef)> completion);
  // (Re)builds the client and connects the core's tunnel device; null on success.
  platerrors::PlatformErrorRef startTun2Socks(bool udpEnabled);
  void processPackets();

  // Tunnel-writer role: one packet from the core to the packet flow.
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;
  util::Result<void> Close() override { return {}; }
  bool SupportsSegmentation() const override;
  util::Result<std::size_t> WriteSegmented(std::span<const std::uint8_t> packet,
                                           std::uint16_t segmentSize) override;

  std::shared_ptr<tun2socks::Tunnel> tunnel() const { return tunnel_.load(); }
  bool isUdpSupported() const { return isUdpSupported_.load(); }
  bool fkRedialStopped() const { return fkRedialStopped_.load(); }
  std::uint64_t failedTunWrites() const { return failedTunWrites_.load(); }
  HostBridge& bridge() { return *bridge_; }
  // What `status` shows: the session's state, the transport, counters, UDP and the last error.
  TunnelStatus tunnelStatus();

  // Network-change handling and the redial ladder (all on the main queue unless said).
  void listenForNetworkChanges();
  void stopListeningForNetworkChanges();
  // The observation's notice, on any thread.
  void observeDefaultPath(std::optional<platform::NetworkPath> oldPath);
  void handleNetworkChange(const platform::NetworkPath& path);
  void reconnectTunnel();
  void scheduleTunnelRedial();
  void fkRedialAttempt(int attempt, std::uint64_t gen);
  void fkRedialRetryOrGiveUp(int attempt, std::uint64_t gen);
  void fkReprobeUdp(std::shared_ptr<tun2socks::Tunnel> tunnel, std::uint64_t gen, int retriesLeft);
  void fkReprobeUdpLater(std::shared_ptr<tun2socks::Tunnel> tunnel, std::uint64_t gen,
                         util::Duration delay, int retriesLeft);
  void fkRedialCancel();
  const ProviderRuntime& runtime() const { return runtime_; }

 private:
  void reapplySettings(const std::string& failureLine);
  // The tunnel id and transport text of this session (written by start, read by connects).
  std::pair<std::string, std::string> profileTexts() const;
  void finishStart(const std::function<void(platform::SystemErrorRef)>& completion,
                   platform::SystemErrorRef error);
  void continueAfterRouting(platform::SystemErrorRef routingError, bool onDemand,
                            platerrors::PlatformErrorRef udpError,
                            const std::function<void(platform::SystemErrorRef)>& completion);

  enum class Verdict { kVerified, kNoTransport, kNotVerified };
  void fkRedialAfterRouting(int attempt, std::uint64_t gen, platform::SystemErrorRef routingError);
  void fkRedialVerify(int attempt, std::uint64_t gen);
  void fkRedialVerified(int attempt, std::uint64_t gen, Verdict verdict);
  bool redialCurrent(std::uint64_t gen) const;

  std::shared_ptr<HostBridge> bridge_;
  const ProviderRuntime runtime_;
  std::atomic<std::shared_ptr<tun2socks::Tunnel>> tunnel_;
  mutable std::mutex profileMu_;  // start writes these on the provider queue, connects read them
  std::string tunnelId_;
  std::string transportConfig_;
  std::atomic<bool> isUdpSupported_{false};
  std::atomic<bool> fkRedialStopped_{false};
  std::atomic<bool> readLoopStarted_{false};
  // Where the session is, for the status: set by start, its completion, stop and cancel.
  enum class Phase { kIdle, kStarting, kUp, kStopping, kStopped, kFailed };
  std::atomic<Phase> phase_{Phase::kIdle};
  // The route of the device's client (its first hop in clear: shown only redacted).
  mutable std::mutex routeMu_;
  net::ConnectionProviderInfo routeInfo_;
  bool routeKnown_ = false;
  // Packets the TUN refused (a full queue, a device going away), said once at stop.
  std::atomic<std::uint64_t> failedTunWrites_{0};
  util::Result<std::size_t> counted(util::Result<std::size_t> r);
};

}  // namespace host
