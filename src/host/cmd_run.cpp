// `run`: the extension process on Linux. Loads the profile, opens the TUN, starts the provider as
// the OS would and runs until SIGTERM or SIGINT (a user stop) or until the provider cancels the
// tunnel; SIGHUP and SIGQUIT stop it the same way. Every route, rule and DNS change is removed on
// the way out.
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <random>

#include "core/config/singbox/reuse.h"
#include "core/config/xray/probe_url.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/udp_probe.h"
#include "core/tun2socks/tunnel.h"
#include "host/bypass_dns.h"
#include "host/commands.h"
#include "host/core_api.h"
#include "host/host_log.h"
#include "host/host_log_setup.h"
#include "host/host_options.h"
#include "host/packet_tunnel_provider.h"
#include "host/path_log.h"
#include "host/tunnel_status.h"
#include "host/vorlane_error.h"
#include "net/protector.h"
#include "platform/app_message_server.h"
#include "platform/dispatch_queue.h"
#include "platform/interfaces.h"
#include "platform/linux_platform.h"
#include "platform/profile.h"
#include "platform/sd_notify.h"
#include "util/memory_trim.h"
#include "util/runtime.h"

namespace host {

namespace {

// A private folder of this user, made when missing.
util::Result<std::string> privateFolder(const std::string& path) {
  if (path.empty()) return util::fail("no folder configured");
  // Missing parents are made as ordinary folders; the folder itself is private.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return util::fail("cannot create " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::fail(path + " is not a folder");
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return util::fail(path + " is not a private folder of this user");
  }
  return path;
}

// The app group's folder when it is, or can be made, a private folder of this user.
std::string groupDirFor(const RunOptions& o) {
  auto d = privateFolder(o.appGroupDir());
  return d ? *d : std::string();
}

// The group's members reach the socket only through folders they may search.
void warnIfClosedToGroup(const std::string& socket, gid_t group) {
  auto dir = std::filesystem::path(socket).parent_path();
  for (; !dir.empty(); dir = dir.parent_path()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) break;
    bool open = (st.st_mode & S_IXOTH) || ((st.st_mode & S_IXGRP) && st.st_gid == group);
    if (!open) {
      logWarn("[control] the control group cannot reach " + socket + ": " + dir.string() +
              " is closed to it (put the socket elsewhere with --control-socket)");
      return;
    }
    if (dir == dir.parent_path()) break;
  }
}

void printStartError(const platform::SystemError& e) {
  auto v = toVorlaneError(e);
  // The details carry the server's address and the configuration's words: redacted like the log.
  printStatusLine(
      "VpnExtension: the tunnel did not start: " + v.errorCode() + " " + v.detailsJson(), true);
}

int runProvider(const RunOptions& o) {
  // This host runs the tunnel as the desktop client's extension: an engine built for the
  // connectivity check is handed on to the tunnel rather than built twice.
  config::singbox::setDesktopExtension(true);
  // Signals are taken through a descriptor, so every thread made from here on leaves them alone.
  sigset_t sigs;
  sigemptyset(&sigs);
  // A hang-up (the terminal closed) and a quit (Ctrl-\) stop the tunnel as cleanly as a
  // termination: routes, rules and DNS are never left to a default action that skips them.
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  int sigFd = ::signalfd(-1, &sigs, SFD_CLOEXEC);

  auto dataDir = privateFolder(o.dataDir);
  if (!dataDir) {
    std::cerr << "VpnExtension: data folder: " << dataDir.error().text() << "\n";
    return 2;
  }
  // The log first: every later line, the core's included, goes through its redaction.
  {
    LogFolderChoice logs{o.logDir(), groupDirFor(o), *dataDir};
    auto hostLog = setUpHostLog(chooseLogFolder(logs));
    if (hostLog.filePath.empty()) logWarn("the host log has no file: only the journal gets it");
  }
  auto profile = platform::loadProfile(o.profile);
  if (!profile) {
    printStatusLine("VpnExtension: " + profile.error().text(), true);
    return 2;
  }
  auto routing = o.routing;
  if (routing.mark == 0) {
    printStatusLine(
        "VpnExtension: --mark must not be 0: the core's sockets would loop into the tunnel", true);
    return 2;
  }
  routing.includeAllNetworks = profile->configuration.includeAllNetworks;

  net::SocketProtector::global().configure({routing.mark, {}});
  if (o.threads > 0) util::Runtime::setGlobalThreads(o.threads);
  // The core's own names must not follow resolv.conf into the tunnel this run sets up.
  if (auto r = installBypassResolver(o.bypassDns, routing); !r) {
    printStatusLine("VpnExtension: " + r.error().text(), true);
    return 2;
  }
  // Sockets' reactor records are made ahead on the trim thread, so a wave of closed connections
  // leaves no pages pinned among the pool threads' freed memory.
  util::reserveSocketRecords(util::Runtime::global().context());
  if (!o.probeURLs.empty()) {
    connectivity::setTestURLs(o.probeURLs);
    // The engine's observatories probe the same endpoint, so a closed network can answer them.
    config::xray::xraySetProbeURL(o.probeURLs.front());
  }
  if (!o.bulkURL.empty()) config::xray::xraySetBulkURL(o.bulkURL);
  if (!o.probeResolver.empty()) {
    boost::system::error_code ec;
    auto colon = o.probeResolver.rfind(':');
    auto addr = boost::asio::ip::make_address_v4(o.probeResolver.substr(0, colon), ec);
    int port = colon == std::string::npos ? 0 : std::atoi(o.probeResolver.c_str() + colon + 1);
    if (ec || port <= 0 || port > 65535) {
      printStatusLine("VpnExtension: --probe-resolver wants IPv4:PORT", true);
      return 2;
    }
    connectivity::setProbeResolver({addr, static_cast<std::uint16_t>(port)});
  }

  std::optional<gid_t> controlGroup;
  if (!o.controlGroup.empty()) {
    auto g = platform::lookupGroup(o.controlGroup);
    if (!g) {
      printStatusLine("VpnExtension: --control-group: " + g.error().text(), true);
      return 2;
    }
    controlGroup = *g;
  }

  if (auto state = privateFolder(routing.stateDir); !state) {
    printStatusLine("VpnExtension: state folder: " + state.error().text(), true);
    return 2;
  }
  auto tun = platform::TunDevice::open(routing.ifname, !o.noOffload);
  if (!tun) {
    printStatusLine("VpnExtension: " + tun.error().text(), true);
    return 2;
  }

  QuillNePathLog::setOwnTunnelName(routing.ifname);
  auto platformImpl =
      std::make_shared<platform::LinuxPlatform>(profile->configuration, *tun, routing);

  HostEnvironment env;
  auto groupDir = privateFolder(o.appGroupDir());
  if (groupDir) {
    env.appGroupContainer = *groupDir;
    env.sharedDefaults =
        std::make_shared<platform::UserDefaults>(*groupDir + "/shared-defaults.json");
  }
  env.ownDefaults = std::make_shared<platform::UserDefaults>(*dataDir + "/defaults.json");
  env.applicationSupportDir = [dir = *dataDir] { return privateFolder(dir); };
  env.engineLogDir = [dir = o.engineLogDir()]() -> std::optional<std::string> {
    auto d = privateFolder(dir);
    if (!d) return std::nullopt;
    return *d;
  };
  env.localIPv4Addresses = [ifname = routing.ifname] {
    return platform::localIPv4Addresses(ifname);
  };
  env.randomIndex = [](std::size_t n) {
    static std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  auto bridge = std::make_shared<HostBridge>(realCore(), std::move(env));
  auto provider = std::make_shared<PacketTunnelProvider>(platformImpl, bridge);

  platform::DispatchQueue providerQueue("vpnextension.provider");
  providerQueue.async([provider, platformImpl, options = profile->options] {
    provider->startTunnel(options, [platformImpl](platform::SystemErrorRef error) {
      if (error) {
        printStartError(*error);
        platformImpl->cancelTunnel(error);
      } else {
        printStatusLine("VpnExtension: the tunnel is up", false);
        // A service manager waiting for readiness learns it only now, with the tunnel carrying.
        if (auto n = platform::sdNotify("READY=1\nSTATUS=the tunnel is up"); !n) {
          logWarn("[service] " + n.error().text());
        }
      }
    });
  });

  // App messages are answered on the provider queue, like the other entry points.
  auto messages = platform::AppMessageServer::listen(
      o.controlSocket(),
      [&providerQueue, provider](std::string message) {
        // The status is read without the provider queue, which a start holds for as long as its
        // connectivity check takes: a starting provider says so instead of timing out.
        if (message == kFetchTunnelStatusMessage) {
          return std::optional<std::string>(provider->tunnelStatus().toJson().dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        auto reply = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answered = reply->get_future();
        providerQueue.async([provider, reply, message = std::move(message)]() mutable {
          provider->handleAppMessage(std::move(message), [reply](std::optional<std::string> r) {
            reply->set_value(std::move(r));
          });
        });
        if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          return std::optional<std::string>();
        }
        return answered.get();
      },
      controlGroup);
  if (!messages) logWarn("app messages are off: " + messages.error().text());
  if (messages && controlGroup) warnIfClosedToGroup(o.controlSocket(), *controlGroup);

  bool stopAsked = false;
  for (;;) {
    pollfd fds[2] = {{sigFd, POLLIN, 0}, {platformImpl->cancelFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents) {
      signalfd_siginfo info{};
      (void)!::read(sigFd, &info, sizeof info);
      if (stopAsked) continue;  // the stop is on its way
      stopAsked = true;
      (void)platform::sdNotify("STOPPING=1");
      providerQueue.async(
          [provider] { provider->stopTunnel(platform::kStopReasonUserInitiated, [] {}); });
    }
  }
  if (messages) messages->reset();
  auto error = platformImpl->waitForCancel();
  // A start that failed or a provider that cancelled leaves its device to us.
  if (auto t = provider->tunnel()) t->Disconnect();
  platformImpl->teardown();
  logInfo("[connect] session traffic: up " + std::to_string(tun2socks::trafficUp()) +
          " bytes, down " + std::to_string(tun2socks::trafficDown()) + " bytes");
  ::close(sigFd);
  return error ? 1 : 0;
}

}  // namespace

CommandAction addRunCommand(CLI::App& app) {
  auto o = std::make_shared<RunOptions>();
  auto* cmd = app.add_subcommand(
      "run", "Run the tunnel provider from a profile until SIGTERM, SIGINT, SIGHUP or SIGQUIT");
  cmd->add_option("--profile", o->profile,
                  "profile file (JSON; owned by this user or root, mode 600)")
      ->required();
  addRoutingOptions(*cmd, *o);
  cmd->add_option("--data-dir", o->dataDir, "the extension's private data folder")
      ->capture_default_str();
  cmd->add_option("--engine-log-dir", o->engineLogDirOverride,
                  "the engine log and state folder (default: DATA-DIR/singbox-logs)");
  cmd->add_option("--app-group-dir", o->appGroupDirOverride,
                  "the folder shared with the app: shared defaults and the reconnect policy "
                  "(default: DATA-DIR/group)");
  cmd->add_option("--log-dir", o->logDirOverride,
                  "the host log folder, used when its parent is root's and not writable by others "
                  "(default: DATA-DIR/logs; else APP-GROUP-DIR/Logs)");
  cmd->add_option("--threads", o->threads,
                  "threads carrying the core's work (default: one per core)");
  cmd->add_flag("--no-offload", o->noOffload,
                "read the TUN one packet at a time (no segmentation offload)");
  cmd->add_option("--control-socket", o->controlSocketOverride,
                  "unix socket for app messages (default: STATE-DIR/control.sock)");
  cmd->add_option("--control-group", o->controlGroup,
                  "a group whose members may send app messages too (the socket is then mode 660 "
                  "in that group)");
  cmd->add_option(
      "--probe-url", o->probeURLs,
      "URL of the HTTP probe of the connectivity check and of the engine's observatories "
      "(repeatable; the first one serves the observatories; public services when unset)");
  cmd->add_option("--bulk-url", o->bulkURL,
                  "URL of the leg selector's bulk download, used while the reconnect policy turns "
                  "bulk checks on (default: the service host's)");
  cmd->add_option("--probe-resolver", o->probeResolver,
                  "IP:PORT of the DNS resolver the UDP probe asks (default 1.1.1.1:53)");
  addBypassDnsOption(*cmd, o->bypassDns);
  return {cmd, [o] { return runProvider(*o); }};
}

}  // namespace host
