// Throughput of the path TUN -> stack -> direct dial, beside the kernel path over the same veth in
// the same run: first with the TUN's segmentation offload, as `run` opens it, then without it, as
// `run --no-offload`. Then the resident memory the core adds per idle TCP connection. Rounds are
// interleaved so that load from other work on the machine hits both paths alike.
//
//   tunnel_bench [--rounds N] [--seconds S] [--idle N] [--json FILE]
//                [--mode offload|no-offload] [--streams N] [--direction up|down]
// The last three pick one part of the table (for a profiler); all of it by default.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/tun2socks/tunnel.h"
#include "core/vorlane/client.h"
#include "e2e/world.h"
#include "net/protector.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "util/runtime.h"

namespace {

using e2e::World;

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

// CPU seconds used so far by this process (the tunnel's threads), and by every process on the
// cores this process may run on (the tunnel, iperf3 on both ends, the kernel's work for them: the
// bench pins them all to the same cores), from /proc/stat.
double processCpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double coresCpuSeconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::ifstream in("/proc/stat");
  std::string line;
  double ticks = 0;
  while (std::getline(in, line)) {
    unsigned cpu = 0;
    unsigned long long v[8] = {};
    if (std::sscanf(line.c_str(), "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0],
                    &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9)
      continue;
    if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &set)) continue;
    for (int i : {0, 1, 2, 5, 6, 7}) ticks += double(v[i]);  // all but idle and iowait
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Run {
  double gbps = -1;           // received, or negative on failure
  double tunnelCpuPerGB = 0;  // this process's CPU seconds per GB moved
  double coresCpuPerGB = 0;   // the bench cores' CPU seconds per GB moved
};

Run iperf(World& w, const std::string& host, int streams, bool download, int seconds) {
  std::string cmd = w.inApp("iperf3 -J -c " + host + " -t " + std::to_string(seconds) + " -P " +
                            std::to_string(streams) + (download ? " -R" : ""));
  const double proc0 = processCpuSeconds(), cores0 = coresCpuSeconds();
  auto r = e2e::capture(cmd);
  const double proc = processCpuSeconds() - proc0, cores = coresCpuSeconds() - cores0;
  Run out;
  if (r.status != 0) return out;
  try {
    auto j = nlohmann::json::parse(r.out);
    const double gb = j["end"]["sum_received"]["bytes"].get<double>() / 1e9;
    out.gbps = j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
    if (gb > 0) {
      out.tunnelCpuPerGB = proc / gb;
      out.coresCpuPerGB = cores / gb;
    }
  } catch (...) {
    out.gbps = -1;
  }
  return out;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3, seconds = 3, idle = 1000;
  std::string jsonPath, onlyMode, onlyDirection;
  int onlyStreams = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::max(1, std::min(20, std::atoi(argv[i + 1])));
    else if (a == "--seconds")
      seconds = std::max(1, std::min(30, std::atoi(argv[i + 1])));
    else if (a == "--idle")
      idle = std::max(0, std::min(5000, std::atoi(argv[i + 1])));
    else if (a == "--json")
      jsonPath = argv[i + 1];
    else if (a == "--mode")
      onlyMode = argv[i + 1];
    else if (a == "--streams")
      onlyStreams = std::atoi(argv[i + 1]);
    else if (a == "--direction")
      onlyDirection = argv[i + 1];
  }
  std::string why;
  World* w = World::get(&why);
  if (!w) {
    std::fprintf(stderr, "tunnel_bench: %s\n", why.c_str());
    return 2;
  }
  int rc = 0;
  nlohmann::ordered_json out;
  {
    net::SocketProtector::global().configure({.mark = e2e::kMark});
    e2e::Iperf3Server server(*w);
    e2e::TcpSink sink(*w, 9000);
    const long rssBefore = rssKiB();
    // CPU seconds per GB: of the tunnel's process, and of the bench cores (everything pinned
    // there: the tunnel, iperf3 on both ends and their kernel work), tunnel and kernel path.
    std::printf("%-40s %9s %9s %9s %9s %9s %9s %9s %9s\n", "scenario (Gbit/s; CPU s/GB)", "tunnel",
                "min", "max", "kernel", "ratio", "cpu/tun", "cpu/all", "kcpu/all");
    // The TUN as `run` opens it (segmentation offload: whole bursts per read, joined segments
    // per write), then as `run --no-offload` does, one packet per read and write.
    for (bool offload : {true, false}) {
      if (!onlyMode.empty() && onlyMode != (offload ? "offload" : "no-offload")) continue;
      std::string why2;
      if (!w->reopenTun(offload, &why2)) {
        std::fprintf(stderr, "tunnel_bench: %s\n", why2.c_str());
        rc = 1;
        break;
      }
      if (offload && !w->tun()->offload()) {
        std::fprintf(stderr, "tunnel_bench: the TUN took no segmentation offload\n");
        rc = 1;
      }
      auto r = tun2socks::ConnectVorlaneTunnel(w->tun()->writer(), e2e::directClient(), true);
      if (r.Error) {
        std::fprintf(stderr, "tunnel: %s\n", r.Error->Error().c_str());
        rc = 1;
        break;
      }
      auto tunnel = r.Tunnel;
      w->tun()->startReading([tunnel](std::span<const std::uint8_t> p) { (void)tunnel->Write(p); });
      const std::string mode = offload ? "offload" : "no offload";
      for (int streams : {1, 8}) {
        if (onlyStreams != 0 && onlyStreams != streams) continue;
        for (bool download : {false, true}) {
          if (!onlyDirection.empty() && onlyDirection != (download ? "down" : "up")) continue;
          std::vector<double> tun, kern, tunCpu, coresCpu, kernCoresCpu;
          for (int i = 0; i < rounds; ++i) {  // interleaved
            Run a = iperf(*w, e2e::kDest, streams, download, seconds);
            Run b = iperf(*w, e2e::kProxyHost, streams, download, seconds);
            tun.push_back(a.gbps);
            tunCpu.push_back(a.tunnelCpuPerGB);
            coresCpu.push_back(a.coresCpuPerGB);
            kern.push_back(b.gbps);
            kernCoresCpu.push_back(b.coresCpuPerGB);
          }
          auto t = stats(tun), k = stats(kern);
          const double tc = stats(tunCpu).median, cc = stats(coresCpu).median,
                       kc = stats(kernCoresCpu).median;
          std::string name = std::to_string(streams) + (streams == 1 ? " stream " : " streams ") +
                             (download ? "download" : "upload");
          double ratio = k.median > 0 ? t.median / k.median : 0;
          std::printf("%-40s %9.2f %9.2f %9.2f %9.2f %9.2f %9.3f %9.3f %9.3f\n",
                      (name + ", " + mode).c_str(), t.median, t.min, t.max, k.median, ratio, tc, cc,
                      kc);
          std::fflush(stdout);
          out["throughput"][mode][name] = {{"tunnel_gbps_median", t.median},
                                           {"tunnel_gbps_min", t.min},
                                           {"tunnel_gbps_max", t.max},
                                           {"kernel_gbps_median", k.median},
                                           {"ratio", ratio},
                                           {"tunnel_process_cpu_s_per_gb", tc},
                                           {"tunnel_cores_cpu_s_per_gb", cc},
                                           {"kernel_cores_cpu_s_per_gb", kc}};
          if (t.min < 0 || k.min < 0) rc = 1;
        }
      }

      if (offload) {
        // Idle connections: opened through the tunnel to the sink, held, then closed.
        const long rssTunnel = rssKiB();
        std::vector<int> fds;
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(9000);
        ::inet_pton(AF_INET, e2e::kDest, &dst.sin_addr);
        for (int i = 0; i < idle; ++i) {
          int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
            if (fd >= 0) ::close(fd);
            break;
          }
          fds.push_back(fd);
        }
        // Let the relays reach their idle state (bounded).
        for (int i = 0; i < 40; ++i) usleep(50'000);
        const long rssIdle = rssKiB();
        for (int fd : fds) ::close(fd);
        for (int i = 0; i < 40; ++i) usleep(50'000);
        const long rssAfter = rssKiB();
        const double perConn = fds.empty() ? 0 : double(rssIdle - rssTunnel) / fds.size();
        std::printf(
            "\nRSS KiB: before tunnel %ld, tunnel after traffic %ld, with %zu idle conns "
            "%ld (%.1f KiB per connection), after closing them %ld\n\n",
            rssBefore, rssTunnel, fds.size(), rssIdle, perConn, rssAfter);
        out["memory"] = {{"rss_before_kib", rssBefore},    {"rss_tunnel_kib", rssTunnel},
                         {"idle_connections", fds.size()}, {"rss_idle_kib", rssIdle},
                         {"per_connection_kib", perConn},  {"rss_after_close_kib", rssAfter}};
      }
      w->tun()->stopReading();
      tunnel->Disconnect();
    }
  }
  World::destroy();
  if (!jsonPath.empty()) std::ofstream(jsonPath) << out.dump(2) << "\n";
  return rc;
}
