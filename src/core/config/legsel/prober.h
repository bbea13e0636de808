// The leg prober: sends one probe through a named leg of the xray engine and says what came of it
// (success, silence, a hard failure, a failure of the device's own network, a cancellation). The
// light probe is a small plain-HTTP request, the UDP probe a DNS query with the full-size datagram
// check beside it, the bulk probe an HTTPS download of a fixed body. No state is kept between
// probes; every socket a probe opens is closed when its context ends.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "core/config/legsel/types.h"
#include "net/destination.h"
#include "net/packet.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/clock.h"
#include "util/context.h"

namespace config::legsel {

// The public endpoints the probes talk to. The defaults are well-known public services; tests and
// deployments point them elsewhere.
struct legProbeEndpoints {
  // Plain-HTTP hosts that answer "/generate_204" with 204, used in turn by attempt number.
  std::array<std::string, 2> lightHosts = {"connectivitycheck.gstatic.com", "www.google.com"};
  std::uint16_t lightPort = 80;
  // An IPv4 resolver answering on UDP.
  net::UdpEndpoint dnsResolver{boost::asio::ip::make_address_v4("1.1.1.1"), 53};
  // "host:port" of a STUN server; a name is resolved by the leg.
  std::string stunServer = "stun.l.google.com:19302";
  // "host:port" of a QUIC server for the version-negotiation packet; empty: no QUIC packet.
  std::string quicHost = "www.google.com:443";
};

struct legProbeDeps {
  using DialFn = std::function<util::Task<util::Result<std::shared_ptr<net::StreamConn>>>(
      util::Context, net::Destination, std::string tag)>;
  using ListenFn = std::function<util::Task<util::Result<std::shared_ptr<net::PacketConn>>>(
      util::Context, std::string tag)>;

  // A TCP connection / a UDP socket through the leg `tag`.
  DialFn dial;
  ListenFn listen;
  // The bulk probe's URL; empty when bulk probing is off.
  std::function<std::string()> bulkURL;
  // The client identity sent with the bulk request: the product code (none when empty) and the
  // agent string.
  std::function<std::string()> productCode;
  std::function<std::string()> userAgent;
  // The error was raised by the device's own network.
  std::function<bool(const util::Error&)> localNetErr;
  // The transport says the error is no evidence about the leg.
  std::function<bool(const util::Error&)> notEvidence;
  // The full-size UDP check is built in; fullOff switches it off for now (policy).
  bool fullSize = false;
  std::function<bool()> fullOff;
  // The QUIC packet of the full-size check may go through this leg (default: yes).
  std::function<bool(const std::string& tag)> quicOK;

  legProbeEndpoints endpoints;
  // Roots trusted for the bulk probe's TLS, in PEM; empty: the system's.
  std::string caPem;

  util::Clock* clock = nullptr;  // outlives the prober
  util::Executor executor;
};

class legProberImpl final : public legProber {
 public:
  explicit legProberImpl(legProbeDeps deps);

  util::Task<legProbeResult> probe(util::Context ctx, std::string tag, int kind,
                                   int attempt) override;

  // The failure classification of an error (none: silence) seen by a probe under `ctx`.
  legProbeResult failed(const util::Context& ctx, std::optional<util::Error> err) const;
  // The same for a light probe that began at `started`: a QUIC time-out text that came early is
  // the leg's answer, not silence. `ttfb` then holds the time to the failure, which the end-stage
  // words use to tell an older QUIC connection's time-out from the probe's own.
  legProbeResult lightFailed(const util::Context& ctx, std::optional<util::Error> err,
                             util::TimePoint started) const;

  const legProbeDeps& deps() const { return deps_; }

 private:
  util::Task<legProbeResult> run(util::Context ctx, std::string tag, int kind, int attempt);
  util::Task<legProbeResult> light(util::Context ctx, std::string tag, int attempt);
  util::Task<legProbeResult> udp(util::Context ctx, std::string tag);
  util::Task<legProbeResult> udpDNS(util::Context ctx, std::string tag, util::TimePoint started);

  legProbeDeps deps_;
};

// The exact request of the light probe.
std::string legLightRequest(const std::string& host);

}  // namespace config::legsel
