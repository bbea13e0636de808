// The device at run time against a responder made of the message layer on a loopback socket: the
// handshake, packets both ways through the tunnel interface, what it drops, the timers on a
// manual clock (retries with their give-up, rekeying, keepalives, zeroing) with the AmneziaWG
// timer overrides, and UAPI set/get.
#include "engines/awg/device.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core/stack/device_fixture.h"
#include "engines/awg/awg_engine_test_support.h"
#include "engines/awg/log_keys.h"
#include "engines/awg/session.h"
#include "engines/awg/timers.h"

namespace {

using namespace std::chrono_literals;
namespace eng = engines::awg;
using eng::testing::keyFrom;
using eng::testing::toHex;
using stacktest::Bytes;
using stacktest::Ip4;

constexpr Ip4 kOurs{10, 77, 0, 1};
constexpr Ip4 kPeer{10, 77, 0, 2};

// The far end: a session of the message layer on a UDP socket of the loopback.
class Responder {
 public:
  explicit Responder(eng::awgSessionSettings s) : session_(s, eng::awgSystemRandom()) {
    fd_ = eng::testing::loopbackUdpSocket(port_);
  }
  ~Responder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

  // Everything that arrived, each read by the session; replies go back unless `silent`.
  std::vector<eng::awgReceived> take(util::TimePoint now, bool silent = false) {
    std::vector<eng::awgReceived> out;
    for (int i = 0; i < 10000; ++i) {
      Bytes buf(65536);
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      from_ = from;
      fromLen_ = len;
      auto r = session_.receive(buf, Bytes{127, 0, 0, 1}, now, 0);
      if (!silent) {
        for (const auto& d : r.reply) send(d);
      }
      out.push_back(std::move(r));
    }
    return out;
  }
  void send(const Bytes& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from_), fromLen_);
  }
  // A packet into the tunnel toward the device.
  void sendPacket(const Bytes& packet, util::TimePoint now) {
    auto sealed = session_.seal(packet, now);
    ASSERT_TRUE(sealed) << sealed.error().text();
    send(*sealed);
  }

 private:
  eng::awgPeerSession session_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_storage from_{};
  socklen_t fromLen_ = 0;
};

std::size_t countKind(const std::vector<eng::awgReceived>& rs, eng::awgReceived::Kind k) {
  return static_cast<std::size_t>(
      std::count_if(rs.begin(), rs.end(), [&](const auto& r) { return r.kind == k; }));
}

class AWGDeviceTest : public stacktest::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    eng::awgCryptoInit();
    ourPriv = keyFrom(1);
    peerPriv = keyFrom(100);
    psk = keyFrom(200);
    eng::awgSessionSettings s;
    s.privateKey = peerPriv;
    s.peerPublicKey = eng::awgIdentity::fromPrivate(ourPriv).pub;
    s.presharedKey = psk;
    responder = std::make_unique<Responder>(s);

    eng::awgDeviceOptions o;
    o.env = net::Env{io.get_executor(), &clock, &protector, nullptr};
    o.stack = st;
    o.addresses = {{stacktest::v4(kOurs)}};
    o.mtu = 1420;
    o.logger.verbose = [this](std::string_view l) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(l);
    };
    o.logger.error = o.logger.verbose;
    auto d = eng::awgDevice::create(std::move(o));
    ASSERT_TRUE(d) << d.error().text();
    device = std::move(*d);
  }
  void TearDown() override {
    if (device) device->Close();
    device.reset();
    DeviceFixture::TearDown();
  }

  std::string baseText(const std::string& extraDevice = "", const std::string& extraPeer = "") {
    return "private_key=" + toHex(ourPriv) + "\n" + extraDevice +
           "public_key=" + toHex(eng::awgIdentity::fromPrivate(peerPriv).pub) +
           "\npreshared_key=" + toHex(psk) +
           "\nendpoint=127.0.0.1:" + std::to_string(responder->port()) +
           "\nallowed_ip=10.77.0.0/24\n" + extraPeer;
  }
  void configureAndUp(const std::string& extraDevice = "", const std::string& extraPeer = "") {
    auto ok = device->IpcSet(baseText(extraDevice, extraPeer));
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_TRUE(device->Up());
    drain();
  }
  std::shared_ptr<stack::UdpSocket> udpSocket() {
    auto s = device->tunnel()->ListenUdp(4000);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : nullptr;
  }
  // A datagram from the tunnel side, then what the responder got once the device ran.
  std::vector<eng::awgReceived> sendFromTunnel(const std::shared_ptr<stack::UdpSocket>& s,
                                               const std::string& payload) {
    auto r = s->SendTo(stacktest::text(payload), {stacktest::v4(kPeer), 9});
    EXPECT_TRUE(r);
    drain();
    return responder->take(clock.now());
  }
  // The handshake the first datagram starts, answered: returns the data that followed it.
  std::vector<eng::awgReceived> handshakeWith(const std::shared_ptr<stack::UdpSocket>& s) {
    auto got = sendFromTunnel(s, "hello");
    EXPECT_EQ(countKind(got, eng::awgReceived::Kind::kHandshakeAnswered), 1u);
    drain();
    return responder->take(clock.now());
  }
  bool logged(std::string_view part) {
    std::lock_guard lock(linesMu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::string getValue(const std::string& key) {
    const std::string text = device->IpcGet();
    const auto at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const auto end = text.find('\n', at);
    return text.substr(at + key.size() + 1, end - at - key.size() - 1);
  }

  net::SocketProtector protector;
  eng::Key32 ourPriv{}, peerPriv{}, psk{};
  std::unique_ptr<Responder> responder;
  std::unique_ptr<eng::awgDevice> device;
  std::mutex linesMu;
  std::vector<std::string> lines;
};

TEST_F(AWGDeviceTest, HandshakeThenPacketsBothWaysAndCountersInGet) {
  configureAndUp();
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  auto after = handshakeWith(sock);
  // The staged datagram follows the handshake, after the keepalive that confirms the keys.
  ASSERT_EQ(countKind(after, eng::awgReceived::Kind::kData), 1u);
  auto data = std::find_if(after.begin(), after.end(),
                           [](const auto& r) { return r.kind == eng::awgReceived::Kind::kData; });
  auto p = stacktest::parse(data->packet);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dst, kPeer);
  EXPECT_EQ(p->dport, 9);
  EXPECT_EQ(std::string(p->payload.begin(), p->payload.end()), "hello");

  // The answer comes back into the socket.
  responder->sendPacket(stacktest::udp(kPeer, 9, kOurs, 4000, stacktest::text("world")),
                        clock.now());
  std::vector<std::uint8_t> buf(2048);
  auto read = pumped(sock->ReadFrom(buf), 1s);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>((*read)->size)), "world");

  EXPECT_EQ(getValue("last_handshake_time_sec"), std::to_string(clock.wallNowNs() / 1000000000));
  EXPECT_NE(getValue("tx_bytes"), "0");
  EXPECT_NE(getValue("rx_bytes"), "0");
  EXPECT_EQ(getValue("endpoint"), "127.0.0.1:" + std::to_string(responder->port()));
  EXPECT_EQ(getValue("persistent_keepalive_interval"), "0");
  EXPECT_TRUE(logged("Sending handshake initiation"));
  EXPECT_TRUE(logged("Received handshake response"));
  // The private and preshared keys never leave through get.
  const std::string all = device->IpcGet();
  EXPECT_EQ(all.find(toHex(ourPriv)), std::string::npos);
  EXPECT_EQ(all.find(toHex(psk)), std::string::npos);
}

// A burst from the tunnel side leaves in batches; every datagram arrives, in the order sent.
TEST_F(AWGDeviceTest, ABurstLeavesWholeAndInOrder) {
  configureAndUp();
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  handshakeWith(sock);
  constexpr int kBurst = 150;  // more than two of the device's send batches
  for (int i = 0; i < kBurst; ++i) {
    auto r = sock->SendTo(stacktest::text("n" + std::to_string(i)), {stacktest::v4(kPeer), 9});
    ASSERT_TRUE(r);
  }
  drain();
  std::vector<std::string> got;
  for (const auto& r : responder->take(clock.now())) {
    if (r.kind != eng::awgReceived::Kind::kData) continue;
    auto p = stacktest::parse(r.packet);
    ASSERT_TRUE(p);
    got.emplace_back(p->payload.begin(), p->payload.end());
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(got[i], "n" + std::to_string(i));
}

TEST_F(AWGDeviceTest, DropsWhatIsNotForItsOwnConnections) {
  configureAndUp();
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  handshakeWith(sock);
  const std::size_t tunBefore = log().size();
  struct Case {
    const char* what;
    Bytes packet;
  };
  const Case cases[] = {
      // A connection to an address behind the client: the interface is no router.
      {"syn to a host behind the client",
       stacktest::tcp({kPeer, {192, 168, 1, 5}, 40000, 80, 1, 0, stacktest::kSyn})},
      {"syn to a host the TUN would accept for",
       stacktest::tcp({kPeer, {100, 64, 0, 9}, 40000, 443, 1, 0, stacktest::kSyn})},
      // A source outside the peer's allowed IPs (cryptokey routing).
      {"datagram from a disallowed source",
       stacktest::udp({10, 99, 0, 5}, 9, kOurs, 4000, stacktest::text("spoofed"))},
  };
  for (const auto& c : cases) {
    responder->sendPacket(c.packet, clock.now());
    drain();
    auto back = responder->take(clock.now());
    EXPECT_EQ(countKind(back, eng::awgReceived::Kind::kData), 0u) << c.what;
  }
  EXPECT_TRUE(tcpH->accepted.empty());
  EXPECT_TRUE(udpH->connects.empty());
  EXPECT_EQ(log().size(), tunBefore);
  std::vector<std::uint8_t> buf(2048);
  auto read = pumped(sock->ReadFrom(buf), 1s);
  EXPECT_FALSE(read.has_value());
}

TEST_F(AWGDeviceTest, RetriesTheHandshakeAndGivesUpAsTheOverridesSay) {
  configureAndUp("rekey_timeout=2\nmax_handshake_attempts=3\n");
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  sock->SendTo(stacktest::text("hello"), {stacktest::v4(kPeer), 9});
  drain();
  std::size_t initiations = 0;
  // Nobody answers: one initiation, then one per rekey timeout (+ up to 333 ms), three retries.
  for (int step = 0; step < 40; ++step) {
    initiations +=
        countKind(responder->take(clock.now(), true), eng::awgReceived::Kind::kHandshakeAnswered);
    advance(500ms);
  }
  EXPECT_EQ(initiations, 4u);
  EXPECT_TRUE(logged("Handshake did not complete after 2 seconds, retrying (try 2)"));
  EXPECT_TRUE(logged("Handshake did not complete after 4 attempts, giving up"));
}

TEST_F(AWGDeviceTest, RekeysAfterTimeAndSendsPassiveKeepalives) {
  configureAndUp();
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  handshakeWith(sock);

  // Data from the peer and nothing back for the keepalive timeout: a keepalive goes out.
  responder->sendPacket(stacktest::udp(kPeer, 9, kOurs, 4000, stacktest::text("x")), clock.now());
  drain();
  advance(9s);
  EXPECT_TRUE(responder->take(clock.now()).empty());
  advance(1500ms);
  auto keepalive = responder->take(clock.now());
  EXPECT_EQ(countKind(keepalive, eng::awgReceived::Kind::kKeepalive), 1u);

  // Past the rekey-after time the initiator sends with the old keys and starts a new handshake.
  advance(111s, 1s);
  responder->take(clock.now());
  auto later = sendFromTunnel(sock, "later");
  EXPECT_EQ(countKind(later, eng::awgReceived::Kind::kData), 1u);
  EXPECT_EQ(countKind(later, eng::awgReceived::Kind::kHandshakeAnswered), 1u);
}

TEST_F(AWGDeviceTest, PersistentKeepaliveStartsAHandshakeAtUpAndKeepsTheLinkWarm) {
  configureAndUp("", "persistent_keepalive_interval=25\n");
  auto first = responder->take(clock.now());
  EXPECT_EQ(countKind(first, eng::awgReceived::Kind::kHandshakeAnswered), 1u);
  drain();
  responder->take(clock.now());
  advance(24s, 1s);
  EXPECT_EQ(countKind(responder->take(clock.now()), eng::awgReceived::Kind::kKeepalive), 0u);
  advance(2s);
  EXPECT_EQ(countKind(responder->take(clock.now()), eng::awgReceived::Kind::kKeepalive), 1u);
  EXPECT_EQ(getValue("persistent_keepalive_interval"), "25");
}

TEST_F(AWGDeviceTest, ZeroesKeysNotRenewedForThreeRejectTimes) {
  configureAndUp("reject_after_time=100\n");
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  handshakeWith(sock);
  advance(299s, 1s);
  EXPECT_FALSE(logged("Removing all keys"));
  advance(2s);
  EXPECT_TRUE(logged("Removing all keys, since we haven't received a new one in 300 seconds"));
}

TEST_F(AWGDeviceTest, SetAppliesAWholeDocumentOrNothing) {
  ASSERT_TRUE(device->IpcSet(baseText("jc=3\njmin=10\njmax=50\n")));
  const std::string before = device->IpcGet();
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"a bad key after good ones", "jc=5\nlisten_port=99999\n"},
      {"an endpoint that is a name",
       "public_key=" + toHex(eng::awgIdentity::fromPrivate(peerPriv).pub) +
           "\nendpoint=vpn.example.org:51820\n"},
      {"header protection", "jc=4\nheader_protection_key=" + toHex(keyFrom(9)) + "\n"},
      {"a second peer", "public_key=" + toHex(keyFrom(50)) + "\n"},
      {"a private key that is not hex", "private_key=" + std::string(64, 'z') + "\n"},
  };
  for (const auto& c : refused) {
    auto r = device->IpcSet(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(device->IpcGet(), before) << c.what;
    EXPECT_EQ(r.error().text().find(toHex(keyFrom(9))), std::string::npos) << c.what;
  }
  EXPECT_NE(before.find("jc=3\njmin=10\njmax=50\n"), std::string::npos);
}

TEST_F(AWGDeviceTest, ItsLinesCarryTheWordsTheLogFilterKeysOn) {
  // The filter's list, as the transport keys on it; the device's lines are made from it.
  const std::vector<std::string_view> expected = {
      "Handshake did not complete", "Received handshake", "Sending handshake",
      "Received invalid",           "Invalid MAC",        "Failed to send",
      "Failed to receive",          "Retrying handshake", "UDP bind has been updated",
      "Interface state was"};
  EXPECT_EQ(std::vector<std::string_view>(eng::logkeys::kVerbosePass.begin(),
                                          eng::logkeys::kVerbosePass.end()),
            expected);
  configureAndUp("rekey_timeout=1\nmax_handshake_attempts=1\n");
  auto sock = udpSocket();
  ASSERT_TRUE(sock);
  sock->SendTo(stacktest::text("hello"), {stacktest::v4(kPeer), 9});
  drain();
  responder->take(clock.now(), true);
  advance(3s);
  responder->send(Bytes(40, 0x55));  // noise
  drain();
  for (std::string_view want :
       {"UDP bind has been updated", "Interface state was Down", "Sending handshake initiation",
        "Handshake did not complete", "giving up", "Received invalid"}) {
    EXPECT_TRUE(logged(want)) << want;
  }
  std::lock_guard lock(linesMu);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(toHex(ourPriv)), std::string::npos) << l;
  }
}

TEST(AWGTimersTest, DueInstantsFollowTheSettings) {
  eng::awgTimerSettings s = eng::awgTimerSettings::from(
      {{"rekey_timeout", 3}, {"keepalive_timeout", 4}, {"max_handshake_attempts", 2}}, 7);
  EXPECT_EQ(s.rekeyTimeout, 3s);
  EXPECT_EQ(s.keepaliveTimeout, 4s);
  EXPECT_EQ(s.maxHandshakeAttempts, 2u);
  EXPECT_EQ(s.persistentKeepalive, 7s);
  EXPECT_EQ(s.rekeyAfterTime, 120s);  // unset keeps WireGuard's value
  eng::awgTimers t(s);
  const util::TimePoint t0{};
  t.initiationSent(t0, false, 100ms);
  EXPECT_EQ(t.nextDue(), t0 + 3100ms);
  EXPECT_TRUE(t.poll(t0 + 3s).empty());
  EXPECT_EQ(t.poll(t0 + 3100ms), std::vector{eng::awgTimerAction::kRetryHandshake});
  t.initiationSent(t0 + 3100ms, true, 0ms);
  t.initiationSent(t0 + 6100ms, true, 0ms);
  EXPECT_EQ(t.attempts(), 3u);
  EXPECT_EQ(t.poll(t0 + 9100ms), std::vector{eng::awgTimerAction::kGiveUp});
  EXPECT_FALSE(t.handshakeInFlight());
  // Data out with nothing back for keepalive + rekey timeout: a new handshake.
  t.dataSent(t0 + 10s);
  EXPECT_EQ(t.poll(t0 + 17s), std::vector{eng::awgTimerAction::kNewHandshake});
}

}  // namespace
