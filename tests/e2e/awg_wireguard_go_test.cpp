// The AmneziaWG code against a real plain-WireGuard peer, wireguard-go, in a namespace of the
// test's own: our UAPI text for a configuration without obfuscation is accepted as the device's
// configuration, and our message layer completes a handshake with it and exchanges packets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/config/awg/config.h"
#include "core/config/awg/uapi.h"
#include "e2e/netns.h"
#include "e2e/wireguard_go.h"
#include "engines/awg/session.h"

namespace {

using namespace std::chrono_literals;
namespace cfg = config::awg;
namespace eng = engines::awg;
using e2e::WireguardGo;

using e2e::kClientPriv;
using e2e::kPsk;
using e2e::kServerPriv;

std::string hexOf(const eng::Key32& k) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto b : k) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

eng::Key32 keyOf(const char* b64) {
  auto k = cfg::awgKeyBytes(b64);
  return k ? *k : eng::Key32{};
}

std::string ifnameFor(const char* tag) {
  return std::string(tag) + std::to_string(::getpid() % 100000);
}

cfg::awgConfig plainConfig(const std::string& endpoint) {
  cfg::Json doc = {{"privateKey", kClientPriv},
                   {"address", {"10.77.0.1/32"}},
                   {"peers",
                    {{{"publicKey", hexOf(eng::awgIdentity::fromPrivate(keyOf(kServerPriv)).pub)},
                      {"presharedKey", kPsk},
                      {"endpoint", endpoint},
                      {"allowedIps", {"10.77.0.0/24", "fd77::/64"}},
                      {"persistentKeepalive", 25}}}}};
  auto parsed = cfg::parseAWGConfigJSON(doc.dump());
  return parsed ? *parsed : cfg::awgConfig{};
}

class AWGWireguardGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
    if (e2e::sh("command -v wireguard-go >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "wireguard-go is not installed (scripts/setup installs it)";
    }
    eng::awgCryptoInit();
  }
};

TEST_F(AWGWireguardGoTest, AcceptsThePlainUAPITextAndReadsItBack) {
  e2e::NetNs ns("awgwg");
  WireguardGo wg(ns, ifnameFor("awgu"));
  ASSERT_TRUE(wg.ready()) << wg.output();

  cfg::awgConfig c = plainConfig("vpn.example.org:51820");
  ASSERT_FALSE(c.Peers.empty());
  auto text = cfg::awgIPC(c, "198.51.100.7:51820");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(wg.uapi("set=1\n" + *text + "\n"), "errno=0\n\n");

  const std::string got = wg.uapi("get=1\n\n");
  const auto clamped = eng::awgClampPrivate(keyOf(kClientPriv));
  for (const std::string& line :
       {"private_key=" + hexOf(clamped),
        "public_key=" + hexOf(eng::awgIdentity::fromPrivate(keyOf(kServerPriv)).pub),
        "preshared_key=" + hexOf(keyOf(kPsk)), std::string("endpoint=198.51.100.7:51820"),
        std::string("allowed_ip=10.77.0.0/24"), std::string("allowed_ip=fd77::/64"),
        std::string("persistent_keepalive_interval=25"), std::string("errno=0")}) {
    EXPECT_NE(got.find(line + "\n"), std::string::npos) << line << "\n" << got;
  }
  // The device takes only IP endpoints: the text is made with the resolved one.
  auto unresolved = cfg::awgIPC(c);
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(wg.uapi("set=1\n" + *unresolved + "\n"), "errno=-22\n\n");
}

TEST_F(AWGWireguardGoTest, RefusesEachAmneziaWGKeyOfOurText) {
  e2e::NetNs ns("awgwg");
  WireguardGo wg(ns, ifnameFor("awgr"));
  ASSERT_TRUE(wg.ready()) << wg.output();
  // Plain WireGuard knows none of the obfuscation keys, so an AmneziaWG configuration needs our
  // own device; each key alone is refused as invalid.
  for (const char* line :
       {"jc=4", "jmin=10", "s1=15", "s4=8", "h1=1234", "h4=100-200", "i1=<b 0x01><r 4>",
        "random_trailers=true", "disable_cookies=false", "rekey_timeout=5"}) {
    EXPECT_EQ(wg.uapi(std::string("set=1\n") + line + "\n\n"), "errno=-22\n\n") << line;
  }
}

// ICMP echo request from 10.77.0.1 to 10.77.0.2 with `id`, checksums filled in.
eng::Bytes echoRequest(std::uint16_t id) {
  eng::Bytes p = {0x45,
                  0,
                  0,
                  28,
                  0,
                  1,
                  0,
                  0,
                  64,
                  1,
                  0,
                  0,
                  10,
                  77,
                  0,
                  1,
                  10,
                  77,
                  0,
                  2,
                  8,
                  0,
                  0,
                  0,
                  static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id),
                  0,
                  1};
  auto sum = [&](std::size_t from, std::size_t to) {
    std::uint32_t s = 0;
    for (std::size_t i = from; i < to; i += 2)
      s += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
  };
  auto ip = sum(0, 20);
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  auto icmp = sum(20, 28);
  p[22] = static_cast<std::uint8_t>(icmp >> 8);
  p[23] = static_cast<std::uint8_t>(icmp);
  return p;
}

TEST_F(AWGWireguardGoTest, OurInitiatorCompletesAHandshakeAndGetsAPingAnswered) {
  e2e::NetNs ns("awgwg");
  const std::string ifname = ifnameFor("awgh");
  WireguardGo wg(ns, ifname);
  ASSERT_TRUE(wg.ready()) << wg.output();

  const auto client = eng::awgIdentity::fromPrivate(keyOf(kClientPriv));
  const std::uint16_t port = 51000 + static_cast<std::uint16_t>(::getpid() % 1000);
  ASSERT_EQ(wg.uapi("set=1\nprivate_key=" + hexOf(keyOf(kServerPriv)) +
                    "\nlisten_port=" + std::to_string(port) + "\npublic_key=" + hexOf(client.pub) +
                    "\npreshared_key=" + hexOf(keyOf(kPsk)) + "\nallowed_ip=10.77.0.1/32\n\n"),
            "errno=0\n\n");
  ASSERT_TRUE(ns.ip("addr add 10.77.0.2/24 dev " + ifname));
  ASSERT_TRUE(ns.ip("link set " + ifname + " up"));

  e2e::EnterNs inside(ns);
  ASSERT_TRUE(inside.ok());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
  auto sendAll = [&](const std::vector<eng::Bytes>& ds) {
    for (const auto& d : ds)
      ASSERT_EQ(::send(fd, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  };
  auto recvOne = [&]() -> std::optional<eng::Bytes> {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    eng::Bytes buf(65536);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  };
  auto wallNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const eng::Bytes source = {127, 0, 0, 1};

  eng::awgSessionSettings settings;
  settings.privateKey = keyOf(kClientPriv);
  settings.peerPublicKey = eng::awgIdentity::fromPrivate(keyOf(kServerPriv)).pub;
  settings.presharedKey = keyOf(kPsk);
  eng::awgPeerSession session(settings, eng::awgSystemRandom());
  sendAll(session.beginHandshake(std::chrono::steady_clock::now(), wallNs()));
  auto response = recvOne();
  ASSERT_TRUE(response) << "no handshake response\n" << wg.output();
  auto done = session.receive(*response, source, std::chrono::steady_clock::now(), wallNs());
  ASSERT_EQ(done.kind, eng::awgReceived::Kind::kHandshakeComplete) << done.why;
  sendAll(done.reply);

  const std::uint16_t id = 0x4157;
  auto ping = session.seal(echoRequest(id), std::chrono::steady_clock::now());
  ASSERT_TRUE(ping) << ping.error().text();
  sendAll({*ping});
  // Keepalives may come first; the answer is the data message that carries the echo reply.
  std::optional<eng::Bytes> reply;
  for (int i = 0; i < 8 && !reply; ++i) {
    auto d = recvOne();
    ASSERT_TRUE(d) << "no answer to the ping\n" << wg.output();
    auto r = session.receive(*d, source, std::chrono::steady_clock::now(), wallNs());
    ASSERT_NE(r.kind, eng::awgReceived::Kind::kDropped) << r.why;
    if (r.kind == eng::awgReceived::Kind::kData) reply = r.packet;
  }
  ::close(fd);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 28u);
  EXPECT_EQ((*reply)[9], 1);   // ICMP
  EXPECT_EQ((*reply)[20], 0);  // echo reply
  EXPECT_EQ((*reply)[24] << 8 | (*reply)[25], id);
  EXPECT_EQ(std::vector<std::uint8_t>(reply->begin() + 12, reply->begin() + 16),
            (std::vector<std::uint8_t>{10, 77, 0, 2}));
}

TEST_F(AWGWireguardGoTest, OurResponderAnswersItsHandshakeAndReceivesItsTraffic) {
  e2e::NetNs ns("awgwg");
  const std::string ifname = ifnameFor("awgs");
  WireguardGo wg(ns, ifname);
  ASSERT_TRUE(wg.ready()) << wg.output();

  e2e::EnterNs inside(ns);
  ASSERT_TRUE(inside.ok());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);

  // wireguard-go is the initiator here: it has our address and starts a handshake as soon as a
  // packet is routed to us.
  const auto ours = eng::awgIdentity::fromPrivate(keyOf(kClientPriv));
  ASSERT_EQ(wg.uapi("set=1\nprivate_key=" + hexOf(keyOf(kServerPriv)) +
                    "\npublic_key=" + hexOf(ours.pub) + "\npreshared_key=" + hexOf(keyOf(kPsk)) +
                    "\nendpoint=127.0.0.1:" + std::to_string(ntohs(local.sin_port)) +
                    "\nallowed_ip=10.77.0.1/32\n\n"),
            "errno=0\n\n");
  ASSERT_TRUE(ns.ip("addr add 10.77.0.2/24 dev " + ifname));
  ASSERT_TRUE(ns.ip("link set " + ifname + " up"));

  int app = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(9);
  target.sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1, our side of the tunnel
  const std::string hello = "hello through wireguard-go";
  ASSERT_EQ(::sendto(app, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&target),
                     sizeof target),
            static_cast<ssize_t>(hello.size()));
  ::close(app);

  eng::awgSessionSettings settings;
  settings.privateKey = keyOf(kClientPriv);
  settings.peerPublicKey = eng::awgIdentity::fromPrivate(keyOf(kServerPriv)).pub;
  settings.presharedKey = keyOf(kPsk);
  eng::awgPeerSession session(settings, eng::awgSystemRandom());
  const eng::Bytes source = {127, 0, 0, 1};
  std::optional<eng::Bytes> packet;
  bool answered = false;
  for (int i = 0; i < 8 && !packet; ++i) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << "nothing from wireguard-go\n" << wg.output();
    eng::Bytes buf(65536);
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GT(n, 0);
    buf.resize(static_cast<std::size_t>(n));
    auto r = session.receive(buf, source, std::chrono::steady_clock::now(), 0);
    ASSERT_NE(r.kind, eng::awgReceived::Kind::kDropped) << r.why;
    for (const auto& d : r.reply) {
      ASSERT_EQ(::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen),
                static_cast<ssize_t>(d.size()));
    }
    answered |= r.kind == eng::awgReceived::Kind::kHandshakeAnswered;
    if (r.kind == eng::awgReceived::Kind::kData) packet = r.packet;
  }
  ::close(fd);
  EXPECT_TRUE(answered);
  ASSERT_TRUE(packet);
  // The IPv4/UDP datagram the application sent, from 10.77.0.2 to us.
  ASSERT_GE(packet->size(), 28 + hello.size());
  EXPECT_EQ((*packet)[9], 17);
  EXPECT_EQ(std::string(packet->begin() + 28, packet->begin() + 28 + hello.size()), hello);
}

}  // namespace
