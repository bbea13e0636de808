// The OS side of a packet-tunnel provider, as the host sees it (NEPacketTunnelProvider and its
// packet flow): the profile, applying network settings, the packet flow, the default network path
// and cancelling the tunnel. `ProviderPlatform` is what a platform implements (Linux: the TUN,
// rtnetlink and a profile file; tests: a fake); `PacketTunnelProviderBase` is the base the host's
// provider derives from, with the entry points the platform calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/network_settings.h"
#include "platform/system_error.h"
#include "util/result.h"

namespace platform {

// The VPN profile (NETunnelProviderProtocol).
struct ProtocolConfiguration {
  nlohmann::json providerConfiguration = nlohmann::json::object();  // "id", "transport"
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
};

// The start options: text keys with JSON values (numbers, texts).
using StartOptions = std::map<std::string, nlohmann::json>;

// The default network path, as far as the provider reads it: the main table's default route
// outside the tunnel, its interface and gateway, that interface's addresses, and how many wakes
// from sleep this process has seen (a wake is a new path even where nothing else changed).
struct NetworkPath {
  enum class Status { kInvalid, kSatisfied, kUnsatisfied };
  Status status = Status::kInvalid;
  std::string interfaceName;
  int interfaceIndex = 0;
  std::string gateway;                 // empty for a device route
  std::vector<std::string> addresses;  // IPv4 addresses of the interface
  std::uint64_t wakes = 0;
  bool expensive = false;
  bool constrained = false;

  bool operator==(const NetworkPath&) const = default;
  // The path's status as the OS numbers it (0 invalid, 1 satisfied, 2 unsatisfied).
  int statusCode() const { return static_cast<int>(status); }
  std::string description() const {
    std::string out;
    switch (status) {
      case Status::kSatisfied:
        out = "satisfied, interface: " + interfaceName;
        if (!gateway.empty()) out += " via " + gateway;
        for (std::size_t i = 0; i < addresses.size(); ++i) {
          out += (i == 0 ? ", addresses " : " ") + addresses[i];
        }
        break;
      case Status::kUnsatisfied:
        out = "unsatisfied (no default route)";
        break;
      default:
        out = "invalid";
    }
    if (wakes > 0) out += ", woken " + std::to_string(wakes) + "x";
    return out;
  }
};

// Protocol families of the packet flow (the values the OS uses).
inline constexpr int kAFInet = 2;
inline constexpr int kAFInet6 = 30;

class PacketFlow {
 public:
  virtual ~PacketFlow() = default;
  // Hands every packet that the interface receives to `onPacket`, in order, on the flow's one
  // reader (the host's packet queue), until the flow closes. The OS form asks batch by batch; a
  // reader that calls back for each packet of the batch it holds is the same loop without the
  // re-arming. A second call replaces the handler. A flow that ends on its own (a Linux
  // addition: the TUN deleted, a read error) calls `onFailure` once with why.
  virtual void readPackets(std::function<void(std::span<const std::uint8_t>)> onPacket,
                           std::function<void(const util::Error&)> onFailure) = 0;
  // One packet towards the applications; any thread. The OS form reports nothing; the TUN
  // reports a failed write (a Linux addition), so it can be counted.
  virtual util::Result<std::size_t> writePacket(std::span<const std::uint8_t> packet,
                                                int protocolFamily) = 0;
  // Segmentation offload (a Linux addition): a joined TCP segment the kernel cuts at
  // `segmentSize`.
  virtual bool supportsSegmentation() const { return false; }
  virtual util::Result<std::size_t> writeSegmented(std::span<const std::uint8_t> packet,
                                                   std::uint16_t segmentSize) {
    (void)segmentSize;
    return writePacket(packet, kAFInet);
  }
};

class ProviderPlatform {
 public:
  virtual ~ProviderPlatform() = default;
  virtual std::optional<ProtocolConfiguration> protocolConfiguration() const = 0;
  // Applies (or, with nothing, clears) the settings; the completion runs on a platform queue.
  virtual void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                        std::function<void(SystemErrorRef)> completion) = 0;
  virtual void setReasserting(bool reasserting) = 0;
  virtual PacketFlow& packetFlow() = 0;
  virtual NetworkPath defaultPath() const = 0;
  // Observation of `defaultPath` (key-value observation with the old value): `observer` gets the
  // path before each update, none when there was no earlier one, on any thread. One observer at
  // a time; adding replaces it, removing without one does nothing.
  virtual void addDefaultPathObserver(
      std::function<void(std::optional<NetworkPath> oldPath)> observer) {
    (void)observer;
  }
  virtual void removeDefaultPathObserver() {}
  // The platform ends the session (what cancelTunnelWithError: does after the provider's part).
  virtual void cancelTunnel(SystemErrorRef error) = 0;
};

class PacketTunnelProviderBase {
 public:
  explicit PacketTunnelProviderBase(std::shared_ptr<ProviderPlatform> platform)
      : platform_(std::move(platform)) {}
  virtual ~PacketTunnelProviderBase() = default;

  // Entry points the platform calls on its provider queue.
  virtual void startTunnel(const StartOptions& options,
                           std::function<void(SystemErrorRef)> completionHandler) = 0;
  virtual void stopTunnel(long reason, std::function<void()> completionHandler) = 0;
  // The reply is empty when there is none.
  virtual void handleAppMessage(std::string message,
                                std::function<void(std::optional<std::string>)> completionHandler) {
    completionHandler(std::nullopt);
  }
  virtual void cancelTunnelWithError(SystemErrorRef error) {
    platform_->cancelTunnel(std::move(error));
  }

 protected:
  std::optional<ProtocolConfiguration> protocolConfiguration() const {
    return platform_->protocolConfiguration();
  }
  void setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                std::function<void(SystemErrorRef)> completion) {
    platform_->setTunnelNetworkSettings(std::move(settings), std::move(completion));
  }
  void setReasserting(bool r) {
    reasserting_ = r;
    platform_->setReasserting(r);
  }
  // The last value set, for the provider's status.
  bool reasserting() const { return reasserting_.load(); }
  PacketFlow& packetFlow() { return platform_->packetFlow(); }
  NetworkPath defaultPath() const { return platform_->defaultPath(); }

  const std::shared_ptr<ProviderPlatform> platform_;

 private:
  std::atomic<bool> reasserting_{false};
};

// Stop reasons (NEProviderStopReason).
inline constexpr long kStopReasonUserInitiated = 1;
inline constexpr long kStopReasonProviderFailed = 2;

}  // namespace platform
