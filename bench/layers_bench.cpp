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
//   layers_bench [--mib N] [--rounds N] [--direction up|down] [--label TEXT] [--save FILE]
//                [--baseline FILE]
//
// --save writes the figures as JSON under the label; --baseline prints the figures of such a file
// (say, a run of a build before a change) beside this run's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/vorlane/client.h"
#include "proto/test_peers.h"
#include "proto/websocket/test_certs.h"
#include "util/runtime.h"

namespace {

namespace asio = boost::asio;
using testing_support::PeerProcess;
using testing_support::SsServer;
using testing_support::TempDir;
using util::Result;
using util::Task;

constexpr char kServerName[] = "bench.vorlane.test";
constexpr char kPassword[] = "layers-bench-password";
constexpr char kPath[] = "/bench";
const char* const kCiphers[] = {"chacha20-ietf-poly1305", "aes-256-gcm"};
// What the tunnel's bulk relays move per read and write.
constexpr std::size_t kIoSize = 64 * 1024;
constexpr auto kTransferLimit = std::chrono::seconds(120);

double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's children so far: the servers (ss-server, v2ray).
double serverCpuSeconds() {
  const long self = ::getpid();
  const double tick = double(::sysconf(_SC_CLK_TCK));
  double sum = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the command name in parentheses: state, ppid, ... utime and stime (fields 14, 15).
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self) continue;
    std::string skip;
    for (int field = 5; field < 14; ++field) rest >> skip;
    double utime = 0, stime = 0;
    rest >> utime >> stime;
    sum += (utime + stime) / tick;
  }
  return sum;
}

bool readAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The destination: each connection opens with 'U' or 'D' and a 64-bit count. 'U': the sink takes
// that many bytes and answers one byte. 'D': the source sends that many bytes. Each connection has
// a thread of its own (plain blocking sockets, outside the core's pool); the CPU time it spends on
// a transfer is reported when its part is done, so that it can be taken from the process's.
class SinkSource {
 public:
  SinkSource() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sink: cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SinkSource() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reports so far; waitCpuSeconds(after) waits (bounded) for the next one and returns the CPU
  // time reported since the last call.
  int reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  double waitCpuSeconds(int after) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_ > after; });
    double s = cpuSeconds_;
    cpuSeconds_ = 0;
    return s;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void report(double cpu) {
    std::lock_guard lock(mu_);
    cpuSeconds_ += cpu;
    ++reports_;
    cv_.notify_all();
  }

  void serve(int c) {
    double cpu0 = cpuSeconds(RUSAGE_THREAD);
    bool reported = false;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t head[9];
    std::vector<std::uint8_t> buf(kIoSize, 0x5a);
    if (readAll(c, head, sizeof head)) {
      std::uint64_t n = 0;
      std::memcpy(&n, head + 1, sizeof n);
      if (head[0] == 'U') {
        while (n > 0) {
          ssize_t r = ::read(c, buf.data(), std::min<std::uint64_t>(n, buf.size()));
          if (r <= 0) break;
          n -= static_cast<std::uint64_t>(r);
        }
        // Reported before the answer, which ends the client's measurement.
        report(cpuSeconds(RUSAGE_THREAD) - cpu0);
        reported = true;
        if (n == 0) writeAll(c, "k", 1);
      } else if (head[0] == 'D') {
        while (n > 0) {
          std::size_t k = std::min<std::uint64_t>(n, buf.size());
          if (!writeAll(c, buf.data(), k)) break;
          n -= k;
        }
        report(cpuSeconds(RUSAGE_THREAD) - cpu0);
        reported = true;
      }
      // Wait for the client's close, so that nothing is cut short by a reset.
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
    }
    ::close(c);
    if (!reported) report(0);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::condition_variable cv_;
  int reports_ = 0;
  double cpuSeconds_ = 0;
};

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

struct Figure {
  double mbps = 0;            // MB/s (10^6 bytes) of payload
  double cpuPerGb = 0;        // client CPU seconds per GB
  double serverCpuPerGb = 0;  // the servers' CPU seconds per GB
  std::string error;          // empty when the transfer worked
};

// Dials `dest` through `client`: the one place the dial interface is called.
Task<Result<std::shared_ptr<net::StreamConn>>> dial(std::shared_ptr<vorlane::Client> client,
                                                    std::string dest) {
  auto target = net::Destination::parse(dest, net::Network::kTcp);
  if (!target) co_return util::fail(target.error());
  auto d = client->DialStream(util::Context::background(), std::move(*target));
  co_return co_await std::move(d);
}

// One transfer of `bytes` up to the sink or down from the source; the time runs from the first
// byte the client sends to the last byte (or, uploading, the sink's answer) it receives.
Task<Result<double>> transfer(std::shared_ptr<vorlane::Client> client, std::string dest,
                              std::uint64_t bytes, bool upload) {
  auto conn = co_await dial(client, dest);
  if (!conn) co_return util::fail(conn.error());
  std::vector<std::uint8_t> buf(kIoSize, 0xa5);
  std::vector<std::uint8_t> head(9);
  head[0] = upload ? 'U' : 'D';
  std::memcpy(head.data() + 1, &bytes, sizeof bytes);
  auto t0 = std::chrono::steady_clock::now();
  auto wrote = co_await (*conn)->Write(head);
  if (!wrote) co_return util::fail(wrote.error());
  if (upload) {
    for (std::uint64_t left = bytes; left > 0;) {
      std::size_t k = std::min<std::uint64_t>(left, buf.size());
      auto w = co_await (*conn)->Write(std::span(buf).first(k));
      if (!w) co_return util::fail(w.error());
      left -= k;
    }
    auto n = co_await (*conn)->Read(std::span(buf).first(1));
    if (!n) co_return util::fail(n.error());
    if (*n != 1) co_return util::fail("the sink did not answer");
  } else {
    for (std::uint64_t got = 0; got < bytes;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return util::fail("the source ended early");
      got += *n;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (*conn)->Close();
  co_return secs;
}

Figure measure(const std::shared_ptr<vorlane::Client>& client, SinkSource& sink,
               std::uint64_t bytes, bool upload) {
  Figure f;
  const int reports = sink.reports();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  double server0 = serverCpuSeconds();
  auto task = transfer(client, sink.addr(), bytes, upload);
  auto done = asio::co_spawn(util::Runtime::global().executor(), std::move(task), asio::use_future);
  if (done.wait_for(kTransferLimit) != std::future_status::ready) {
    // The coroutine still holds the connection: nothing sensible is left to measure.
    std::fprintf(stderr, "layers_bench: a transfer did not end in %lld s\n",
                 static_cast<long long>(kTransferLimit.count()));
    std::_Exit(1);
  }
  auto secs = done.get();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  double server = serverCpuSeconds() - server0;
  cpu -= sink.waitCpuSeconds(reports);
  if (!secs) {
    f.error = secs.error().text();
    return f;
  }
  f.mbps = double(bytes) / *secs / 1e6;
  f.cpuPerGb = cpu / (double(bytes) / 1e9);
  f.serverCpuPerGb = server / (double(bytes) / 1e9);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  std::string savePath, baselinePath, label = "this run", direction;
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
            auto f = measure(layers ? layered : plain, sink, bytes, upload);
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
        double pm = median(p), lm = median(l), ratio = pm > 0 ? lm / pm : 0;
        char pr[64], lr[64], cpu[32], servers[32];
        std::snprintf(pr, sizeof pr, "%.1f (%.0f..%.0f)", pm, *std::min_element(p.begin(), p.end()),
                      *std::max_element(p.begin(), p.end()));
        std::snprintf(lr, sizeof lr, "%.1f (%.0f..%.0f)", lm, *std::min_element(l.begin(), l.end()),
                      *std::max_element(l.begin(), l.end()));
        std::snprintf(cpu, sizeof cpu, "%.2f / %.2f", median(pc), median(lc));
        std::snprintf(servers, sizeof servers, "%.2f / %.2f", median(ps), median(ls));
        std::printf("%-24s %-9s %24s %24s %7.2f %13s %13s\n", cipher, direction, pr, lr, ratio, cpu,
                    servers);
        out["runs"][std::string(cipher) + " " + direction] = {
            {"cipher", cipher},
            {"direction", direction},
            {"plain_mbps", pm},
            {"layers_mbps", lm},
            {"ratio", ratio},
            {"plain_cpu_s_per_gb", median(pc)},
            {"layers_cpu_s_per_gb", median(lc)},
            {"plain_server_cpu_s_per_gb", median(ps)},
            {"layers_server_cpu_s_per_gb", median(ls)}};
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
