// Fakes of the platform layer and the core for the provider's tests: a platform whose settings
// completions can be held back, a packet flow that records writes, and a core that records every
// call in order and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core_api.h"
#include "host/host_bridge.h"
#include "platform/provider.h"

namespace host::testing {

class FakeFlow final : public platform::PacketFlow {
 public:
  void readPackets(std::function<void(std::span<const std::uint8_t>)> onPacket,
                   std::function<void(const util::Error&)> onFailure) override {
    ++readStarts;
    reader = std::move(onPacket);
    readerFailure = std::move(onFailure);
  }
  util::Result<std::size_t> writePacket(std::span<const std::uint8_t> packet, int family) override {
    std::lock_guard lock(mu);
    if (failWrites) return util::fail("fake tun: write failed");
    written.emplace_back(std::vector<std::uint8_t>(packet.begin(), packet.end()), family);
    return packet.size();
  }
  bool failWrites = false;
  int readStarts = 0;
  std::function<void(std::span<const std::uint8_t>)> reader;
  std::function<void(const util::Error&)> readerFailure;
  std::mutex mu;
  std::vector<std::pair<std::vector<std::uint8_t>, int>> written;
};

class FakePlatform final : public platform::ProviderPlatform {
 public:
  std::optional<platform::ProtocolConfiguration> profile;
  bool holdSettings = false;  // completions wait for release()
  platform::SystemErrorRef settingsError;
  std::vector<std::optional<platform::PacketTunnelNetworkSettings>> applied;
  std::deque<std::function<void()>> held;
  std::vector<bool> reasserting;
  int cancels = 0;
  platform::SystemErrorRef cancelError;
  FakeFlow flow;

  std::optional<platform::ProtocolConfiguration> protocolConfiguration() const override {
    return profile;
  }
  void setTunnelNetworkSettings(std::optional<platform::PacketTunnelNetworkSettings> s,
                                std::function<void(platform::SystemErrorRef)> done) override {
    applied.push_back(s);
    auto run = [this, done] { done(settingsError); };
    if (holdSettings) {
      held.push_back(run);
    } else {
      run();
    }
  }
  void release() {
    while (!held.empty()) {
      auto f = held.front();
      held.pop_front();
      f();
    }
  }
  void setReasserting(bool r) override { reasserting.push_back(r); }
  platform::PacketFlow& packetFlow() override { return flow; }
  platform::NetworkPath path{platform::NetworkPath::Status::kSatisfied, "veth0"};
  std::function<void(std::optional<platform::NetworkPath>)> pathObserver;
  platform::NetworkPath defaultPath() const override { return path; }
  void addDefaultPathObserver(
      std::function<void(std::optional<platform::NetworkPath>)> observer) override {
    pathObserver = std::move(observer);
  }
  void removeDefaultPathObserver() override { pathObserver = nullptr; }
  // The path becomes `next`; the observer hears of it with the path before.
  void changePath(platform::NetworkPath next) {
    auto old = path;
    path = std::move(next);
    if (pathObserver) pathObserver(old);
  }
  void cancelTunnel(platform::SystemErrorRef e) override {
    ++cancels;
    cancelError = e;
  }
};

class FakeTunnel final : public tun2socks::Tunnel {
 public:
  void Disconnect() override { connected = false, ++disconnects; }
  bool IsConnected() const override { return connected; }
  bool UpdateUDPSupport() override {
    ++udpMeasurements;
    return udp;
  }
  bool udp = true;
  int udpMeasurements = 0;
  util::Result<std::size_t> Write(std::span<const std::uint8_t> p) override {
    packets.emplace_back(p.begin(), p.end());
    return p.size();
  }
  bool connected = true;
  int disconnects = 0;
  std::vector<std::vector<std::uint8_t>> packets;
};

class FakeCore final : public CoreApi {
 public:
  std::vector<std::string> calls;
  platerrors::PlatformErrorRef clientError;  // for every client from call number failClientAt on
  int failClientAt = 1;
  platerrors::PlatformErrorRef tcpError, udpError, connectError;
  std::vector<bool> connectUdp;
  std::vector<std::shared_ptr<FakeTunnel>> tunnels;
  std::function<void()> duringConnect;     // runs inside the connect call
  net::ConnectionProviderInfo clientInfo;  // the route every client reports
  std::vector<std::string> knownMethods = {"OnClientAbandoned", "SetReconnectPolicy",
                                           "SetReconnectPolicyPath", "SetSingboxLogDir"};
  // Answers of "TunnelLivenessProbe", in turn (the last one repeats); "DeferredUDPVerdict".
  std::deque<std::string> livenessAnswers;
  std::string deferredVerdict = "udp:pending";
  bool tunnelUdp = true;  // what new devices measure

  vorlane::NewClientResult newClient(const std::string& dataDir, const std::string& id,
                                     const std::string& text) override {
    calls.push_back("newClient " + id + " " + text + " dataDir=" + dataDir);
    int n = 0;
    for (const auto& c : calls) n += c.rfind("newClient", 0) == 0;
    if (clientError && n >= failClientAt) return {nullptr, clientError};
    return {std::make_shared<vorlane::Client>(config::StreamDialer{clientInfo, nullptr},
                                              config::PacketListener{clientInfo, nullptr}),
            nullptr};
  }
  vorlane::TCPAndUDPConnectivityResult checkTCPAndUDPConnectivity(
      const std::shared_ptr<vorlane::Client>&) override {
    calls.push_back("check");
    return {tcpError, udpError};
  }
  tun2socks::ConnectVorlaneTunnelResult connectTunnel(std::shared_ptr<tun2socks::TunWriter> w,
                                                      std::shared_ptr<vorlane::Client>,
                                                      bool udp) override {
    calls.push_back(std::string("connect udp=") + (udp ? "1" : "0"));
    connectUdp.push_back(udp);
    writer = w;
    if (duringConnect) duringConnect();
    if (connectError) return {nullptr, connectError};
    tunnels.push_back(std::make_shared<FakeTunnel>());
    tunnels.back()->udp = tunnelUdp;
    return {tunnels.back(), nullptr};
  }
  vorlane::InvokeMethodResult invokeMethod(std::string_view m, std::string_view in) override {
    calls.push_back("invoke " + std::string(m) + " " + std::string(in));
    if (m == "TunnelLivenessProbe" && !livenessAnswers.empty()) {
      auto a = livenessAnswers.front();
      if (livenessAnswers.size() > 1) livenessAnswers.pop_front();
      return {a, nullptr};
    }
    if (m == "DeferredUDPVerdict") return {deferredVerdict, nullptr};
    for (const auto& k : knownMethods) {
      if (k == m) return {"", nullptr};
    }
    return {"", platerrors::NewPlatformError(platerrors::InternalError,
                                             "unsupported method: " + std::string(m))};
  }
  std::shared_ptr<tun2socks::TunWriter> writer;

  // The calls whose text starts with `prefix`.
  std::vector<std::string> callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    }
    return out;
  }
};

// An environment with in-memory defaults and fixed folders and interfaces.
inline HostEnvironment fakeEnvironment(std::vector<std::string> localAddresses = {"192.0.2.10"}) {
  HostEnvironment env;
  env.sharedDefaults = std::make_shared<platform::UserDefaults>();
  env.ownDefaults = std::make_shared<platform::UserDefaults>();
  env.applicationSupportDir = [] { return util::Result<std::string>("/data"); };
  env.engineLogDir = [] { return std::optional<std::string>("/data/singbox-logs"); };
  env.appGroupContainer = "/group";
  env.localIPv4Addresses = [localAddresses] {
    return util::Result<std::vector<std::string>>(localAddresses);
  };
  env.randomIndex = [](std::size_t) { return std::size_t{0}; };
  return env;
}

}  // namespace host::testing
