// The real instance and engine. An instance owns its outbound manager (handlers by tag, the first
// outbound being the default route), its router, its system dialer slot, its features and UDP
// sessions, and its log. Nothing of it is process-wide: a failed candidate instance cannot leave
// the live one pointing at something dead.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engines/xray/builder.h"
#include "engines/xray/engine.h"

namespace engines::xray {

// Makes the handler of one outbound; the real engine's is buildOutbound, FakeEngine's is scripted.
using HandlerFactory = std::function<util::Result<std::shared_ptr<OutboundHandler>>(
    const OutboundConfig&, const BuildEnv&)>;

// A new identity for each instance made in this process.
InstanceId nextInstanceId();

class XrayInstance final : public Instance, public std::enable_shared_from_this<XrayInstance> {
 public:
  // Builds every outbound of `config` through `factory`. The error for the whole configuration
  // reads "failed to build outbound config with tag TAG: CAUSE".
  static util::Result<std::shared_ptr<XrayInstance>> create(Config config, InstanceOptions options,
                                                            HandlerFactory factory);
  ~XrayInstance() override;

  InstanceId id() const override { return id_; }
  util::Result<void> Start() override;
  void Close() override;
  bool closed() const override { return closed_.load(); }
  void AddFeature(std::shared_ptr<Feature> f) override;
  void log(LogLevel level, std::string_view line) const override;

  util::Result<void> SetOverrideTarget(const std::string& balancer,
                                       const std::string& target) override;
  util::Result<std::string> GetOverrideTarget(const std::string& balancer) const override;
  util::Result<std::vector<std::string>> PrincipalTargets(
      const std::string& balancer) const override;
  std::vector<std::string> BalancerTags() const override;
  util::Task<util::Result<std::string>> PickRoute(util::Context ctx,
                                                  net::Destination dest) override;
  util::Result<std::string> PickTag(net::Network network, std::uint16_t port) override;

  util::Task<util::Result<std::shared_ptr<Link>>> Dispatch(util::Context ctx,
                                                           std::shared_ptr<Session> session,
                                                           net::Destination dest) override;
  std::shared_ptr<UDPDispatcher> NewUDPDispatcher(util::Context ctx,
                                                  std::shared_ptr<Session> session,
                                                  UDPResponse onResponse) override;

  std::shared_ptr<OutboundHandler> GetHandler(const std::string& tag) const override;
  util::Result<void> AddHandler(std::shared_ptr<OutboundHandler> h) override;
  std::vector<std::string> HandlerTags() const override;
  void RetireTransportConnections(const std::string& tag) override;
  void ReleaseTransportConnections(const std::string& tag) override;

  std::vector<ObservatoryMember> ObservatoryMembers() const override;
  std::shared_ptr<SystemDialerSlot> systemDialer() const override { return dialer_; }
  std::vector<std::string> TlsStampNotes() const override { return tlsNotes_; }
  bool clientHelloRawApplied() const override { return tlsHello_ != nullptr; }

  const Config& config() const { return config_; }
  Router& router() { return *router_; }
  // Replaces where observatory members come from (tests, or an observatory feature).
  void setMembersSource(MembersSource src);

  XrayInstance(Config config, InstanceOptions options);

 private:
  // The handler a session goes to: the forced outbound, else the router's pick, else the default.
  util::Task<util::Result<std::shared_ptr<OutboundHandler>>> route(util::Context ctx,
                                                                   std::shared_ptr<Session> session,
                                                                   net::Destination dest);

  // The configuration's observatory (or burstObservatory), as a feature of this instance.
  void startObservatory();

  const InstanceId id_;
  const Config config_;
  InstanceOptions options_;
  std::shared_ptr<SystemDialerSlot> dialer_;
  std::unique_ptr<Router> router_;
  LogLevel level_;
  std::shared_ptr<const proto::tls::HelloProfile> tlsHello_;
  std::vector<std::string> tlsNotes_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<OutboundHandler>> ordered_;  // configuration order, then added ones
  std::map<std::string, std::shared_ptr<OutboundHandler>> byTag_;
  std::vector<std::shared_ptr<Feature>> features_;
  std::vector<std::weak_ptr<UDPDispatcher>> udp_;
  MembersSource members_;
  bool started_ = false;
  std::atomic<bool> closed_{false};
};

class XrayEngine final : public Engine {
 public:
  util::Result<std::shared_ptr<Instance>> CreateInstance(std::string_view json,
                                                         InstanceOptions options) override;
  util::Result<void> TestBuildOutbound(const Json& outbound, InstanceOptions options) override;
};

}  // namespace engines::xray
