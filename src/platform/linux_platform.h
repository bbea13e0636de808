// The Linux platform under the provider: the profile from a file, network settings applied to the
// TUN and the routing tables (on a settings queue of its own, where completions run), the TUN as
// the packet flow, the default path from the main table, and the cancellation that ends the run.
// While the tunnel's servers are swapped into resolv.conf the file is watched, and a rewrite by
// another program is undone on the settings queue.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch_queue.h"
#include "platform/file_watch.h"
#include "platform/netlink_watch.h"
#include "platform/provider.h"
#include "platform/route_manager.h"
#include "platform/tun_device.h"

namespace platform {

class TunPacketFlow final : public PacketFlow {
 public:
  explicit TunPacketFlow(std::shared_ptr<TunDevice> tun) : tun_(std::move(tun)) {}
  void readPackets(std::function<void(std::span<const std::uint8_t>)> onPacket,
                   std::function<void(const util::Error&)> onFailure) override;
  util::Result<std::size_t> writePacket(std::span<const std::uint8_t> packet,
                                        int protocolFamily) override;
  bool supportsSegmentation() const override { return tun_->offload(); }
  util::Result<std::size_t> writeSegmented(std::span<const std::uint8_t> packet,
                                           std::uint16_t segmentSize) override {
    return tun_->writeSegmented(packet, segmentSize);
  }

 private:
  std::shared_ptr<TunDevice> tun_;
};

class LinuxPlatform final : public ProviderPlatform {
 public:
  LinuxPlatform(std::optional<ProtocolConfiguration> profile, std::shared_ptr<TunDevice> tun,
                HostRoutingOptions routing);
  ~LinuxPlatform() override;

  std::optional<ProtocolConfiguration> protocolConfiguration() const override { return profile_; }
  void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                std::function<void(SystemErrorRef)> completion) override;
  void setReasserting(bool reasserting) override;
  PacketFlow& packetFlow() override { return flow_; }
  NetworkPath defaultPath() const override;
  void addDefaultPathObserver(
      std::function<void(std::optional<NetworkPath> oldPath)> observer) override;
  void removeDefaultPathObserver() override;
  void cancelTunnel(SystemErrorRef error) override;

  bool reasserting() const;
  // Waits until the session is cancelled; returns the error it was cancelled with (null for a
  // plain stop).
  SystemErrorRef waitForCancel();
  bool cancelled() const;
  // Readable (an eventfd) once the session is cancelled, for a poll loop.
  int cancelFd() const { return cancelFd_; }
  // Ends the session on the host: stops reading, removes every route, rule and DNS change and
  // closes the TUN. Later settings are refused.
  void teardown();

 private:
  const std::optional<ProtocolConfiguration> profile_;
  std::shared_ptr<TunDevice> tun_;
  TunPacketFlow flow_;
  // Starts or stops the resolv.conf watch to match the settings just applied.
  void syncDnsWatch();

  RouteManager routes_;                  // used on settingsQueue_ only
  std::unique_ptr<FileWatch> dnsWatch_;  // settingsQueue_ only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  bool tornDown_ = false;  // settingsQueue_ only
  bool reasserting_ = false;
  SystemErrorRef cancelError_;
  int cancelFd_ = -1;
  DispatchQueue settingsQueue_{"vpnextension.settings"};

  // The default path's observation: rtnetlink notices of the physical side (the TUN's own and
  // those of other tables than main left out) and wakes from sleep.
  void pathNoticed();
  mutable std::mutex pathMu_;  // guards the four below; never held while the observer runs
  std::function<void(std::optional<NetworkPath>)> pathObserver_;
  std::optional<NetworkPath> lastPath_;
  std::uint64_t wakes_ = 0;
  WakeDetector wakeDetector_;
  std::mutex watchMu_;  // add and remove
  std::unique_ptr<NetlinkWatch> pathWatch_;
};

}  // namespace platform
