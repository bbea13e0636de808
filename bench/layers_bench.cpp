// Throughput of Shadowsocks over websocket over TLS beside plain Shadowsocks, per cipher, in the
// same run, on loopback: the client is the project's own, built from transport documents the way
// the transports build it, and the servers are real ones started here.
//
//   plain:  client -> ss-server -> sink
//   layers: client -(TLS, websocket)-> front -> the same ss-server -> sink
//
// The front is v2ray by default (--front v2ray), or the bench's own (--front bench, built beside
// this program as bench_wss_front), which writes 16 KiB frames and full TLS records where v2ray
// writes one 2 KiB frame and record per write: with it the layered path's server side costs little,
// so the ratio shows what the client's layers cost.
//
// v2ray's end is its core, the one ss-v2ray-plugin embeds: the plugin's server
// end expects v2ray's multiplexing frames inside every websocket, which a bare Shadowsocks stream
// over a websocket does not carry, so v2ray is run directly with a forwarding inbound. The server
// certificate comes from a test CA made here and trusted through SSL_CERT_FILE; verification stays
// on. Rounds interleave the paths, so load from other work on the machine hits both alike. Beside
// the wall-clock rate it prints the client's CPU time per GB (this process minus the sink threads),
// which the servers' share of the machine does not blur, and the servers' own (this process's
// children), which bounds the layered path when the cores are few.
//
//   layers_bench [--mib N] [--rounds N] [--direction up|down] [--cipher NAME] [--only plain|layers]
//                [--front v2ray|bench] [--client-cpus LIST] [--server-cpus LIST] [--label TEXT]
//                [--save FILE] [--baseline FILE]
//
// --client-cpus and --server-cpus (CPU lists such as 6-7 or 3,5) give the client's threads and
// the servers (ss-server, v2ray, the sink's threads) cores of their own: on two shared cores the
// servers of the layered path take most of the CPU, so the ratio there bounds the servers, not the
// client; split, it measures what the client's layers cost.
// --only runs one path (for a profiler: no ratio is printed); --cipher one cipher.
// --save writes the figures as JSON under the label; --baseline prints the figures of such a file
// (say, a run of a build before a change) beside this run's.
#include <sched.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/vorlane/client.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"
#include "util/runtime.h"

namespace {

using bench::SinkSource;
using testing_support::PeerProcess;
using testing_support::SsServer;
using testing_support::TempDir;

constexpr char kServerName[] = "bench.vorlane.test";
constexpr char kPassword[] = "layers-bench-password";
constexpr char kPath[] = "/bench";
const char* const kCiphers[] = {"chacha20-ietf-poly1305", "aes-256-gcm"};

// v2ray forwarding every websocket at kPath, over TLS with `cert`, to `target` unchanged.
class WssFront {
 public:
  WssFront(const testing_support::CertPair& cert, std::uint16_t target)
      : dir_("vl-bench-v2ray"), port_(testing_support::freeLoopbackPort()) {
    using nlohmann::json;
    json tls = {
        {"certificates", json::array({json{{"certificateFile", dir_.file("cert.pem", cert.certPem)},
                                           {"keyFile", dir_.file("key.pem", cert.keyPem)}}})}};
    json inbound = {{"listen", "127.0.0.1"},
                    {"port", port_},
                    {"protocol", "dokodemo-door"},
                    {"settings", {{"address", "127.0.0.1"}, {"port", target}, {"network", "tcp"}}},
                    {"streamSettings",
                     {{"network", "ws"},
                      {"security", "tls"},
                      {"wsSettings", {{"path", kPath}}},
                      {"tlsSettings", tls}}}};
    json config = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", json::array({inbound})},
                   {"outbounds", json::array({json{{"protocol", "freedom"}}})}};
    auto file = dir_.file("config.json", config.dump());
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", file});
    if (!process_->waitForOutput(" started"))
      throw std::runtime_error("v2ray did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// The bench's own front (bench_wss_front beside this program) forwarding to `target`.
class BenchFront {
 public:
  BenchFront(const testing_support::CertPair& cert, std::uint16_t target)
      : dir_("vl-bench-front"), port_(testing_support::freeLoopbackPort()) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    process_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        self + "/bench_wss_front", "--cert", dir_.file("cert.pem", cert.certPem), "--key",
        dir_.file("key.pem", cert.keyPem), "--port", std::to_string(port_), "--target",
        std::to_string(target)});
    if (!process_->waitForOutput("listening on"))
      throw std::runtime_error("bench_wss_front did not start: " + process_->output());
  }
  std::uint16_t port() const { return port_; }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

// Dials through `client`: the one place the dial interface is called.
bench::Dial through(std::shared_ptr<vorlane::Client> client) {
  return [client](net::Destination dest) {
    return client->DialStream(util::Context::background(), std::move(dest));
  };
}

std::shared_ptr<vorlane::Client> client(const std::string& endpoint, const std::string& cipher) {
  auto built =
      vorlane::ClientConfig{}.New("", "transport: {endpoint: " + endpoint + ", cipher: " + cipher +
                                          ", secret: " + kPassword + "}");
  if (!built.Client) throw std::runtime_error("client: " + built.Error->Error());
  return built.Client;
}

// "6-7,9" -> a CPU set; empty on a malformed list.
std::optional<cpu_set_t> cpuList(const std::string& text) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(pos, end - pos);
    int lo = 0, hi = 0;
    char extra = 0;
    int got = std::sscanf(part.c_str(), "%d-%d%c", &lo, &hi, &extra);
    if (got == 1) hi = lo;
    if ((got != 1 && got != 2) || lo < 0 || hi < lo || hi >= CPU_SETSIZE) return std::nullopt;
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    pos = end + 1;
  }
  if (CPU_COUNT(&set) == 0) return std::nullopt;
  return set;
}

// Threads and processes started by this thread inherit its set.
void pinThisThread(const std::optional<cpu_set_t>& set) {
  if (set && ::sched_setaffinity(0, sizeof *set, &*set) != 0)
    throw std::runtime_error("cannot pin to the given CPUs");
}

void printBaseline(const nlohmann::json& base, const nlohmann::json& now) {
  std::printf("\nBefore (%s) and now, MB/s:\n", base.value("label", "baseline").c_str());
  std::printf("%-24s %-9s %9s %9s %7s   %9s %9s %7s\n", "cipher", "direction", "plain", "layers",
              "ratio", "plain", "layers", "ratio");
  for (const auto& [key, b] : base["runs"].items()) {
    if (!now["runs"].contains(key)) continue;
    const auto& n = now["runs"][key];
    std::printf("%-24s %-9s %9.1f %9.1f %7.2f   %9.1f %9.1f %7.2f\n",
                b["cipher"].get<std::string>().c_str(), b["direction"].get<std::string>().c_str(),
                b["plain_mbps"].get<double>(), b["layers_mbps"].get<double>(),
                b["ratio"].get<double>(), n["plain_mbps"].get<double>(),
                n["layers_mbps"].get<double>(), n["ratio"].get<double>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint64_t mib = 256;
  std::string savePath, baselinePath, label = "this run", direction, only, onlyCipher;
  std::string clientCpus, serverCpus, frontKind = "v2ray";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::clamp(std::atoi(argv[i + 1]), 1, 20);
    else if (a == "--mib")
      mib = static_cast<std::uint64_t>(std::clamp(std::atoi(argv[i + 1]), 1, 8192));
    else if (a == "--save")
      savePath = argv[i + 1];
    else if (a == "--baseline")
      baselinePath = argv[i + 1];
    else if (a == "--label")
      label = argv[i + 1];
    else if (a == "--direction")
      direction = argv[i + 1];
    else if (a == "--only")
      only = argv[i + 1];
    else if (a == "--cipher")
      onlyCipher = argv[i + 1];
    else if (a == "--front")
      frontKind = argv[i + 1];
    else if (a == "--client-cpus")
      clientCpus = argv[i + 1];
    else if (a == "--server-cpus")
      serverCpus = argv[i + 1];
  }
  if (frontKind != "v2ray" && frontKind != "bench") {
    std::fprintf(stderr, "layers_bench: --front takes v2ray or bench\n");
    return 2;
  }
  std::optional<cpu_set_t> clientSet, serverSet;
  for (auto [text, set] :
       {std::pair{&clientCpus, &clientSet}, std::pair{&serverCpus, &serverSet}}) {
    if (text->empty()) continue;
    *set = cpuList(*text);
    if (!*set) {
      std::fprintf(stderr, "layers_bench: not a CPU list: %s\n", text->c_str());
      return 2;
    }
  }
  nlohmann::json baseline;
  if (!baselinePath.empty()) {
    try {
      std::ifstream in(baselinePath);
      baseline = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "layers_bench: cannot read %s: %s\n", baselinePath.c_str(), e.what());
      return 2;
    }
  }
  const std::uint64_t bytes = mib << 20;
  nlohmann::json out = {{"label", label}, {"mib", mib}, {"rounds", rounds}};
  int rc = 0;
  try {
    TempDir dir("vl-layers-bench");
    testing_support::TestCa ca("Vorlane Bench CA");
    auto cert = ca.issue(std::string("DNS:") + kServerName);
    // The system's roots, as the client reads them, are the test CA alone.
    ::setenv("SSL_CERT_FILE", dir.file("ca.pem", ca.pem()).c_str(), 1);
    pinThisThread(serverSet);
    SinkSource sink;
    // The pool's threads start here, on the client's cores.
    pinThisThread(clientSet);
    util::Runtime::global();

    std::printf(
        "%d MiB per transfer, %d rounds; median MB/s (min..max), CPU s/GB of the client and of "
        "the servers, plain / ss/ws/tls\n",
        static_cast<int>(mib), rounds);
    if (clientSet || serverSet)
      std::printf("client on CPUs %s, servers on %s\n",
                  clientCpus.empty() ? "any" : clientCpus.c_str(),
                  serverCpus.empty() ? "any" : serverCpus.c_str());
    std::printf("front: %s\n", frontKind.c_str());
    out["front"] = frontKind;
    out["client_cpus"] = clientCpus;
    out["server_cpus"] = serverCpus;
    std::printf("%-24s %-9s %24s %24s %7s %13s %13s\n", "cipher", "direction", "plain ss",
                "ss/ws/tls", "ratio", "client", "servers");
    for (const char* cipher : kCiphers) {
      if (!onlyCipher.empty() && onlyCipher != cipher) continue;
      pinThisThread(serverSet);
      SsServer ss({.cipher = cipher, .password = kPassword});
      std::optional<WssFront> v2rayFront;
      std::optional<BenchFront> benchFront;
      std::uint16_t frontPort = 0;
      if (frontKind == "bench")
        frontPort = benchFront.emplace(cert, ss.port()).port();
      else
        frontPort = v2rayFront.emplace(cert, ss.port()).port();
      pinThisThread(clientSet);
      auto plain = client(ss.addr(), cipher);
      std::string port = std::to_string(frontPort);
      auto layered = client(std::string("{$type: websocket, url: 'wss://") + kServerName + ":" +
                                port + kPath + "', endpoint: '127.0.0.1:" + port + "'}",
                            cipher);
      for (bool upload : {true, false}) {
        if ((direction == "up" && !upload) || (direction == "down" && upload)) continue;
        std::vector<double> p, l, pc, lc, ps, ls;
        std::string failure;
        for (int r = 0; r < rounds && failure.empty(); ++r) {
          for (bool layers : {false, true}) {
            if ((only == "plain" && layers) || (only == "layers" && !layers)) continue;
            auto f = bench::measure(through(layers ? layered : plain), sink, bytes, upload);
            if (!f.error.empty()) {
              failure = (layers ? "ss/ws/tls: " : "plain: ") + f.error;
              break;
            }
            (layers ? l : p).push_back(f.mbps);
            (layers ? lc : pc).push_back(f.cpuPerGb);
            (layers ? ls : ps).push_back(f.serverCpuPerGb);
          }
        }
        const char* way = upload ? "upload" : "download";
        if (!failure.empty()) {
          std::printf("%-24s %-9s failed: %s\n", cipher, way, failure.c_str());
          rc = 1;
          continue;
        }
        if (p.empty()) p.push_back(0);
        if (l.empty()) l.push_back(0);
        for (auto* v : {&pc, &lc, &ps, &ls})
          if (v->empty()) v->push_back(0);
        double pm = bench::median(p), lm = bench::median(l), ratio = pm > 0 ? lm / pm : 0;
        char pr[64], lr[64], cpu[32], servers[32];
        std::snprintf(pr, sizeof pr, "%.1f (%.0f..%.0f)", pm, *std::min_element(p.begin(), p.end()),
                      *std::max_element(p.begin(), p.end()));
        std::snprintf(lr, sizeof lr, "%.1f (%.0f..%.0f)", lm, *std::min_element(l.begin(), l.end()),
                      *std::max_element(l.begin(), l.end()));
        std::snprintf(cpu, sizeof cpu, "%.2f / %.2f", bench::median(pc), bench::median(lc));
        std::snprintf(servers, sizeof servers, "%.2f / %.2f", bench::median(ps), bench::median(ls));
        std::printf("%-24s %-9s %24s %24s %7.2f %13s %13s\n", cipher, way, pr, lr, ratio, cpu,
                    servers);
        out["runs"][std::string(cipher) + " " + way] = {
            {"cipher", cipher},
            {"direction", way},
            {"plain_mbps", pm},
            {"layers_mbps", lm},
            {"ratio", ratio},
            {"plain_cpu_s_per_gb", bench::median(pc)},
            {"layers_cpu_s_per_gb", bench::median(lc)},
            {"plain_server_cpu_s_per_gb", bench::median(ps)},
            {"layers_server_cpu_s_per_gb", bench::median(ls)}};
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "layers_bench: %s\n", e.what());
    return 2;
  }
  std::printf("\nTarget: ss/ws/tls at least 0.80 of plain Shadowsocks.\n");
  if (out.contains("runs")) {
    for (const auto& [key, r] : out["runs"].items()) {
      std::printf("  %-34s ratio %.2f %s\n", key.c_str(), r["ratio"].get<double>(),
                  r["ratio"].get<double>() >= 0.8 ? "met" : "NOT met");
    }
  }
  if (!baseline.is_null()) printBaseline(baseline, out);
  if (!savePath.empty()) std::ofstream(savePath) << out.dump(2) << "\n";
  util::Runtime::global().stop();
  return rc;
}
