// The xray-schema engine as the core sees it: an engine makes instances from a configuration; an
// instance routes, dispatches streams and datagrams into its outbound handlers, and lets the core
// steer its balancers, add handlers and retire carriers. The real engine and FakeEngine (scripted
// outbounds for deterministic tests) both implement these interfaces.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engines/xray/config.h"
#include "engines/xray/handler.h"
#include "engines/xray/router.h"
#include "engines/xray/session.h"
#include "engines/xray/system_dialer.h"
#include "net/env.h"

namespace engines::xray {

using LogHandler = std::function<void(LogLevel level, std::string_view line)>;

// The TLS layer's extras of one instance: a raw ClientHello to send instead of the outbounds'
// named fingerprints, and the post-quantum switch.
struct TlsExtras {
  std::string clientHelloRaw;
  bool disablePQ = false;
};

struct InstanceOptions {
  // Executor, clock, protector and the engine's DNS client (the core's bypass resolver).
  net::Env env;
  // Server addresses on loopback or link-local are refused unless set (tests).
  bool allowLocalServers = false;
  // Where the instance's log lines go, and from which level (nullopt: the configuration's).
  LogHandler log;
  std::optional<LogLevel> logLevel;
  // The system dialer; null: one over `env`'s protector and resolver.
  std::shared_ptr<SystemDialer> systemDialer;
  // Observatory members; null: the instance has no observatory of its own yet.
  MembersSource observatory;
  // Asked before a retired Mux.Cool worker of this instance closes; null: it closes at once.
  RetiredHold retiredHold;
  // How long a flow's uplink is still watched after the node ended its side: past it without
  // uplink traffic the relay closes. Zero: the policy level's uplinkOnly alone (a shorter watch
  // never lengthens uplinkOnly).
  util::Duration uplinkWatchAfterEnd{0};
  // Applied to every TLS handshake of this instance's outbounds.
  TlsExtras tls;
  // Seeds the random balancer strategy (tests fix it).
  std::uint64_t routerSeed = 0x9E3779B97F4A7C15ull;
};

// A dispatched TCP flow: a stream into the outbound with readings of the uplink's progress. The
// link is handed over once the flow is routed, before the outbound's dial completes: a failed
// dial shows as a broken pipe on the link (its cause beside it), after the session's error sink
// heard of it.
class Link : public net::StreamConn {
 public:
  // Uplink bytes handed to Write and not yet taken by the outbound (also while it still dials).
  virtual std::size_t uplinkQueued() const = 0;
  // The uplink was read to its end (CloseWrite came and everything before it was taken).
  virtual bool uplinkEnded() const = 0;
  // The outbound passed the end of the uplink on toward the node.
  virtual bool finTaken() const = 0;
  // Uplink bytes the outbound took; downlink bytes read.
  virtual std::uint64_t bytesTaken() const = 0;
  virtual std::uint64_t bytesReceived() const = 0;
  // The outbound tag the flow went to.
  virtual const std::string& outboundTag() const = 0;
};

// Answers of one UDP session: the payload and the source it came from.
using UDPResponse =
    std::function<void(std::span<const std::uint8_t> payload, const net::Destination& source)>;

class UDPDispatcher {
 public:
  virtual ~UDPDispatcher() = default;
  // Sends one datagram toward `dest` (queued; dropped when the queue is full or the route fails).
  virtual void Dispatch(const net::Destination& dest, std::vector<std::uint8_t> payload) = 0;
  // Ends the session: its packet connections close, later datagrams are dropped.
  virtual void RemoveRay() = 0;
};

// Something added to an instance that must end with it.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual void Close() = 0;
};

class Instance {
 public:
  virtual ~Instance() = default;
  virtual InstanceId id() const = 0;
  virtual util::Result<void> Start() = 0;
  // Closes on a background task: handlers, features and UDP sessions end there. Idempotent.
  virtual void Close() = 0;
  virtual bool closed() const = 0;
  virtual void AddFeature(std::shared_ptr<Feature> f) = 0;
  virtual void log(LogLevel level, std::string_view line) const = 0;

  // Router.
  virtual util::Result<void> SetOverrideTarget(const std::string& balancer,
                                               const std::string& target) = 0;
  virtual util::Result<std::string> GetOverrideTarget(const std::string& balancer) const = 0;
  virtual util::Result<std::vector<std::string>> PrincipalTargets(
      const std::string& balancer) const = 0;
  virtual std::vector<std::string> BalancerTags() const = 0;
  virtual util::Task<util::Result<std::string>> PickRoute(util::Context ctx,
                                                          net::Destination dest) = 0;
  virtual util::Result<std::string> PickTag(net::Network network, std::uint16_t port) = 0;

  // Dispatcher.
  virtual util::Task<util::Result<std::shared_ptr<Link>>> Dispatch(util::Context ctx,
                                                                   std::shared_ptr<Session> session,
                                                                   net::Destination dest) = 0;
  virtual std::shared_ptr<UDPDispatcher> NewUDPDispatcher(util::Context ctx,
                                                          std::shared_ptr<Session> session,
                                                          UDPResponse onResponse) = 0;

  // Outbound manager.
  virtual std::shared_ptr<OutboundHandler> GetHandler(const std::string& tag) const = 0;
  virtual util::Result<void> AddHandler(std::shared_ptr<OutboundHandler> h) = 0;
  virtual std::vector<std::string> HandlerTags() const = 0;
  virtual void RetireTransportConnections(const std::string& tag) = 0;
  virtual void ReleaseTransportConnections(const std::string& tag) = 0;

  // Observatory.
  virtual std::vector<ObservatoryMember> ObservatoryMembers() const = 0;
  // What the instance's TLS extras came to, as stamp notes: a raw ClientHello the TLS layer
  // refused ("clientHelloRaw REJECTED (...) — falling back to the named fingerprint"), the
  // post-quantum switch. Empty: the named fingerprints, or the raw hello applied.
  virtual std::vector<std::string> TlsStampNotes() const = 0;
  // The raw ClientHello is what every TLS handshake of the instance sends.
  virtual bool clientHelloRawApplied() const = 0;
  // The system dialer slot of this instance (replace the dialer in it per instance).
  virtual std::shared_ptr<SystemDialerSlot> systemDialer() const = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Loads `json` and builds every outbound; the error carries the engine's text for the whole
  // configuration.
  virtual util::Result<std::shared_ptr<Instance>> CreateInstance(std::string_view json,
                                                                 InstanceOptions options) = 0;
  // Builds one outbound alone in a minimal instance and closes it again.
  virtual util::Result<void> TestBuildOutbound(const Json& outbound, InstanceOptions options) = 0;
};

}  // namespace engines::xray
