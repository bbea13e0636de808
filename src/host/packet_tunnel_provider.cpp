#include "host/packet_tunnel_provider.h"

#include <chrono>
#include <cstdlib>

#include "core/tun2socks/tunnel.h"
#include "host/host_log.h"
#include "host/split_store.h"
#include "host/vorlane_error.h"

namespace host {

namespace {

// "is-on-demand" holds a number or a text; its integer value 1 marks an on-demand start.
bool isOnDemand(const platform::StartOptions& options) {
  auto it = options.find("is-on-demand");
  if (it == options.end()) return false;
  const auto& v = it->second;
  // The fraction is cut off, so 1.9 counts as 1. A JSON true is neither number nor text and counts
  // as no.
  if (v.is_number()) return static_cast<long long>(v.get<double>()) == 1;
  if (v.is_string()) {
    auto s = v.get<std::string>();
    // Only leading digits are read: "1x" gives 1, while "true" gives 0.
    return std::strtoll(s.c_str(), nullptr, 10) == 1;
  }
  return false;
}

// The provider's writer role as the core holds it. The device keeps its writer for its whole
// life and the provider keeps its device, so a strong reference here would be a cycle that
// outlives the session; once the provider is gone, writes fail as on a closed TUN.
class ProviderTunWriter final : public tun2socks::TunWriter {
 public:
  explicit ProviderTunWriter(std::weak_ptr<PacketTunnelProvider> provider)
      : provider_(std::move(provider)) {}
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override {
    auto p = provider_.lock();
    if (!p) return util::fail("tun writer closed");
    return p->Write(packet);
  }
  util::Result<void> Close() override {
    auto p = provider_.lock();
    return p ? p->Close() : util::Result<void>{};
  }
  bool SupportsSegmentation() const override {
    auto p = provider_.lock();
    return p && p->SupportsSegmentation();
  }
  util::Result<std::size_t> WriteSegmented(std::span<const std::uint8_t> packet,
                                           std::uint16_t segmentSize) override {
    auto p = provider_.lock();
    if (!p) return util::fail("tun writer closed");
    return p->WriteSegmented(packet, segmentSize);
  }

 private:
  const std::weak_ptr<PacketTunnelProvider> provider_;
};

}  // namespace

ProcessValues& ProcessValues::shared() {
  static ProcessValues v;
  return v;
}

PacketTunnelProvider::PacketTunnelProvider(std::shared_ptr<platform::ProviderPlatform> platform,
                                           std::shared_ptr<HostBridge> bridge,
                                           ProviderRuntime runtime)
    : PacketTunnelProviderBase(std::move(platform)),
      bridge_(std::move(bridge)),
      runtime_(std::move(runtime)) {}

void PacketTunnelProvider::finishStart(
    const std::function<void(platform::SystemErrorRef)>& completion,
    platform::SystemErrorRef error) {
  if (error) bridge_->core().invokeMethod("OnClientAbandoned", "");
  auto starting = Phase::kStarting;
  phase_.compare_exchange_strong(starting, error ? Phase::kFailed : Phase::kUp);
  if (bridge_->env().ownDefaults) saveLastErrorWithNsError(*bridge_->env().ownDefaults, error);
  completion(std::move(error));
}

void PacketTunnelProvider::startTunnel(
    const platform::StartOptions& options,
    std::function<void(platform::SystemErrorRef)> completionHandler) {
  auto done = [self = shared_from_this(), completionHandler](platform::SystemErrorRef e) {
    self->finishStart(completionHandler, std::move(e));
  };
  logInfo("Starting tunnel");
  phase_ = Phase::kStarting;
  ProcessValues::shared().routingStarted = false;
  fkRedialStopped_ = false;

  auto profile = protocolConfiguration();
  logInfo(std::string("[killswitch] includeAllNetworks=") +
          (profile && profile->includeAllNetworks ? "1" : "0") +
          " excludeLocalNetworks=" + (profile && profile->excludeLocalNetworks ? "1" : "0"));
  bridge_->stBeginSession(profile && profile->includeAllNetworks);

  auto split = options.find("quillSplitTunnel");
  if (split != options.end() && split->second.is_string()) {
    try {
      auto object = nlohmann::json::parse(split->second.get<std::string>());
      if (object.is_object() && bridge_->env().sharedDefaults) {
        bool changed = fkPersistSplitTunnel(*bridge_->env().sharedDefaults, object);
        bridge_->stSessionConfigArrived();
        logInfo(std::string("[split-incore] this session's split config came with the start (") +
                (changed ? "changed" : "unchanged") + ")");
      }
    } catch (const std::exception&) {
      // A malformed split configuration waits for the app's message; the start goes on.
    }
  } else {
    logInfo(
        "[split-incore] start without a split config: the core's set waits for the app's message");
  }

  if (!profile) {
    logError("Failed to retrieve NETunnelProviderProtocol.");
    return done(newInvalidConfigVorlaneErrorWithMessage("no config specified"));
  }
  const auto& pc = profile->providerConfiguration;
  if (!pc.is_object() || !pc.contains("id") || !pc["id"].is_string()) {
    logError("Failed to retrieve the tunnel id.");
    return done(newInternalVorlaneErrorWithMessage("no tunnal ID specified"));
  }
  if (!pc.contains("transport") || !pc["transport"].is_string()) {
    logError("Failed to retrieve the transport configuration.");
    return done(newInvalidConfigVorlaneErrorWithMessage("config is not a String"));
  }
  {
    std::lock_guard lock(profileMu_);
    tunnelId_ = pc["id"].get<std::string>();
    transportConfig_ = pc["transport"].get<std::string>();
  }

  const bool onDemand = isOnDemand(options);
  platerrors::PlatformErrorRef udpError;
  if (!onDemand) {
    auto [id, transport] = profileTexts();
    auto client = bridge_->newClient(id, transport);
    if (client.Error) return done(newVorlaneErrorFromPlatformError(client.Error));
    logInfo("[connect] default path before the connectivity check: " + defaultPath().description());
    auto check = bridge_->core().checkTCPAndUDPConnectivity(client.Client);
    if (check.TCPError) {
      logInfo("[connect] connectivity check failed (" + check.TCPError->Code +
              "); default path now: " + defaultPath().description());
      return done(newVorlaneErrorFromPlatformError(check.TCPError));
    }
    udpError = check.UDPError;
    // The checking client is dropped here; the device gets a client of its own.
  }

  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  startRouting(bridge_->getTunnelNetworkSettings(),
               [weak, onDemand, udpError, done](platform::SystemErrorRef routingError) {
                 auto self = weak.lock();
                 if (!self) return done(newInternalVorlaneErrorWithMessage("provider gone"));
                 self->continueAfterRouting(std::move(routingError), onDemand, udpError, done);
               });
}

void PacketTunnelProvider::continueAfterRouting(
    platform::SystemErrorRef routingError, bool onDemand, platerrors::PlatformErrorRef udpError,
    const std::function<void(platform::SystemErrorRef)>& done) {
  if (routingError) return done(newVorlaneErrorFromNsError(routingError));
  const char* stoppedLine =
      "[redial] the tunnel was stopped while it was starting - no network-change redial for it";
  // A stop that came while settings were applied: connecting now would leave a device that
  // nobody disconnects.
  if (fkRedialStopped_) {
    logInfo(stoppedLine);
    return done(nullptr);
  }
  // Without a check udpError is null and says nothing about UDP, hence the remembered value. If a
  // checked start found a UDP error, false is stored, and a later on-demand start of this provider
  // also connects without UDP.
  bool udp = onDemand ? isUdpSupported_.load() : udpError == nullptr;
  isUdpSupported_ = udp;
  if (auto err = startTun2Socks(udp)) return done(newVorlaneErrorFromPlatformError(err));
  // startTun2Socks stores the device and then this line reads the flag; stopTunnel sets the flag
  // and then loads the device. With sequentially consistent atomics at least one side sees the
  // other's write, so the device is disconnected here, there or in both places.
  if (fkRedialStopped_) {
    // The stop may have run between the connect and here and missed the new device.
    if (auto t = tunnel_.load()) t->Disconnect();
    logInfo(stoppedLine);
  } else {
    listenForNetworkChanges();
  }
  done(nullptr);
}

void PacketTunnelProvider::startRouting(
    std::optional<platform::PacketTunnelNetworkSettings> settings,
    std::function<void(platform::SystemErrorRef)> completion) {
  const bool given = settings.has_value();
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  auto clock = runtime_.clock;
  setTunnelNetworkSettings(
      std::move(settings), [weak, given, completion, clock](platform::SystemErrorRef error) {
        if (error) {
          logError("Failed to start routing: " + error->localizedDescription());
          return completion(error);
        }
        auto& pv = ProcessValues::shared();
        if (given && !pv.routingStarted.exchange(true)) logInfo("Routing started");
        if (auto self = weak.lock()) self->setReasserting(!given);
        if (given) pv.lastSettingsApplyTime = static_cast<double>(clock->wallNowNs()) / 1e9;
        completion(nullptr);
      });
}

platerrors::PlatformErrorRef PacketTunnelProvider::startTun2Socks(bool udpEnabled) {
  bool startReadLoop = true;
  if (auto old = tunnel_.load(); old && old->IsConnected()) {
    old->Disconnect();
    startReadLoop = false;
  }
  auto [id, transport] = profileTexts();
  auto client = bridge_->newClient(id, transport);
  if (client.Error) return client.Error;
  auto result = bridge_->core().connectTunnel(std::make_shared<ProviderTunWriter>(weak_from_this()),
                                              client.Client, udpEnabled);
  if (result.Error) {
    logError("Failed to start tun2socks: " + result.Error->Error());
    return result.Error;
  }
  tunnel_.store(result.Tunnel);
  if (client.Client) {
    std::lock_guard lock(routeMu_);
    routeInfo_ = client.Client->sd().info;
    routeKnown_ = true;
  }
  if (startReadLoop) processPackets();
  return nullptr;
}

void PacketTunnelProvider::processPackets() {
  // One read loop per provider: it always writes into the current device.
  if (readLoopStarted_.exchange(true)) return;
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  packetFlow().readPackets(
      [weak](std::span<const std::uint8_t> packet) {
        auto self = weak.lock();
        if (!self) return;
        if (auto t = self->tunnel_.load()) (void)t->Write(packet);
      },
      [weak](const util::Error& why) {
        // Nothing reaches the core any more: the session ends with the reason instead of
        // running on without packets.
        auto self = weak.lock();
        if (!self) return;
        logError("[tun] the packet flow ended: " + why.text());
        self->cancelTunnelWithError(platform::makeSystemError(
            "vpnextension.packetflow", 1, "the packet flow ended: " + why.text()));
      });
}

util::Result<std::size_t> PacketTunnelProvider::Write(std::span<const std::uint8_t> packet) {
  // The top four bits of an IP packet hold its version: first byte 0x60 gives 6 and IPv6, 0x45
  // gives 4 and IPv4. An empty packet falls to IPv4 without being read.
  int family = !packet.empty() && (packet[0] >> 4) == 6 ? platform::kAFInet6 : platform::kAFInet;
  return counted(packetFlow().writePacket(packet, family));
}

util::Result<std::size_t> PacketTunnelProvider::counted(util::Result<std::size_t> r) {
  // Relaxed order is enough, since the count guards no other data.
  if (!r) failedTunWrites_.fetch_add(1, std::memory_order_relaxed);
  return r;
}

bool PacketTunnelProvider::SupportsSegmentation() const {
  return platform_->packetFlow().supportsSegmentation();
}

util::Result<std::size_t> PacketTunnelProvider::WriteSegmented(std::span<const std::uint8_t> packet,
                                                               std::uint16_t segmentSize) {
  // Size 0 leaves nothing to split by, so the packet takes the plain path.
  if (segmentSize == 0) return Write(packet);
  return counted(platform_->packetFlow().writeSegmented(packet, segmentSize));
}

// Returns copies, so the lock is not held while a client is built from them.
std::pair<std::string, std::string> PacketTunnelProvider::profileTexts() const {
  std::lock_guard lock(profileMu_);
  return {tunnelId_, transportConfig_};
}

void PacketTunnelProvider::stopTunnel(long reason, std::function<void()> completionHandler) {
  logInfo("Stopping tunnel, reason: " + std::to_string(reason));
  phase_ = Phase::kStopping;
  bridge_->invokeLogged("NoteTunnelStop", "ne:" + std::to_string(reason));
  stopListeningForNetworkChanges();
  fkRedialCancel();
  if (auto t = tunnel_.load()) t->Disconnect();
  if (auto failed = failedTunWrites_.exchange(0)) {
    logWarn("[tun] " + std::to_string(failed) + " packets could not be written to the TUN");
  }
  cancelTunnelWithError(nullptr);
  completionHandler();
}

void PacketTunnelProvider::cancelTunnelWithError(platform::SystemErrorRef error) {
  if (runtime_.pathLog) runtime_.pathLog->end();
  if (bridge_->env().ownDefaults) saveLastErrorWithNsError(*bridge_->env().ownDefaults, error);
  phase_ = error ? Phase::kFailed : Phase::kStopped;
  PacketTunnelProviderBase::cancelTunnelWithError(std::move(error));
}

TunnelStatus PacketTunnelProvider::tunnelStatus() {
  TunnelStatus s;
  switch (phase_.load()) {
    case Phase::kIdle:
    case Phase::kStopped:
      s.state = "stopped";
      break;
    case Phase::kStarting:
      s.state = "starting";
      break;
    case Phase::kUp: {
      auto t = tunnel_.load();
      if (!t || !t->IsConnected()) {
        s.state = "stopped";
      } else {
        s.state = reasserting() ? "reasserting" : "connected";
      }
      break;
    }
    case Phase::kStopping:
      s.state = "stopping";
      break;
    case Phase::kFailed:
      s.state = "failed";
      break;
  }
  s.transportForm = transportFormOf(profileTexts().second);
  {
    std::lock_guard lock(routeMu_);
    if (routeKnown_) {
      s.route = routeInfo_.connType == net::ConnType::kTunneled ? "tunneled" : "direct";
      s.firstHop = redactFirstHop(routeInfo_.firstHop);
    }
  }
  s.bytesUp = tun2socks::trafficUp();
  s.bytesDown = tun2socks::trafficDown();
  s.ipv6Refused = tun2socks::ipv6Refusals();
  s.failedTunWrites = failedTunWrites_.load();
  s.udpSupported = isUdpSupported_.load();
  auto verdict = bridge_->core().invokeMethod("DeferredUDPVerdict", "");
  if (!verdict.Error) s.udpVerdict = udpVerdictWord(verdict.Value);
  if (bridge_->env().ownDefaults) {
    s.lastError = lastErrorRecord(loadLastErrorToIPCResponse(*bridge_->env().ownDefaults));
  }
  return s;
}

}  // namespace host
