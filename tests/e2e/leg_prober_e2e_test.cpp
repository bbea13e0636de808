// The leg prober against real peers in a network namespace of the test: nginx for the light and
// bulk probes (plain HTTP and HTTPS with a test CA, verification on), dnsmasq and coturn for the
// UDP probe and its full-size check, a version-negotiation responder for QUIC, and the impairment
// relay for a download that freezes part-way. The "leg" is a plain dial inside the namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/config/legsel/bulk_probe.h"
#include "core/config/legsel/full_check.h"
#include "core/config/legsel/probe_packets.h"
#include "core/config/legsel/prober.h"
#include "e2e/netns.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "proto/peer_process.h"
#include "proto/websocket/test_certs.h"
#include "test_support.h"
#include "tools/impairment_relay.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kHttpsPort = 8443;
constexpr std::uint16_t kWrongNamePort = 9443;
constexpr std::uint16_t kStunPort = 3478;
constexpr std::uint16_t kQuicPort = 4433;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool tcpUp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool stunAnswers() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = loopback(kStunPort);
  auto req = legProbeSTUNRequest(24);
  ::sendto(fd, req.bytes.data(), req.bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  pollfd p{fd, POLLIN, 0};
  bool ok = ::poll(&p, 1, 200) == 1;
  ::close(fd);
  return ok;
}

// Answers every QUIC long-header packet with a version negotiation offering QUIC v1.
class QuicVNResponder {
 public:
  QuicVNResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = loopback(kQuicPort);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("QUIC responder: bind failed");
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~QuicVNResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int answered() const { return answered_.load(); }

 private:
  void loop() {
    std::uint8_t buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 7 || (buf[0] & 0x80) == 0) continue;
      std::size_t dl = buf[5];
      if (static_cast<std::size_t>(n) < 6 + dl + 1) continue;
      std::size_t sl = buf[6 + dl];
      if (static_cast<std::size_t>(n) < 7 + dl + sl) continue;
      std::vector<std::uint8_t> vn = {0xC3, 0, 0, 0, 0, static_cast<std::uint8_t>(sl)};
      vn.insert(vn.end(), buf + 7 + dl, buf + 7 + dl + sl);
      vn.push_back(static_cast<std::uint8_t>(dl));
      vn.insert(vn.end(), buf + 6, buf + 6 + dl);
      vn.insert(vn.end(), {0, 0, 0, 1});
      ::sendto(fd_, vn.data(), vn.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      ++answered_;
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class LegProberE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::canCreateNamespaces()) return;
    ns_ = new e2e::NetNs("legprb");
    dir_ = new std::string("/tmp/legprb-" + std::to_string(::getpid()));
    std::filesystem::create_directories(*dir_);
    const std::string& d = *dir_;
    testing_support::TestCa ca;
    caPem_ = new std::string(ca.pem());
    auto good = ca.issue("DNS:probe.test");
    auto wrong = ca.issue("DNS:other.test");
    std::ofstream(d + "/good.crt") << good.certPem;
    std::ofstream(d + "/good.key") << good.keyPem;
    std::ofstream(d + "/wrong.crt") << wrong.certPem;
    std::ofstream(d + "/wrong.key") << wrong.keyPem;
    std::ofstream(d + "/body32k") << std::string(32768, 'b');
    std::ofstream(d + "/body1k") << std::string(1024, 'b');
    std::ofstream(d + "/nginx.conf")
        << "daemon off;\nmaster_process off;\npid " << d
        << "/nginx.pid;\nerror_log stderr notice;\n"
        << "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n  default_type application/octet-stream;\n"
        << "  server { listen 127.0.0.1:80; location = /generate_204 { return 204; } }\n"
        << "  server { listen 127.0.0.1:" << kHttpsPort << " ssl;\n"
        << "    ssl_certificate " << d << "/good.crt; ssl_certificate_key " << d << "/good.key;\n"
        << "    location = /app/v1/server/16kb { alias " << d << "/body32k; }\n"
        << "    location = /short { alias " << d << "/body1k; }\n"
        << "    location = /stall { alias " << d
        << "/body32k; limit_rate_after 10k; limit_rate 1k; }\n"
        << "  }\n"
        << "  server { listen 127.0.0.1:" << kWrongNamePort << " ssl;\n"
        << "    ssl_certificate " << d << "/wrong.crt; ssl_certificate_key " << d << "/wrong.key;\n"
        << "    location / { alias " << d << "/body32k; }\n  }\n}\n";
    const std::string ns = ns_->name();
    nginx_ = new testing_support::PeerProcess(
        {"ip", "netns", "exec", ns, "nginx", "-p", d, "-c", d + "/nginx.conf", "-e", "stderr"});
    dnsmasq_ = new testing_support::PeerProcess(
        {"ip", "netns", "exec", ns, "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
         "--conf-file=/dev/null", "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces",
         "--pid-file", "--log-facility=-", "--user=root", "--address=/com/192.0.2.1"});
    coturn_ = new testing_support::PeerProcess(
        {"ip", "netns", "exec", ns, "turnserver", "-n", "--listening-ip=127.0.0.1",
         "--listening-port=" + std::to_string(kStunPort), "--no-tls", "--no-dtls", "--no-tcp",
         "--no-cli", "--log-file=stdout", "--simple-log"});
    e2e::EnterNs in(*ns_);
    quic_ = new QuicVNResponder();
    bool up = false;
    for (int i = 0; i < 60 && !up; ++i) {
      up = tcpUp(80) && tcpUp(kHttpsPort) && tcpUp(kWrongNamePort) && stunAnswers();
      if (!up) std::this_thread::sleep_for(50ms);
    }
    ready_ = up;
  }

  static void TearDownTestSuite() {
    delete quic_;
    delete nginx_;
    delete dnsmasq_;
    delete coturn_;
    delete ns_;
    if (dir_) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete caPem_;
  }

  void SetUp() override {
    if (!ns_) GTEST_SKIP() << "this machine cannot make network namespaces";
    ASSERT_TRUE(ready_) << "the peers did not come up";
    enter_ = std::make_unique<e2e::EnterNs>(*ns_);
    ASSERT_TRUE(enter_->ok());
  }
  void TearDown() override { enter_.reset(); }

  // A prober whose leg dials everything to loopback: the port of the destination, or `tcpPort`.
  legProberImpl prober(std::uint16_t tcpPort = 0) {
    legProbeDeps deps;
    deps.clock = &clock_;
    deps.executor = io_.get_executor();
    auto tcp = std::make_shared<net::TCPDialer>(
        testing_support::env(io_.get_executor(), clock_, protector_));
    auto udp = std::make_shared<net::UDPDialer>(
        testing_support::env(io_.get_executor(), clock_, protector_));
    deps.dial = [tcp, tcpPort](
                    util::Context ctx, net::Destination dest,
                    std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
      auto port = tcpPort ? tcpPort : dest.port;
      auto to = testing_support::dest("127.0.0.1:" + std::to_string(port));
      co_return co_await tcp->DialStream(ctx, to);
    };
    deps.listen = [udp](util::Context ctx,
                        std::string) -> util::Task<util::Result<std::shared_ptr<net::PacketConn>>> {
      co_return co_await udp->ListenPacket(ctx);
    };
    deps.endpoints.lightHosts = {"light-a.test", "light-b.test"};
    deps.endpoints.dnsResolver = {boost::asio::ip::make_address_v4("127.0.0.1"), 53};
    deps.endpoints.stunServer = "127.0.0.1:" + std::to_string(kStunPort);
    deps.endpoints.quicHost = "127.0.0.1:" + std::to_string(kQuicPort);
    deps.fullSize = true;
    deps.caPem = *caPem_;
    deps.productCode = [] { return std::string("QUILL"); };
    deps.userAgent = [] { return std::string("Tidewell/QUILL/linux/test"); };
    deps.bulkURL = [this] { return bulkURL_; };
    deps.quicOK = [this](const std::string&) { return quicOK_; };
    return legProberImpl(std::move(deps));
  }

  legProbeResult run(legProberImpl& p, int kind, util::Context ctx = util::Context::background()) {
    return testing_support::run(io_, p.probe(ctx, "direct", kind, 1), 30s);
  }

  static inline e2e::NetNs* ns_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline std::string* caPem_ = nullptr;
  static inline testing_support::PeerProcess *nginx_ = nullptr, *dnsmasq_ = nullptr,
                                             *coturn_ = nullptr;
  static inline QuicVNResponder* quic_ = nullptr;
  static inline bool ready_ = false;

  std::unique_ptr<e2e::EnterNs> enter_;
  boost::asio::io_context io_;
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::string bulkURL_;
  bool quicOK_ = true;
};

TEST_F(LegProberE2E, LightProbeGetsTheGenerate204Answer) {
  auto p = prober();
  auto r = run(p, kProbeLight);
  EXPECT_TRUE(r.ok) << r.errText();
  EXPECT_GT(r.ttfb, util::Duration::zero());
}

TEST_F(LegProberE2E, UDPProbeWithFullSizeCheck) {
  auto p = prober();
  auto r = run(p, kProbeUDP);
  EXPECT_TRUE(r.ok) << r.errText();
  EXPECT_EQ(r.full, "") << "a full-size answer leaves the DNS result as it is";

  // Full-size datagrams to the STUN server dropped on the way: the QUIC server's version
  // negotiation still proves full-size datagrams get through; without QUIC the loss shows.
  const std::string rule = "OUTPUT -p udp --dport " + std::to_string(kStunPort) +
                           " -m length --length 1100:65535 -j DROP";
  ASSERT_EQ(e2e::sh("ip netns exec " + ns_->name() + " iptables -A " + rule), 0);
  int quicBefore = quic_->answered();
  auto viaQuic = run(p, kProbeUDP);
  quicOK_ = false;
  auto lost = run(p, kProbeUDP);
  e2e::sh("ip netns exec " + ns_->name() + " iptables -D " + rule);

  EXPECT_TRUE(viaQuic.ok) << viaQuic.errText();
  EXPECT_EQ(viaQuic.full, "");
  EXPECT_GE(quic_->answered(), quicBefore + 1);
  EXPECT_FALSE(lost.ok);
  ASSERT_TRUE(lost.err);
  EXPECT_TRUE(lost.err->is(errLegFullLost()));
  EXPECT_EQ(
      lost.errText(),
      "full-size datagrams lost on the leg: no reply to 1200 B (STUN) in 2 tries whose 1000 B "
      "STUN control came back");
}

TEST_F(LegProberE2E, BulkProbeOverVerifiedTLS) {
  auto p = prober();
  bulkURL_ =
      "https://probe.test:" + std::to_string(kHttpsPort) + "/app/v1/server/16kb?id=7&raw=1&n=32768";
  auto r = run(p, kProbeBulk);
  EXPECT_TRUE(r.ok) << r.errText();
  EXPECT_GE(r.rx, 24576);
  EXPECT_GE(r.body, 32768);
  EXPECT_GT(r.ttfb, util::Duration::zero());

  bulkURL_ = "https://probe.test:" + std::to_string(kHttpsPort) + "/missing";
  auto missing = run(p, kProbeBulk);
  EXPECT_TRUE(missing.inconclusive);
  EXPECT_EQ(missing.errText(), "HTTP 404");

  bulkURL_ = "https://probe.test:" + std::to_string(kHttpsPort) + "/short";
  auto shortBody = run(p, kProbeBulk);
  EXPECT_TRUE(shortBody.inconclusive);
  EXPECT_TRUE(std::regex_match(
      shortBody.errText(), std::regex(R"(a short complete body \(1024 B; \d+ B on the wire\))")))
      << shortBody.errText();

  // A certificate for another name fails hard, and the stored error does not name the host.
  bulkURL_ = "https://probe.test:" + std::to_string(kWrongNamePort) + "/x";
  auto wrong = run(p, kProbeBulk);
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.hard) << wrong.errText();
  EXPECT_EQ(wrong.errText().find("probe.test"), std::string::npos) << wrong.errText();
}

TEST_F(LegProberE2E, BulkDownloadFrozenAtTenKiBIsAStall) {
  testing_support::ImpairmentRelay relay(testing_support::ImpairmentRelay::Proto::kTcp, ns_,
                                         "127.0.0.1", 0, "127.0.0.1", kHttpsPort);
  ASSERT_TRUE(relay.ok());
  std::atomic<bool> stop{false};
  // Freezes the path once the first 10 KiB have gone through; nginx sends the rest slowly, so
  // nothing more is in flight by then.
  std::thread watcher([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      if (relay.forwarded() >= 10 * 1024) {
        relay.set({.freeze = true});
        return;
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  auto p = prober(relay.port());
  bulkURL_ = "https://probe.test:" + std::to_string(kHttpsPort) + "/stall";
  auto r = run(p, kProbeBulk);
  stop = true;
  watcher.join();
  relay.set({});
  EXPECT_TRUE(r.frozen) << r.errText();
  EXPECT_FALSE(r.ok);
  EXPECT_GE(r.rx, 10 * 1024);
  EXPECT_LT(r.body, 32768);
  EXPECT_EQ(r.errText(), "stalled after " + std::to_string(r.rx) + " B (" + std::to_string(r.body) +
                             " B of the body)");
}

}  // namespace
}  // namespace config::legsel
