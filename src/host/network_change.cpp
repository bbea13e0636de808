// The provider's reaction to a change of the default network path, in two layers: at once the
// settings are re-applied and UDP is measured again; once the network has settled the core's
// tunnel device is rebuilt in-process and verified with a liveness probe, on a ladder of four
// attempts. A process-wide generation turns every step of an older change (or of a stopped
// tunnel) into a no-op.
#include <atomic>
#include <cstdio>

#include "host/host_log.h"
#include "host/packet_tunnel_provider.h"
#include "platform/dispatch_queue.h"
#include "util/runtime.h"

namespace host {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleDelay = 1500ms;
constexpr double kEchoWindowSeconds = 3;
constexpr auto kFirstProbeDelay = 3s;
constexpr auto kSecondProbeDelay = 8s;
constexpr int kAttempts = 4;
constexpr auto kReprobeAfterNoUdp = 15s;
constexpr auto kReprobeAfterGivingUp = 5s;

std::string printf1(const char* format, double v) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string printf1(const char* format, long long v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

std::string printf2(const char* format, long long a, long long b) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool satisfied(const platform::NetworkPath& p) {
  return p.status == platform::NetworkPath::Status::kSatisfied;
}

// Queues of their own: the main one carries every decision, the other two blocking work. Never
// destroyed: a task still running at exit may wait on the core's pool, which has stopped by then,
// and joining it from an exit handler would hang the exit.
struct RealQueues {
  std::shared_ptr<platform::DispatchQueue> main =
      std::make_shared<platform::DispatchQueue>("vpnextension.main");
  std::shared_ptr<platform::DispatchQueue> global =
      std::make_shared<platform::DispatchQueue>("vpnextension.global");
  std::shared_ptr<platform::DispatchQueue> utility =
      std::make_shared<platform::DispatchQueue>("vpnextension.utility");
};
std::atomic<RealQueues*> realQueuesMade{nullptr};

RealQueues& realQueues() {
  static RealQueues* q = [] {
    auto* made = new RealQueues;
    realQueuesMade.store(made);
    return made;
  }();
  return *q;
}

}  // namespace

void ProviderRuntime::finishReal() {
  auto* q = realQueuesMade.load();
  if (q == nullptr) return;
  // A task may queue a step on another queue: two rounds let such a step run too.
  for (int round = 0; round < 2; ++round) {
    for (const auto& queue : {q->utility, q->global, q->main}) queue->sync([] {});
  }
}

ProviderRuntime ProviderRuntime::real() {
  auto& queues = realQueues();
  ProviderRuntime r;
  r.main = [q = queues.main](std::function<void()> fn) { q->async(std::move(fn)); };
  r.background = [q = queues.global](std::function<void()> fn) { q->async(std::move(fn)); };
  r.utility = [q = queues.utility](std::function<void()> fn) { q->async(std::move(fn)); };
  r.clock = std::shared_ptr<util::Clock>(&util::Runtime::global().clock(), [](util::Clock*) {});
  r.pathLog = QuillNePathLog::shared();
  return r;
}

bool PacketTunnelProvider::redialCurrent(std::uint64_t gen) const {
  return ProcessValues::shared().redialGeneration.load() == gen;
}

void PacketTunnelProvider::listenForNetworkChanges() {
  stopListeningForNetworkChanges();
  if (runtime_.pathLog) runtime_.pathLog->begin();
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  platform_->addDefaultPathObserver([weak](std::optional<platform::NetworkPath> oldPath) {
    if (auto self = weak.lock()) self->observeDefaultPath(std::move(oldPath));
  });
}

void PacketTunnelProvider::stopListeningForNetworkChanges() {
  platform_->removeDefaultPathObserver();
}

void PacketTunnelProvider::observeDefaultPath(std::optional<platform::NetworkPath> oldPath) {
  auto current = defaultPath();
  if (oldPath && !(*oldPath == current) && oldPath->description() != current.description()) {
    std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
    runtime_.main([weak, current] {
      if (auto self = weak.lock()) self->handleNetworkChange(current);
    });
    return;
  }
  const int reason = !oldPath ? 0 : *oldPath == current ? 1 : 2;
  if (runtime_.pathLog) {
    runtime_.pathLog->ignored(reason, current.statusCode(), current.expensive, current.constrained,
                              current.description());
  }
}

void PacketTunnelProvider::handleNetworkChange(const platform::NetworkPath& path) {
  auto& pv = ProcessValues::shared();
  if (!satisfied(path)) {
    if (runtime_.pathLog) {
      runtime_.pathLog->acted(2, -1, path.statusCode(), path.expensive, path.constrained,
                              path.description());
    }
    startRouting(std::nullopt, [](platform::SystemErrorRef error) {
      if (error)
        logError("Failed to clear tunnel network settings: " + error->localizedDescription());
    });
    return;
  }
  // The apply this reaction makes must not count as the one the change may echo: on this
  // platform its completion can come before the time is read.
  const double lastApply = pv.lastSettingsApplyTime.load();
  reconnectTunnel();
  const double sinceApply = runtime_.wallSeconds() - lastApply;
  if (lastApply > 0 && sinceApply < kEchoWindowSeconds) {
    if (runtime_.pathLog) {
      runtime_.pathLog->acted(1, sinceApply, path.statusCode(), path.expensive, path.constrained,
                              path.description());
    }
  } else {
    if (runtime_.pathLog) {
      runtime_.pathLog->acted(0, sinceApply, path.statusCode(), path.expensive, path.constrained,
                              path.description());
    }
    scheduleTunnelRedial();
  }

  auto deferred = bridge_->core().invokeMethod("DeferredUDPVerdict", "");
  if (!deferred.Error) {
    if (endsWith(deferred.Value, ":supported")) {
      isUdpSupported_ = true;
    } else if (endsWith(deferred.Value, ":unsupported") || endsWith(deferred.Value, ":pending")) {
      isUdpSupported_ = false;
    }
  }

  auto tunnel = tunnel_.load();
  const auto gen = pv.redialGeneration.load();
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  auto main = runtime_.main;
  runtime_.background([weak, tunnel, gen, main] {
    const bool verdict = tunnel && tunnel->UpdateUDPSupport();
    main([weak, tunnel, gen, verdict] {
      auto self = weak.lock();
      if (!self) return;
      const bool old = self->isUdpSupported_.load();
      if (self->tunnel_.load() == tunnel && self->redialCurrent(gen)) {
        if (verdict != old) logInfo(printf2("UDP support: %lld -> %lld", old, verdict));
        self->isUdpSupported_ = verdict;
        if (!verdict) self->fkReprobeUdpLater(tunnel, gen, kReprobeAfterNoUdp, 0);
      } else if (verdict != old) {
        logInfo(printf1("UDP support: %lld measured before a newer network change - not stored",
                        static_cast<long long>(verdict)));
      }
    });
  });
}

void PacketTunnelProvider::reconnectTunnel() {
  auto [id, transport] = profileTexts();
  if (transport.empty() || !tunnel_.load()) {
    logError("Failed to reconnect tunnel, missing tunnel configuration.");
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  startRouting(bridge_->getTunnelNetworkSettings(), [weak](platform::SystemErrorRef error) {
    if (!error) return;
    if (auto self = weak.lock()) self->cancelTunnelWithError(error);
  });
}

void PacketTunnelProvider::scheduleTunnelRedial() {
  const auto gen = ProcessValues::shared().redialGeneration.fetch_add(1) + 1;
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  runtime_.later(runtime_.main, kSettleDelay, [weak, gen] {
    auto& pv = ProcessValues::shared();
    if (pv.redialGeneration.load() != gen) return;  // a newer change rescheduled
    auto self = weak.lock();
    if (self && satisfied(self->defaultPath())) {
      const double now = self->runtime_.wallSeconds();
      const double last = pv.lastRebuildTime.load();
      logInfo(
          printf1("[redial] network settled - in-process rebuild (%.0fs since the last one in this "
                  "process)",
                  last > 0 ? now - last : -1.0));
      pv.lastRebuildTime = now;
      self->fkRedialAttempt(0, gen);
    } else {
      logInfo("[redial] path not satisfied at fire time \u2014 skipping restart");
    }
  });
}

void PacketTunnelProvider::fkRedialAttempt(int attempt, std::uint64_t gen) {
  if (!redialCurrent(gen)) return;
  const long long n = attempt;
  if (fkRedialStopped_) {
    logInfo(printf1("[redial] the tunnel was stopped \u2014 not rebuilding (attempt %lld)", n));
    return;
  }
  if (!satisfied(defaultPath())) {
    logInfo(printf1("[redial] path not satisfied \u2014 skipping (attempt %lld)", n));
    return;
  }
  if (!tunnel_.load() || profileTexts().second.empty()) {
    logInfo("[redial] no active tunnel/config \u2014 route re-apply only");
    reconnectTunnel();
    return;
  }
  setReasserting(true);
  logInfo(printf1("[redial] attempt %lld \u2014 in-process rebuild (fresh box) + verify", n));
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  auto main = runtime_.main;
  startRouting(bridge_->getTunnelNetworkSettings(),
               [weak, main, attempt, gen](platform::SystemErrorRef error) {
                 main([weak, attempt, gen, error] {
                   if (auto self = weak.lock()) self->fkRedialAfterRouting(attempt, gen, error);
                 });
               });
}

void PacketTunnelProvider::fkRedialAfterRouting(int attempt, std::uint64_t gen,
                                                platform::SystemErrorRef routingError) {
  if (!redialCurrent(gen)) return;
  setReasserting(true);
  if (routingError) {
    logError("[redial] startRouting failed: " + routingError->localizedDescription());
  }
  bridge_->invokeLogged("ClearSingboxReuse", "");
  if (auto err = startTun2Socks(isUdpSupported_.load())) {
    logError("[redial] startTun2Socks failed: " + err->Error() + " \u2014 retrying");
    fkRedialRetryOrGiveUp(attempt, gen);
    return;
  }
  processPackets();
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  runtime_.later(runtime_.utility, kFirstProbeDelay, [weak, attempt, gen] {
    if (auto self = weak.lock()) self->fkRedialVerify(attempt, gen);
  });
}

void PacketTunnelProvider::fkRedialVerify(int attempt, std::uint64_t gen) {
  // On the utility queue.
  if (!redialCurrent(gen)) return;
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  auto finish = [weak, attempt, gen, main = runtime_.main](Verdict v) {
    main([weak, attempt, gen, v] {
      if (auto self = weak.lock()) self->fkRedialVerified(attempt, gen, v);
    });
  };
  const auto probe = bridge_->core().invokeMethod("TunnelLivenessProbe", "");
  const std::string answer = probe.Error ? std::string() : probe.Value;
  if (answer == "1") return finish(Verdict::kVerified);
  if (answer == "-1") return finish(Verdict::kNoTransport);
  if (answer != "0") return finish(Verdict::kNotVerified);
  // A slow handshake: one more look after a while, on the same kind of queue.
  runtime_.later(runtime_.utility, kSecondProbeDelay, [weak, attempt, gen, finish] {
    auto self = weak.lock();
    if (!self || !self->redialCurrent(gen)) return;
    const auto again = self->bridge_->core().invokeMethod("TunnelLivenessProbe", "");
    if (!again.Error && again.Value == "1") {
      logInfo(printf1(
          "[redial] connectivity VERIFIED on the second probe (slow handshake) \u2014 recovered "
          "(attempt %lld)",
          static_cast<long long>(attempt)));
      return finish(Verdict::kVerified);
    }
    finish(Verdict::kNotVerified);
  });
}

void PacketTunnelProvider::fkRedialVerified(int attempt, std::uint64_t gen, Verdict verdict) {
  if (!redialCurrent(gen)) return;
  const long long n = attempt;
  if (verdict == Verdict::kNotVerified) return fkRedialRetryOrGiveUp(attempt, gen);
  if (verdict == Verdict::kVerified) {
    logInfo(printf1("[redial] connectivity VERIFIED \u2014 recovered (attempt %lld)", n));
  } else {
    logInfo(printf1(
        "[redial] no in-core transport to probe (plain Vorlane/Shadowsocks) \u2014 keeping the "
        "rebuilt tunnel, stopping the ladder (attempt %lld)",
        n));
  }
  setReasserting(false);
  fkReprobeUdp(tunnel_.load(), gen, 1);
}

void PacketTunnelProvider::fkRedialRetryOrGiveUp(int attempt, std::uint64_t gen) {
  if (!redialCurrent(gen)) return;
  if (attempt <= kAttempts - 2) {
    const long long wait = 4LL * attempt + 4;
    logInfo(
        printf2("[redial] attempt %lld still black-holed \u2014 retrying in %llds", attempt, wait));
    std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
    runtime_.later(runtime_.main, std::chrono::seconds(wait), [weak, attempt, gen] {
      if (auto self = weak.lock()) self->fkRedialAttempt(attempt + 1, gen);
    });
    return;
  }
  auto tunnel = tunnel_.load();
  if (tunnel && tunnel->IsConnected()) {
    logInfo(printf1(
        "[redial] in-process recovery exhausted after %lld attempts \u2014 the rebuilt tunnel is "
        "up but its probe failed; keeping it (fail-closed), the core's liveness supervisor "
        "carries on",
        static_cast<long long>(kAttempts)));
    if (isUdpSupported_) {
      logInfo(
          "[redial] UDP left on, as stored: the rebuilt tunnel was not verified - no UDP re-probe "
          "through it");
    } else {
      fkReprobeUdpLater(tunnel, gen, kReprobeAfterGivingUp, 1);
    }
  } else {
    logError(printf1(
        "[redial] in-process recovery exhausted after %lld attempts \u2014 every rebuild failed, "
        "tun2socks is DOWN: no traffic until the next network change or a Disconnect -> Connect",
        static_cast<long long>(kAttempts)));
  }
  setReasserting(false);
}

void PacketTunnelProvider::fkReprobeUdp(std::shared_ptr<tun2socks::Tunnel> tunnel,
                                        std::uint64_t gen, int retriesLeft) {
  if (!redialCurrent(gen) || !tunnel || tunnel_.load() != tunnel || !tunnel->IsConnected()) {
    logInfo("[redial] UDP re-probe skipped: the tunnel was replaced or stopped before the probe");
    return;
  }
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  auto main = runtime_.main;
  runtime_.utility([weak, tunnel, gen, retriesLeft, main] {
    const bool verdict = tunnel->UpdateUDPSupport();
    main([weak, tunnel, gen, retriesLeft, verdict] {
      auto self = weak.lock();
      if (!self) return;
      if (self->redialCurrent(gen) && self->tunnel_.load() == tunnel) {
        logInfo(printf2("[redial] UDP support re-probed on the current tunnel: %lld -> %lld",
                        self->isUdpSupported_.load(), verdict));
        self->isUdpSupported_ = verdict;
        if (!verdict && retriesLeft > 0) {
          self->fkReprobeUdpLater(tunnel, gen, kReprobeAfterNoUdp, retriesLeft - 1);
        }
      } else {
        logInfo(
            "[redial] UDP re-probe superseded (the tunnel was replaced or stopped) - not stored");
      }
    });
  });
}

void PacketTunnelProvider::fkReprobeUdpLater(std::shared_ptr<tun2socks::Tunnel> tunnel,
                                             std::uint64_t gen, util::Duration delay,
                                             int retriesLeft) {
  std::weak_ptr<PacketTunnelProvider> weak = shared_from_this();
  runtime_.later(runtime_.main, delay, [weak, tunnel, gen, retriesLeft] {
    if (auto self = weak.lock()) self->fkReprobeUdp(tunnel, gen, retriesLeft);
  });
}

void PacketTunnelProvider::fkRedialCancel() {
  fkRedialStopped_ = true;
  ProcessValues::shared().redialGeneration.fetch_add(1);
}

}  // namespace host
