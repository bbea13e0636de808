// Throughput of the project's proxy protocol clients beside v2ray's own client, per protocol, over
// TCP and over TLS, in the same run, on loopback. Both talk to the same v2ray server inbound:
//
//   ours:   this process (protocol over TLS over TCP) -> v2ray server -> sink
//   v2ray:  this process -> v2ray client (dokodemo-door -> the same outbound) -> v2ray server ->
//   sink
//
// The server certificate comes from a test CA made here, trusted by both clients through
// SSL_CERT_FILE; verification stays on. Rounds interleave the two clients, so load from other work
// on the machine hits both alike. Besides the rate it prints each client's CPU time per GB: ours is
// this process minus the sink's threads, v2ray's is its client process's.
//
//   proto_bench [--mib N] [--rounds N] [--direction up|down] [--only PROTOCOL] [--save FILE]
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_support.h"
#include "net/endpoint.h"
#include "net/env.h"
#include "net/tcp_dialer.h"
#include "proto/shadowsocks/cipher.h"
#include "proto/shadowsocks/stream_dialer.h"
#include "proto/test_peers.h"
#include "proto/tls/tls_endpoint.h"
#include "proto/trojan/client.h"
#include "proto/vless/vless.h"
#include "proto/vmess/vmess.h"
#include "proto/websocket/test_certs.h"

namespace {

using bench::SinkSource;
using nlohmann::json;
using testing_support::PeerProcess;
using testing_support::TempDir;

constexpr char kServerName[] = "bench.vorlane.test";
constexpr char kId[] = "5f0c2a8e-3b9d-4c71-a6e2-19d84b7f0c35";
constexpr char kPassword[] = "proto-bench-password";
constexpr char kSsCipher[] = "aes-256-gcm";

struct Case {
  std::string protocol;  // vless, vmess, trojan, shadowsocks
  bool tls = false;
  std::uint16_t serverPort = 0;  // the v2ray server's inbound
  std::uint16_t clientPort = 0;  // the v2ray client's dokodemo-door in front of the same outbound
  std::string name() const { return protocol + (tls ? "/tls" : "/tcp"); }
};

// `certFiles`: the server's certificate and key files; empty for a client.
json streamSettings(bool tls, const std::pair<std::string, std::string>& certFiles = {}) {
  json s = {{"network", "tcp"}};
  if (!tls) return s;
  s["security"] = "tls";
  if (!certFiles.first.empty()) {
    s["tlsSettings"] = {{"certificates", json::array({json{{"certificateFile", certFiles.first},
                                                           {"keyFile", certFiles.second}}})}};
  } else {
    s["tlsSettings"] = {{"serverName", kServerName}};
  }
  return s;
}

json inboundSettings(const std::string& protocol) {
  if (protocol == "vless")
    return {{"clients", json::array({json{{"id", kId}}})}, {"decryption", "none"}};
  if (protocol == "vmess") return {{"clients", json::array({json{{"id", kId}, {"alterId", 0}}})}};
  if (protocol == "trojan") return {{"clients", json::array({json{{"password", kPassword}}})}};
  return {{"method", kSsCipher}, {"password", kPassword}, {"network", "tcp"}};
}

json outboundSettings(const std::string& protocol, std::uint16_t port) {
  if (protocol == "vless")
    return {{"vnext", json::array({json{
                          {"address", "127.0.0.1"},
                          {"port", port},
                          {"users", json::array({json{{"id", kId}, {"encryption", "none"}}})}}})}};
  if (protocol == "vmess")
    return {{"vnext",
             json::array({json{
                 {"address", "127.0.0.1"},
                 {"port", port},
                 {"users", json::array({json{
                               {"id", kId}, {"alterId", 0}, {"security", "aes-128-gcm"}}})}}})}};
  if (protocol == "trojan")
    return {{"servers", json::array({json{
                            {"address", "127.0.0.1"}, {"port", port}, {"password", kPassword}}})}};
  return {{"servers", json::array({json{{"address", "127.0.0.1"},
                                        {"port", port},
                                        {"method", kSsCipher},
                                        {"password", kPassword}}})}};
}

std::unique_ptr<PeerProcess> startV2ray(const TempDir& dir, const std::string& name,
                                        const json& config) {
  auto file = dir.file(name, config.dump());
  auto p = std::make_unique<PeerProcess>(std::vector<std::string>{"v2ray", "-config", file});
  if (!p->waitForOutput(" started"))
    throw std::runtime_error("v2ray did not start: " + p->output());
  return p;
}

// The server: one inbound per case, straight out through freedom.
std::unique_ptr<PeerProcess> startServer(const TempDir& dir, const testing_support::CertPair& cert,
                                         const std::vector<Case>& cases) {
  std::pair certFiles{dir.file("cert.pem", cert.certPem), dir.file("key.pem", cert.keyPem)};
  json inbounds = json::array();
  for (const auto& c : cases) {
    inbounds.push_back({{"listen", "127.0.0.1"},
                        {"port", c.serverPort},
                        {"protocol", c.protocol},
                        {"settings", inboundSettings(c.protocol)},
                        {"streamSettings", streamSettings(c.tls, certFiles)}});
  }
  json config = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds", inbounds},
                 {"outbounds", json::array({json{{"protocol", "freedom"}}})}};
  return startV2ray(dir, "server.json", config);
}

// v2ray's own client: per case a dokodemo-door to the sink routed to that case's outbound.
std::unique_ptr<PeerProcess> startClient(const TempDir& dir, std::uint16_t sinkPort,
                                         const std::vector<Case>& cases) {
  json inbounds = json::array(), outbounds = json::array(), rules = json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto in = "in" + std::to_string(i), out = "out" + std::to_string(i);
    inbounds.push_back(
        {{"listen", "127.0.0.1"},
         {"port", c.clientPort},
         {"tag", in},
         {"protocol", "dokodemo-door"},
         {"settings", {{"address", "127.0.0.1"}, {"port", sinkPort}, {"network", "tcp"}}}});
    outbounds.push_back({{"tag", out},
                         {"protocol", c.protocol},
                         {"settings", outboundSettings(c.protocol, c.serverPort)},
                         {"streamSettings", streamSettings(c.tls)}});
    rules.push_back({{"type", "field"}, {"inboundTag", json::array({in})}, {"outboundTag", out}});
  }
  json config = {{"log", {{"loglevel", "warning"}}},
                 {"inbounds", inbounds},
                 {"outbounds", outbounds},
                 {"routing", {{"rules", rules}}}};
  return startV2ray(dir, "client.json", config);
}

util::Result<std::shared_ptr<net::StreamDialer>> ourDialer(const Case& c) {
  auto env = net::Env::process();
  auto& clock = *env.clock;
  auto tcp = std::make_shared<net::TCPDialer>(env);
  std::string server = "127.0.0.1:" + std::to_string(c.serverPort);
  auto address = net::Destination::parse(server, net::Network::kTcp);
  if (!address) return util::fail(address.error());
  std::shared_ptr<net::StreamEndpoint> endpoint =
      std::make_shared<net::StreamDialerEndpoint>(tcp, *address);
  if (c.tls) {
    proto::tls::TlsOptions tls;
    tls.serverName = kServerName;
    endpoint = std::make_shared<proto::tls::TlsEndpoint>(endpoint, tls);
  }
  if (c.protocol == "vless" || c.protocol == "vmess") {
    auto id = proto::vless::parseUuid(kId);
    if (!id) return util::fail(id.error());
    if (c.protocol == "vless")
      return std::make_shared<proto::vless::VlessDialer>(
          endpoint, proto::vless::VlessOptions{*id, server}, clock);
    proto::vmess::VmessOptions o;
    o.id = *id;
    o.security = proto::vmess::Security::kAes128Gcm;
    o.server = server;
    auto d = proto::vmess::VmessDialer::make(endpoint, o, clock);
    if (!d) return util::fail(d.error());
    return std::shared_ptr<net::StreamDialer>(*d);
  }
  if (c.protocol == "trojan") {
    auto d = proto::trojan::StreamDialer::make(endpoint, clock, {kPassword, server});
    if (!d) return util::fail(d.error());
    return std::shared_ptr<net::StreamDialer>(*d);
  }
  auto key = proto::shadowsocks::makeKey(kSsCipher, kPassword);
  if (!key) return util::fail(key.error());
  auto d = proto::shadowsocks::StreamDialer::make(endpoint, *key, clock);
  if (!d) return util::fail(d.error());
  return std::shared_ptr<net::StreamDialer>(*d);
}

bench::Dial through(std::shared_ptr<net::StreamDialer> dialer) {
  return [dialer](net::Destination dest) {
    return dialer->DialStream(util::Context::background(), std::move(dest));
  };
}

// The v2ray client's dokodemo-door sends every connection to the sink, whatever is dialled.
bench::Dial throughV2ray(std::uint16_t port) {
  auto tcp = std::make_shared<net::TCPDialer>(net::Env::process());
  auto door = net::Destination::parse("127.0.0.1:" + std::to_string(port), net::Network::kTcp);
  return [tcp, door = *door](net::Destination) {
    return tcp->DialStream(util::Context::background(), door);
  };
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  std::uint64_t mib = 256;
  std::string savePath, direction, only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rounds")
      rounds = std::clamp(std::atoi(argv[i + 1]), 1, 20);
    else if (a == "--mib")
      mib = static_cast<std::uint64_t>(std::clamp(std::atoi(argv[i + 1]), 1, 8192));
    else if (a == "--save")
      savePath = argv[i + 1];
    else if (a == "--direction")
      direction = argv[i + 1];
    else if (a == "--only")
      only = argv[i + 1];
  }
  const std::uint64_t bytes = mib << 20;
  json out = {{"mib", mib}, {"rounds", rounds}};
  int rc = 0;
  try {
    TempDir dir("vl-proto-bench");
    testing_support::TestCa ca("Vorlane Bench CA");
    auto cert = ca.issue(std::string("DNS:") + kServerName);
    // Both clients read the system's roots, which are here the test CA alone.
    ::setenv("SSL_CERT_FILE", dir.file("ca.pem", ca.pem()).c_str(), 1);
    SinkSource sink;
    std::vector<Case> cases;
    for (const char* protocol : {"vless", "vmess", "trojan", "shadowsocks"}) {
      if (!only.empty() && only != protocol) continue;
      for (bool tls : {false, true}) {
        cases.push_back({protocol, tls, testing_support::freeLoopbackPort(),
                         testing_support::freeLoopbackPort()});
      }
    }
    auto server = startServer(dir, cert, cases);
    auto v2rayClient = startClient(dir, sink.port(), cases);

    std::printf(
        "%d MiB per transfer, %d rounds; median MB/s (min..max) and client CPU s/GB, ours / "
        "v2ray's client\n",
        static_cast<int>(mib), rounds);
    std::printf("%-16s %-9s %22s %22s %7s %13s\n", "protocol", "direction", "ours", "v2ray",
                "ratio", "client CPU");
    for (const auto& c : cases) {
      auto ours = ourDialer(c);
      if (!ours) throw std::runtime_error(c.name() + ": " + ours.error().text());
      for (bool upload : {true, false}) {
        if ((direction == "up" && !upload) || (direction == "down" && upload)) continue;
        std::vector<double> o, v, oc, vc;
        std::string failure;
        for (int r = 0; r < rounds && failure.empty(); ++r) {
          for (bool mine : {true, false}) {
            double v2ray0 = bench::cpuSecondsOf(v2rayClient->pid());
            auto f = bench::measure(mine ? through(*ours) : throughV2ray(c.clientPort), sink, bytes,
                                    upload);
            if (!f.error.empty()) {
              failure = (mine ? "ours: " : "v2ray: ") + f.error;
              break;
            }
            (mine ? o : v).push_back(f.mbps);
            double v2rayCpu = bench::cpuSecondsOf(v2rayClient->pid()) - v2ray0;
            (mine ? oc : vc).push_back(mine ? f.cpuPerGb : v2rayCpu / (double(bytes) / 1e9));
          }
        }
        const char* dirName = upload ? "upload" : "download";
        if (!failure.empty()) {
          std::printf("%-16s %-9s failed: %s\n", c.name().c_str(), dirName, failure.c_str());
          rc = 1;
          continue;
        }
        double om = bench::median(o), vm = bench::median(v), ratio = vm > 0 ? om / vm : 0;
        char ot[64], vt[64], cpu[32];
        std::snprintf(ot, sizeof ot, "%.1f (%.0f..%.0f)", om, *std::min_element(o.begin(), o.end()),
                      *std::max_element(o.begin(), o.end()));
        std::snprintf(vt, sizeof vt, "%.1f (%.0f..%.0f)", vm, *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        std::snprintf(cpu, sizeof cpu, "%.2f / %.2f", bench::median(oc), bench::median(vc));
        std::printf("%-16s %-9s %22s %22s %7.2f %13s\n", c.name().c_str(), dirName, ot, vt, ratio,
                    cpu);
        out["runs"][c.name() + " " + dirName] = {{"ours_mbps", om},
                                                 {"v2ray_mbps", vm},
                                                 {"ratio", ratio},
                                                 {"ours_cpu_s_per_gb", bench::median(oc)},
                                                 {"v2ray_cpu_s_per_gb", bench::median(vc)}};
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "proto_bench: %s\n", e.what());
    return 2;
  }
  std::printf("\nTarget: ours at least 1.00 of v2ray's client.\n");
  if (out.contains("runs")) {
    for (const auto& [key, r] : out["runs"].items()) {
      std::printf("  %-28s ratio %.2f %s\n", key.c_str(), r["ratio"].get<double>(),
                  r["ratio"].get<double>() >= 1.0 ? "met" : "NOT met");
    }
  }
  if (!savePath.empty()) std::ofstream(savePath) << out.dump(2) << "\n";
  util::Runtime::global().stop();
  return rc;
}
