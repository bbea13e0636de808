// The "awg" transport on a manual clock: device builds (endpoint resolution with the last-known
// IP), the flow count and its buffer cap, stream connections (the idle reaper of a half-closed
// stream, the flushing close that waits for acknowledgements or gives up), lazy datagram
// deadlines, re-dials that park a fresh configuration and adopt it once it handshook, the device
// log filter, the key registry and the form's refusals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "core/config/awg/transport.h"
#include "core/config/provider.h"
#include "core/config/reconnect/epoch.h"
#include "core/configyaml/config_node.h"
#include "core/stack/device_fixture.h"
#include "engines/awg/awg_engine_test_support.h"
#include "engines/awg/session.h"

namespace {

using namespace std::chrono_literals;
namespace awg = config::awg;
namespace eng = engines::awg;
using eng::testing::keyFrom;
using eng::testing::toHex;
using stacktest::Bytes;

// The far end: the message layer on a loopback UDP socket; answers unless told to keep quiet.
class Responder {
 public:
  explicit Responder(eng::awgSessionSettings s) : session_(s, eng::awgSystemRandom()) {
    fd_ = eng::testing::loopbackUdpSocket(port_);
  }
  ~Responder() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  bool quiet = false;
  int handshakes = 0;
  void serve(util::TimePoint now) {
    for (int i = 0; i < 1000; ++i) {
      Bytes buf(65536);
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (quiet) continue;
      buf.resize(static_cast<std::size_t>(n));
      auto r = session_.receive(buf, Bytes{127, 0, 0, 1}, now, 0);
      if (r.kind == eng::awgReceived::Kind::kHandshakeAnswered) ++handshakes;
      for (const auto& d : r.reply) {
        ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

 private:
  eng::awgPeerSession session_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Resolves nothing: the outside DNS is down.
class DeadResolver final : public net::Resolver {
 public:
  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(util::Context,
                                                                          std::string) override {
    co_return util::fail("no DNS");
  }
};

class AWGTransportTest : public stacktest::DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    eng::awgCryptoInit();
    a = std::make_unique<Responder>(settingsFor(keyFrom(100)));
    b = std::make_unique<Responder>(settingsFor(keyFrom(100)));
    env = net::Env{io.get_executor(), &clock, &protector, std::make_shared<DeadResolver>()};
    sink = [this](std::string_view l) { lines.emplace_back(l); };
  }
  void TearDown() override {
    if (t) t->close();
    t.reset();
    drain();
    DeviceFixture::TearDown();
  }
  eng::awgSessionSettings settingsFor(const eng::Key32& peerPriv) {
    eng::awgSessionSettings s;
    s.privateKey = peerPriv;
    s.peerPublicKey = eng::awgIdentity::fromPrivate(keyFrom(1)).pub;
    return s;
  }
  std::string mapFor(const std::string& endpoint, const std::string& rekeyTimeout = "") {
    awg::Json doc = {{"privateKey", toHex(keyFrom(1))},
                     {"address", {"10.77.0.1/32"}},
                     {"peers",
                      {{{"publicKey", toHex(eng::awgIdentity::fromPrivate(keyFrom(100)).pub)},
                        {"endpoint", endpoint},
                        {"allowedIps", {"10.77.0.0/24"}}}}}};
    if (!rekeyTimeout.empty()) doc["rekeyTimeout"] = rekeyTimeout;
    return doc.dump();
  }
  awg::awgConfig parse(const std::string& json) {
    auto c = awg::parseAWGConfigJSON(json);
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : awg::awgConfig{};
  }
  // Runs `task` on the manual clock, serving the responders between steps of `step`.
  template <typename T>
  std::optional<T> run(util::Task<T> task, util::Duration limit, util::Duration step = 50ms) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    for (util::Duration waited{0}; waited <= limit && !out->has_value(); waited += step) {
      drain();
      a->serve(clock.now());
      b->serve(clock.now());
      drain();
      if (out->has_value()) break;
      clock.advance(step);
    }
    return std::move(*out);
  }
  void makeTransport(const std::string& map) {
    auto cfg = parse(map);
    auto built = run(awg::buildAWGDevice(cfg, 0, "", env, sink), 2s);
    ASSERT_TRUE(built && *built) << (built ? built->error().text() : "did not finish");
    t = std::make_shared<awg::awgTransport>(std::move(**built), cfg, map, env, sink);
  }
  bool logged(std::string_view part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }

  net::SocketProtector protector;
  net::Env env;
  std::unique_ptr<Responder> a, b;
  std::vector<std::string> lines;
  awg::awgLineSink sink;
  std::shared_ptr<awg::awgTransport> t;
};

TEST_F(AWGTransportTest, AnUnresolvableNameBuildsWithTheLastKnownIP) {
  auto cfg = parse(mapFor("vpn.invalid:" + std::to_string(a->port())));
  auto built = run(awg::buildAWGDevice(cfg, 0, "127.0.0.1:9", env, sink), 2s);
  ASSERT_TRUE(built && *built) << (built ? built->error().text() : "did not finish");
  EXPECT_EQ((*built)->firstHop, "127.0.0.1:" + std::to_string(a->port()));
  EXPECT_TRUE(
      logged("[awg] peer endpoint re-resolve failed — reusing the last-known IP 127.0.0.1:" +
             std::to_string(a->port())));
  (*built)->closer->Close();

  auto none = run(awg::buildAWGDevice(cfg, 0, "", env, sink), 2s);
  ASSERT_TRUE(none);
  ASSERT_FALSE(*none);
  EXPECT_EQ(none->error().text(),
            "awg: cannot resolve peer endpoint \"vpn.invalid:" + std::to_string(a->port()) +
                "\" (the AmneziaWG bind accepts only IP literals)");
}

TEST_F(AWGTransportTest, SeventeenFlowsCapTheBuffersAndSayItOnce) {
  makeTransport(mapFor("127.0.0.1:" + std::to_string(a->port())));
  for (int i = 0; i < 16; ++i) t->admitFlow();
  EXPECT_EQ(t->bufferCapKiB(), 512u);
  t->admitFlow();
  EXPECT_EQ(t->bufferCapKiB(), 128u);
  EXPECT_EQ(count("17 flows open → per-connection buffer cap 128 KiB (logged once per session)"),
            1u);
  t->retireFlow();
  EXPECT_EQ(t->bufferCapKiB(), 512u);
  t->admitFlow();
  EXPECT_EQ(count("flows open →"), 1u);
  for (int i = 0; i < 40; ++i) t->retireFlow();
  EXPECT_EQ(t->flows(), 0);
}

TEST_F(AWGTransportTest, AHalfClosedStreamWithNothingComingIsReapedAfter300s) {
  makeTransport(mapFor("127.0.0.1:" + std::to_string(a->port())));
  auto link = dialOverLink(8080);
  ASSERT_TRUE(link.client);
  auto s = std::make_shared<awg::awgStreamConn>(link.client, link.client, t, env);
  ASSERT_TRUE(s->CloseWrite());
  advance(299s, 1s);
  EXPECT_FALSE(s->closed());
  // Bytes from the peer while half-closed keep it open for another 300 s.
  auto sent = pumped(link.server->Write(stacktest::text("late")), 1s);
  ASSERT_TRUE(sent && *sent);
  std::vector<std::uint8_t> buf(64);
  auto read = pumped(s->Read(buf), 1s);
  ASSERT_TRUE(read && *read);
  advance(200s, 1s);
  EXPECT_FALSE(s->closed());
  advance(101s, 1s);
  EXPECT_TRUE(s->closed());
}

TEST_F(AWGTransportTest, AFlushingCloseWaitsForTheAcknowledgementsOrGivesUp) {
  makeTransport(mapFor("127.0.0.1:" + std::to_string(a->port())));
  struct Case {
    const char* what;
    bool linkBack;  // the link comes back and the peer acknowledges
    util::Duration closedBy;
  };
  for (const Case& c : {Case{"acknowledged", true, 1s}, Case{"no progress", false, 31s}}) {
    auto link = dialOverLink(c.linkBack ? 8081 : 8082);
    ASSERT_TRUE(link.client) << c.what;
    auto s = std::make_shared<awg::awgStreamConn>(link.client, link.client, t, env);
    linked = false;
    auto w = std::make_shared<std::optional<util::Result<void>>>();
    auto data = std::make_shared<std::vector<std::uint8_t>>(20000, 7);
    boost::asio::co_spawn(io, s->Write(*data),
                          [w, data](std::exception_ptr, util::Result<void> r) { w->emplace(r); });
    drain();
    s->CloseFlush();
    drain();
    EXPECT_FALSE(s->closed()) << c.what;  // the data has not been acknowledged yet
    linked = c.linkBack;
    for (util::Duration d{0}; d < c.closedBy && !s->closed(); d += 250ms) {
      pump();
      advance(250ms, 250ms);
    }
    EXPECT_TRUE(s->closed()) << c.what;
    fromDev.clear();
    toDev.clear();
    linked = true;
  }
}

TEST_F(AWGTransportTest, DatagramDeadlinesAreArmedLazily) {
  makeTransport(mapFor("127.0.0.1:" + std::to_string(a->port())));
  auto pc = run(t->ListenPacket(util::Context::background()), 1s);
  ASSERT_TRUE(pc && *pc);
  (***pc).SetReadDeadline(clock.now() + 1s);
  (***pc).SetReadDeadline(clock.now() + 5s);  // later: armed only when the first fires
  std::vector<std::uint8_t> buf(64);
  auto out = std::make_shared<std::optional<util::Result<net::Datagram>>>();
  boost::asio::co_spawn(
      io, (***pc).ReadFrom(buf),
      [out](std::exception_ptr, util::Result<net::Datagram> r) { out->emplace(r); });
  advance(2s, 250ms);
  EXPECT_FALSE(out->has_value());  // the 1 s deadline fired and was moved to the wanted 5 s
  advance(3500ms, 250ms);
  ASSERT_TRUE(out->has_value());
  ASSERT_FALSE(**out);
  EXPECT_TRUE((*out)->error().hasFlag(util::ErrorFlag::kTimeout));
  auto v6 =
      run((***pc).WriteTo(buf, testing_support::dest("[2001:db8::1]:53", net::Network::kUdp)), 1s);
  ASSERT_TRUE(v6);
  EXPECT_FALSE(*v6);
}

TEST_F(AWGTransportTest, ARedialParksAFreshConfigUntilItHandshakesThenAdoptsIt) {
  const std::string good = mapFor("127.0.0.1:" + std::to_string(a->port()));
  makeTransport(good);
  ASSERT_TRUE(awg::awgKickHandshake(*t->netstack(), t->config()));
  auto first = run(awg::awgWaitHandshake(t->device(), clock, 3s), 4s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);

  // The fresh map points at b, which keeps quiet: no handshake within the settle time.
  const std::string fresh = mapFor("127.0.0.1:" + std::to_string(b->port()), "5");
  b->quiet = true;
  const auto epoch = config::reconnect::connectionEpoch().current();
  auto parked = run(t->rebuild(fresh, epoch), 20s);
  ASSERT_TRUE(parked);
  EXPECT_FALSE(*parked);
  EXPECT_TRUE(
      logged("[reconnect] awg device rebuilt but the peer has NOT completed a handshake "
             "within 11s"));
  EXPECT_EQ(t->pendingConfig(), fresh);
  EXPECT_EQ(t->knownGoodConfig(), good);

  // b answers now; the device built from the fresh map handshakes on its own retry.
  b->quiet = false;
  auto late = run(awg::awgWaitHandshake(t->device(), clock, 10s), 11s);
  ASSERT_TRUE(late && *late);
  auto adopted = run(t->rebuild("", epoch), 20s);
  ASSERT_TRUE(adopted);
  EXPECT_TRUE(*adopted);
  EXPECT_TRUE(
      logged("[reconnect] awg: the previously-parked fresh config DID handshake after all "
             "— adopting it as the last-known-good"));
  EXPECT_EQ(t->knownGoodConfig(), fresh);
  EXPECT_TRUE(t->pendingConfig().empty());

  // A broken fresh map is refused and the known-good one re-dialed.
  auto same = run(t->rebuild("{\"privateKey\": \"nope\"}", epoch), 20s);
  ASSERT_TRUE(same);
  EXPECT_TRUE(logged("[reconnect] fresh awg config rejected ("));
  EXPECT_TRUE(logged(") → re-dialing the SAME config"));
  // A re-dial for an epoch that is over is thrown away.
  auto stale = run(t->rebuild("", epoch + 1000), 5s);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_TRUE(logged("[reconnect] in-core re-dial ABORTED: connection changed during rebuild"));
  EXPECT_NE(t->redialSeedConfig().find("\"$type\":\"awg\""), std::string::npos);
}

TEST_F(AWGTransportTest, SettleTimeFollowsTheRekeyTimeout) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 11}, {"5", 11}, {"8", 17}, {"20", 30}, {"1", 11}};
  for (const auto& [rekey, want] : cases) {
    awg::awgConfig c;
    c.RekeyTimeout = rekey;
    EXPECT_EQ(awg::awgTransport::settleTime(c), std::chrono::seconds(want)) << rekey;
  }
}

TEST(AWGDeviceLogTest, KeepsTheHandshakeStoryAndGatesTheRest) {
  util::ManualClock clock;
  std::vector<std::string> out;
  auto note = std::make_shared<awg::awgUplinkNote>();
  auto f = std::make_shared<awg::awgLoggerNoted>("", clock, note,
                                                 [&](std::string_view l) { out.emplace_back(l); });
  auto lastIs = [&](const std::string& tail) {
    return !out.empty() && out.back().size() >= tail.size() &&
           out.back().compare(out.back().size() - tail.size(), tail.size(), tail) == 0;
  };
  f->verbose("peer(abcd) - Sending handshake initiation");
  f->verbose("peer(abcd) - Sending handshake initiation");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("] [awg] peer(abcd) - Sending handshake initiation"), std::string::npos);
  EXPECT_EQ(out[0][0], '[');
  f->verbose("Received handshake response from peer(abcd)");
  EXPECT_TRUE(lastIs("(handshake completed)"));
  f->verbose("Received handshake response from peer(abcd)");
  EXPECT_EQ(out.size(), 2u);
  for (int i = 2; i <= 4; ++i) {
    f->verbose("peer(abcd) - Handshake did not complete after 5 seconds, retrying (try " +
               std::to_string(i) + ")");
    clock.advance(5s);
  }
  EXPECT_EQ(out.size(), 3u);  // one retry line per 30 s
  clock.advance(30s);
  f->verbose("peer(abcd) - Handshake did not complete after 5 seconds, retrying (try 5)");
  EXPECT_TRUE(lastIs("(try 5) (+2 retries since the last line)"));
  f->verbose("Received handshake response from peer(abcd)");
  EXPECT_TRUE(lastIs("(handshake completed after 4 retries)"));
  f->verbose("peer(abcd) - Handshake did not complete after 5 seconds, retrying (try 2)");
  f->verbose("peer(abcd) - Handshake did not complete after 19 attempts, giving up");
  EXPECT_TRUE(lastIs("giving up (after 1 retry)"));
  const std::size_t before = out.size();
  f->verbose("keepalive sent");  // carries none of the filter's words
  f->verbose("Received invalid message from peer(abcd): 1");
  f->verbose("Received invalid message from peer(abcd): 2");  // same key within 10 s
  EXPECT_EQ(out.size(), before + 1);
  clock.advance(11s);
  f->verbose("Received invalid message from peer(abcd): 3");
  EXPECT_EQ(out.size(), before + 2);

  EXPECT_EQ(note->at.load(), 0);
  f->error("Failed to send data packets: write udp 10.0.0.1:51820: sendto: network is unreachable");
  EXPECT_NE(note->at.load(), 0);
  ASSERT_TRUE(note->why.load());
  EXPECT_EQ(*note->why.load(), "sendto: network is unreachable");

  std::vector<std::string> legOut;
  auto leg = std::make_shared<awg::awgLoggerNoted>(
      "nl-1", clock, nullptr, [&](std::string_view l) { legOut.emplace_back(l); });
  leg->verbose("UDP bind has been updated");
  leg->verbose("Interface state was Down, requested Up, now Up");
  leg->verbose("peer(abcd) - Sending handshake initiation");
  leg->verbose("Received handshake response from peer(abcd)");
  ASSERT_EQ(legOut.size(), 1u);
  EXPECT_NE(legOut[0].find("[awg] leg nl-1: Received handshake response"), std::string::npos);
}

TEST(AWGKeyRegistryTest, OneDevicePerKeyForLegsAndNamesWithoutTheKey) {
  auto& r = awg::awgKeyRegistry::process();
  const std::string key = toHex(keyFrom(33));
  EXPECT_EQ(awg::awgKeyId(key).find(key.substr(0, 16)), std::string::npos);
  EXPECT_EQ(awg::awgKeyId(key), awg::awgKeyId(toHex(keyFrom(33))));
  EXPECT_NE(awg::awgKeyId(key), awg::awgKeyId(toHex(keyFrom(34))));
  awg::awgBuild standalone;
  r.add(key, standalone);
  EXPECT_FALSE(r.ride(key).has_value());  // a standalone device is not ridden
  awg::awgBuild leg;
  r.add(key, leg, true);
  auto rider = r.ride(key);
  ASSERT_TRUE(rider.has_value());
  EXPECT_EQ(r.claims(key), 2u);
  rider->closer->Close();
  rider->closer->Close();  // once
  EXPECT_EQ(r.claims(key), 1u);
  leg.closer->Close();
  EXPECT_EQ(r.claims(key), 0u);
  standalone.closer->Close();  // replaced meanwhile: closes only its own device
  EXPECT_EQ(r.claims(key), 0u);
}

TEST(AWGFormTest, RefusesRequiredLegsAndMasksInvalidConfigs) {
  auto provider = config::NewSystemTransportProvider();
  struct Case {
    const char* what;
    std::string yaml;
    std::string want;
    std::string absent;
  };
  const Case cases[] = {
      {"required legs", "{\"$type\": \"awg\", \"requiredLegs\": [\"a\"]}",
       "required legs cannot be honoured by the awg form", ""},
      {"no private key", "{\"$type\": \"awg\", \"jc\": \"x77\"}", "invalid awg config: ", "x77"},
  };
  for (const auto& c : cases) {
    auto node = configyaml::ParseConfigYAML(c.yaml);
    ASSERT_TRUE(node) << c.what;
    auto r = provider->Parse(util::Context::background(), *node);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos)
        << c.what << ": " << r.error().text();
    if (!c.absent.empty()) {
      EXPECT_EQ(r.error().text().find(c.absent), std::string::npos) << r.error().text();
    }
  }
}

}  // namespace
