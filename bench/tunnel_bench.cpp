// Throughput of the path TUN -> stack -> direct dial, beside the kernel path over the same veth in
// the same run: first with the TUN's segmentation offload, as `run` opens it, then without it, as
// `run --no-offload`. Then the resident memory the core adds per idle TCP connection. Rounds are
// interleaved so that load from other work on the machine hits both paths alike.
//
//   tunnel_bench [--rounds N] [--seconds S] [--idle N] [--json FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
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

// Gbit/s received in one iperf3 run, or a negative value on failure.
double iperf(World& w, const std::string& host, int streams, bool download, int seconds) {
  std::string cmd = w.inApp("iperf3 -J -c " + host + " -t " + std::to_string(seconds) + " -P " +
                            std::to_string(streams) + (download ? " -R" : ""));
  auto r = e2e::capture(cmd);
  if (r.status != 0) return -1;
  try {
    auto j = nlohmann::json::parse(r.out);
    return j["end"]["sum_received"]["bits_per_second"].get<double>() / 1e9;
  } catch (...) {
    return -1;
  }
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
  std::string jsonPath;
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
    std::printf("%-40s %9s %9s %9s %9s %9s\n", "scenario (Gbit/s)", "tunnel", "min", "max",
                "kernel", "ratio");
    // The TUN as `run` opens it (segmentation offload: whole bursts per read, joined segments
    // per write), then as `run --no-offload` does, one packet per read and write.
    for (bool offload : {true, false}) {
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
        for (bool download : {false, true}) {
          std::vector<double> tun, kern;
          for (int i = 0; i < rounds; ++i) {  // interleaved
            tun.push_back(iperf(*w, e2e::kDest, streams, download, seconds));
            kern.push_back(iperf(*w, e2e::kProxyHost, streams, download, seconds));
          }
          auto t = stats(tun), k = stats(kern);
          std::string name = std::to_string(streams) + (streams == 1 ? " stream " : " streams ") +
                             (download ? "download" : "upload");
          double ratio = k.median > 0 ? t.median / k.median : 0;
          std::printf("%-40s %9.2f %9.2f %9.2f %9.2f %9.2f\n", (name + ", " + mode).c_str(),
                      t.median, t.min, t.max, k.median, ratio);
          std::fflush(stdout);
          out["throughput"][mode][name] = {{"tunnel_gbps_median", t.median},
                                           {"tunnel_gbps_min", t.min},
                                           {"tunnel_gbps_max", t.max},
                                           {"kernel_gbps_median", k.median},
                                           {"ratio", ratio}};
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
