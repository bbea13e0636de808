#include "platform/linux_platform.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/interfaces.h"
#include "util/log.h"

namespace platform {

namespace {
constexpr const char* kSettingsDomain = "vpnextension.settings";

// Boot and monotonic time for the wake check; a plain system clock needs no executor of its own.
util::Clock& wakeClock() {
  static util::RealClock clock{util::Executor{}};
  return clock;
}
}  // namespace

void TunPacketFlow::readPackets(std::function<void(std::span<const std::uint8_t>)> onPacket,
                                std::function<void(const util::Error&)> onFailure) {
  tun_->startReading(std::move(onPacket), std::move(onFailure));
}

util::Result<std::size_t> TunPacketFlow::writePacket(std::span<const std::uint8_t> packet, int) {
  // The TUN carries no family header: the kernel reads the version from the packet itself.
  return tun_->write(packet);
}

LinuxPlatform::LinuxPlatform(std::optional<ProtocolConfiguration> profile,
                             std::shared_ptr<TunDevice> tun, HostRoutingOptions routing)
    : profile_(std::move(profile)),
      tun_(tun),
      flow_(tun),
      routes_(std::move(routing)),
      cancelFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinuxPlatform::~LinuxPlatform() {
  removeDefaultPathObserver();
  teardown();
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

void LinuxPlatform::setTunnelNetworkSettings(std::optional<PacketTunnelNetworkSettings> settings,
                                             std::function<void(SystemErrorRef)> completion) {
  settingsQueue_.async([this, settings = std::move(settings), completion = std::move(completion)] {
    SystemErrorRef error;
    if (tornDown_) {
      error = makeSystemError(kSettingsDomain, 1, "the tunnel has been cancelled");
    } else if (settings) {
      auto applied = routes_.apply(*settings);
      if (applied) {
        // Settings under which the core's own sockets would loop into the TUN are not settings
        // the tunnel can run on.
        applied = routes_.selfCheck();
      }
      if (!applied) error = makeSystemError(kSettingsDomain, 2, applied.error().text());
    } else {
      auto cleared = routes_.clear();
      if (!cleared) error = makeSystemError(kSettingsDomain, 3, cleared.error().text());
    }
    if (!tornDown_) syncDnsWatch();
    completion(error);
  });
}

void LinuxPlatform::syncDnsWatch() {
  if (!routes_.resolvConfSwapped()) {
    dnsWatch_.reset();
    return;
  }
  if (dnsWatch_) return;
  auto watch = FileWatch::start(routes_.options().resolvConfPath, [this] {
    // The watch ends in teardown (on this queue) before this object goes.
    settingsQueue_.async([this] {
      if (tornDown_ || !dnsWatch_) return;
      if (auto r = routes_.reassertResolvConf(); !r) {
        util::log::error("[dns] the tunnel's servers could not be put back into resolv.conf",
                         {{"err", r.error()}});
      }
    });
  });
  if (!watch) {
    util::log::warn(
        "[dns] resolv.conf is not watched: a rewrite by another program stays until the next "
        "settings apply",
        {{"err", watch.error()}});
    return;
  }
  dnsWatch_ = std::move(*watch);
  // A rewrite between the swap and the start of the watch is not missed.
  if (auto r = routes_.reassertResolvConf(); !r) {
    util::log::error("[dns] the tunnel's servers could not be put back into resolv.conf",
                     {{"err", r.error()}});
  }
}

void LinuxPlatform::setReasserting(bool reasserting) {
  std::lock_guard lock(mu_);
  reasserting_ = reasserting;
}

bool LinuxPlatform::reasserting() const {
  std::lock_guard lock(mu_);
  return reasserting_;
}

NetworkPath LinuxPlatform::defaultPath() const {
  auto path = currentDefaultPath(routes_.options().ifname);
  std::lock_guard lock(pathMu_);
  path.wakes = wakes_;
  return path;
}

void LinuxPlatform::addDefaultPathObserver(
    std::function<void(std::optional<NetworkPath> oldPath)> observer) {
  removeDefaultPathObserver();
  {
    std::lock_guard lock(pathMu_);
    pathObserver_ = std::move(observer);
  }
  auto first = defaultPath();
  {
    std::lock_guard lock(pathMu_);
    lastPath_ = first;
  }
  const int tunIndex = static_cast<int>(::if_nametoindex(routes_.options().ifname.c_str()));
  auto onNotices = [this, tunIndex](const std::vector<NetlinkNotice>& notices) {
    for (const auto& n : notices) {
      // The TUN's own addresses and state, and the routes of the tunnel's table, are our
      // settings, not the network.
      if (!changesDefaultPath(n, tunIndex)) continue;
      pathNoticed();
      return;
    }
  };
  auto onTick = [this] {
    bool woke = false;
    {
      std::lock_guard lock(pathMu_);
      woke = wakeDetector_.woke(wakeClock().bootNow(), wakeClock().now());
      if (woke) ++wakes_;
    }
    if (woke) {
      util::log::info("[net] the machine woke from sleep");
      pathNoticed();
    }
  };
  auto watch = NetlinkWatch::start(onNotices, onTick, std::chrono::seconds(2));
  if (!watch) {
    util::log::warn("[net] network changes are not watched", {{"err", watch.error()}});
    return;
  }
  std::lock_guard lock(watchMu_);
  pathWatch_ = std::move(*watch);
}

void LinuxPlatform::removeDefaultPathObserver() {
  std::unique_ptr<NetlinkWatch> watch;
  {
    std::lock_guard lock(watchMu_);
    watch = std::move(pathWatch_);
  }
  if (watch) watch->stop();
  std::lock_guard lock(pathMu_);
  pathObserver_ = nullptr;
  lastPath_.reset();
}

void LinuxPlatform::pathNoticed() {
  auto current = defaultPath();
  std::function<void(std::optional<NetworkPath>)> observer;
  std::optional<NetworkPath> old;
  {
    std::lock_guard lock(pathMu_);
    observer = pathObserver_;
    old = lastPath_;
    lastPath_ = current;
  }
  if (observer) observer(std::move(old));
}

void LinuxPlatform::cancelTunnel(SystemErrorRef error) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    cancelError_ = std::move(error);
  }
  cv_.notify_all();
  std::uint64_t one = 1;
  if (cancelFd_ >= 0) (void)!::write(cancelFd_, &one, sizeof one);
}

SystemErrorRef LinuxPlatform::waitForCancel() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return cancelled_; });
  return cancelError_;
}

bool LinuxPlatform::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void LinuxPlatform::teardown() {
  tun_->stopReading();
  settingsQueue_.sync([this] {
    if (tornDown_) return;
    tornDown_ = true;
    dnsWatch_.reset();  // the stop's own restore is not a rewrite to undo
    if (auto removed = routes_.remove(); !removed) {
      util::log::error("removing the tunnel's routes failed", {{"err", removed.error()}});
    }
  });
  tun_->close();
}

}  // namespace platform
