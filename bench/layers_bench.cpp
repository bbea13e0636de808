// Throughput of Shadowsocks over websocket over TLS beside plain Shadowsocks, per cipher, in the
// same run, on loopback: the client is the project's own, built from transport documents the way
// the transports build it, and the servers are real ones started here.
//
//   plain:  client -> ss-server -> sink
//   layers: client -(TLS, websocket)-> v2ray (dokodemo-door over wss) -> the same ss-server -> sink
//
// The websocket and TLS end is v2ray's core, the one ss-v2ray-plugin embeds: the plugin's server
// end expects v2ray's multiplexing frames inside every websocket, which a bare Shadowsocks stream
// over a websocket does not carry, so v2ray is run directly with a forwarding inbound. The server
// certificate comes from a test CA made here and trusted through SSL_CERT_FILE; verification stays
// on. Rounds interleave the paths, so load from other work on the machine hits both alike. Beside
// the wall-clock rate it prints the client's CPU time per GB (this process minus the sink threads),
// which the servers' share of the machine does not blur, and the servers' own (this process's
// children), which bounds the layered path when the cores are few.
//
//   layers_bench [--mib N] [--rounds N] [--direction up|down] [--cipher NAME] [--only plain|layers]
//                [--label TEXT] [--save FILE] [--baseline FILE]
//
// --only runs one path (for a profiler: no ratio is printed); --cipher one cipher.
// --save writes the figures as JSON under the label; --baseline prints the figures of such a file
// (say, a run of a build before a change) beside this run's.
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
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
    SinkSource sink;

    std::printf(
        "%d MiB per transfer, %d rounds; median MB/s (min..max), CPU s/GB of the client and of "
        "the servers, plain / ss/ws/tls\n",
        static_cast<int>(mib), rounds);
    std::printf("%-24s %-9s %24s %24s %7s %13s %13s\n", "cipher", "direction", "plain ss",
                "ss/ws/tls", "ratio", "client", "servers");
    for (const char* cipher : kCiphers) {
      if (!onlyCipher.empty() && onlyCipher != cipher) continue;
      SsServer ss({.cipher = cipher, .password = kPassword});
      WssFront front(cert, ss.port());
      auto plain = client(ss.addr(), cipher);
      std::string port = std::to_string(front.port());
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
        const char* direction = upload ? "upload" : "download";
        if (!failure.empty()) {
          std::printf("%-24s %-9s failed: %s\n", cipher, direction, failure.c_str());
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
        std::printf("%-24s %-9s %24s %24s %7.2f %13s %13s\n", cipher, direction, pr, lr, ratio, cpu,
                    servers);
        out["runs"][std::string(cipher) + " " + direction] = {
            {"cipher", cipher},
            {"direction", direction},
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
