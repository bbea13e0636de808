// The Mux.Cool side of an outbound: which flows ride in multiplexed carriers and on which worker.
// TCP streams share carriers of up to `concurrency` sessions; UDP flows follow the xudp settings
// as far as a server that speaks classic Mux.Cool allows (one destination per UDP sub-session, no
// XUDP framing). The carriers are visible to an owner that manages them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/packet.h"
#include "proto/mux/worker.h"

namespace proto::mux {

// The outbound's "mux" settings.
struct MuxSettings {
  bool enabled = false;
  // Sessions per carrier; -1: TCP does not use mux.
  int concurrency = 8;
  // 0: UDP shares the TCP carriers; -1: UDP does not use mux; above 0: UDP has carriers of its
  // own with that many sessions each.
  int xudpConcurrency = 0;
  // UDP to port 443 (QUIC): "reject" it, "allow" it over mux, or "skip" mux for it.
  std::string xudpProxyUDP443 = "reject";
};

// Values out of range are refused one by one with a clear error (naming the key, not the value).
util::Result<void> validate(const MuxSettings& s);

enum class UdpRoute { kSharedCarriers, kOwnCarriers, kWithoutMux, kRejected };

// Told which worker a dial's flow was opened on (an engine records it in the flow's session).
using WorkerSeen = std::function<void(const std::shared_ptr<Worker>&)>;
// A context whose dials through a MuxDialer report their worker to `seen`.
util::Context withWorkerSeen(const util::Context& ctx, WorkerSeen seen);
UdpRoute udpRoute(const MuxSettings& s, const net::Destination& dest);

class MuxDialer final : public net::StreamDialer {
 public:
  using OpenCarrier =
      std::function<util::Task<util::Result<std::shared_ptr<net::StreamConn>>>(util::Context)>;
  using OpenStream = std::function<util::Task<util::Result<std::shared_ptr<net::StreamConn>>>(
      util::Context, net::Destination)>;
  using OpenPacket = std::function<util::Task<util::Result<std::shared_ptr<net::PacketConn>>>(
      util::Context, net::Destination)>;

  // `openCarrier` opens a carrier (vless command 3, vmess to "v1.mux.cool"); `openStream` and
  // `openPacket` open flows without mux, for what the settings keep out of it. `base` gives the
  // workers' other options (its concurrency is replaced). The clock outlives the dialer.
  MuxDialer(MuxSettings settings, WorkerOptions base, OpenCarrier openCarrier,
            OpenStream openStream, OpenPacket openPacket, util::Clock& clock);

  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> DialStream(
      util::Context ctx, net::Destination dest) override;
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DialPacket(util::Context ctx,
                                                                        net::Destination dest);
  bool singleRoute() const override { return true; }

  // The workers alive now, TCP and UDP pools together.
  std::vector<std::shared_ptr<Worker>> workers() const;
  void retireAll();
  void releaseAll();

 private:
  struct Pool;
  util::Task<util::Result<std::shared_ptr<Worker>>> workerFrom(std::shared_ptr<Pool> pool,
                                                               util::Context ctx);
  MuxSettings settings_;
  WorkerOptions base_;
  OpenCarrier openCarrier_;
  OpenStream openStream_;
  OpenPacket openPacket_;
  util::Clock& clock_;
  std::shared_ptr<Pool> tcp_;
  std::shared_ptr<Pool> udp_;
};

}  // namespace proto::mux
