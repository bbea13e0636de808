// The tunnel device: the handle the host holds while the tunnel runs. Packets from the interface
// enter through Write; the stack's TCP connections and UDP flows are carried by the client; the
// stack's packets for the applications leave through the host's TunWriter.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "core/stack/lwip_stack.h"
#include "core/tun2socks/seams.h"
#include "core/tun2socks/tun2socks.h"
#include "core/tun2socks/udp_relay.h"
#include "core/vorlane/client.h"
#include "util/clock.h"

namespace tun2socks {

// Where the tunnel runs its tasks and reads time. The process runtime unless a test says
// otherwise; the sleeps of the synchronous calls go through `sleep` for the same reason.
struct TunnelEnv {
  util::Executor executor;
  util::Clock* clock = nullptr;
  std::function<void(util::Duration)> sleep;
  // How long Disconnect waits for the stack to close before it goes on without it.
  util::Duration closeWait = std::chrono::seconds(3);
  static TunnelEnv process();
};

class vorlanetunnel final : public Tunnel, public std::enable_shared_from_this<vorlanetunnel> {
 public:
  ~vorlanetunnel() override;

  void Disconnect() override;
  bool IsConnected() const override { return isConnected.load(); }
  bool UpdateUDPSupport() override;
  util::Result<std::size_t> Write(std::span<const std::uint8_t> packet) override;

  // UpdateUDPSupport without blocking: for tasks of the tunnel itself.
  util::Task<bool> updateUDPSupportAsync();
  // A route announced whether it carries UDP (empty reason: it may).
  void routeUDPVerdict(const std::string& reason);

  std::shared_ptr<toggleUDPConnHandler> udpToggle() const { return udpHandler; }
  std::shared_ptr<stack::LwipStack> stackForTest() const { return lwipStack; }

  // Fields, in the order the tunnel's description gives them.
  std::shared_ptr<TunWriter> tunWriter;
  std::shared_ptr<stack::LwipStack> lwipStack;
  std::atomic<bool> isConnected{false};
  std::shared_ptr<toggleUDPConnHandler> udpHandler;
  std::shared_ptr<vorlane::Client> client;
  std::shared_ptr<seams::AppleSplitSession> appleSplit;

  TunnelEnv env;
  std::mutex clientMu;

 private:
  friend struct TunnelBuilder;
  friend void DiscardLeakedTunnel(const std::shared_ptr<Tunnel>&, bool);
  void endClientSession(std::string_view failureLog);
  std::shared_ptr<struct OutputState> outputState_;
  std::shared_ptr<tun2socks::udpHandler> directUDP_;
  // Takes this tunnel's handlers off the stack registrations when they are still the current
  // ones, and ends its UDP flows.
  void releaseHandlers();
};

ConnectVorlaneTunnelResult ConnectVorlaneTunnel(std::shared_ptr<TunWriter> writer,
                                                std::shared_ptr<vorlane::Client> client,
                                                bool udpEnabled);
// The same with an explicit environment (tests).
ConnectVorlaneTunnelResult ConnectVorlaneTunnelWith(std::shared_ptr<TunWriter> writer,
                                                    std::shared_ptr<vorlane::Client> client,
                                                    bool udpEnabled, TunnelEnv env);

void SetUDPReprobeListener(const std::shared_ptr<Tunnel>& tunnel,
                           std::shared_ptr<UDPReprobeListener> listener);
void DiscardLeakedTunnel(const std::shared_ptr<Tunnel>& tunnel, bool devicePublished);

// The session's byte counters: into the stack (up) and out to the interface (down).
std::uint64_t trafficUp();
std::uint64_t trafficDown();
std::uint64_t ipv6Refusals();
// Waits at most `limit` for a stack closing in the background to finish; true when none is.
bool waitStackClosedForTest(util::Duration limit);
// Pretends a previous stack is still closing.
void setStackClosingForTest(bool closing);

}  // namespace tun2socks
