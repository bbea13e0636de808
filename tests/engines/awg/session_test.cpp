#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "awg_engine_test_support.h"
#include "engines/awg/session.h"

namespace engines::awg {
namespace {

using namespace engines::awg::testing;
using namespace std::chrono_literals;
using Kind = awgReceived::Kind;

constexpr std::int64_t kWall = 1765000000000000000;
const Bytes kClientAddr = {10, 0, 0, 1, 0xca, 0xfe};
const Bytes kServerAddr = {10, 0, 0, 2, 0xca, 0x6c};

awgObfuscation everyKnob() {
  awgObfuscation o;
  o.jc = 3;
  o.jmin = 20;
  o.jmax = 40;
  o.pad = {15, 18, 20, 23};
  o.headers = {{{5, 5}, {1000, 1999}, {70000, 70000}, {123456, 223456}}};
  const char* sigs[] = {"<b 0xc0ffee><c><t>", "<r 12>", "<rc 5><rd 5>", "<dz 3><b 0x01>", "<t>"};
  for (int i = 0; i < 5; ++i) o.signatures[i] = *awgParseSignature(sigs[i]);
  return o;
}

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// A client and a server session over an imaginary wire; every datagram is handed over by hand.
class Pair {
 public:
  explicit Pair(const awgObfuscation& o)
      : clientRng_(1),
        serverRng_(2),
        client_({keyFrom(1), awgIdentity::fromPrivate(keyFrom(33)).pub, keyFrom(129), o},
                clientRng_),
        server_({keyFrom(33), awgIdentity::fromPrivate(keyFrom(1)).pub, keyFrom(129), o},
                serverRng_) {}

  // Runs a handshake from the client; returns what the server made of each datagram.
  std::vector<awgReceived> handshake() {
    std::vector<awgReceived> seen;
    for (auto& d : client_.beginHandshake(now, wall)) seen.push_back(toServer(d));
    return seen;
  }
  awgReceived toServer(const Bytes& d) { return server_.receive(d, kClientAddr, now, wall); }
  awgReceived toClient(const Bytes& d) { return client_.receive(d, kServerAddr, now, wall); }

  // Handshake, response and the client's confirming keepalive.
  void connect() {
    auto seen = handshake();
    ASSERT_EQ(seen.back().kind, Kind::kHandshakeAnswered) << seen.back().why;
    auto done = toClient(seen.back().reply.at(0));
    ASSERT_EQ(done.kind, Kind::kHandshakeComplete) << done.why;
    ASSERT_EQ(toServer(done.reply.at(0)).kind, Kind::kKeepalive);
  }

  awgSeededRandom clientRng_, serverRng_;
  awgPeerSession client_, server_;
  util::TimePoint now{};
  std::int64_t wall = kWall;
};

class AWGSessionTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { awgCryptoInit(); }
  awgObfuscation knobs() const { return GetParam() ? everyKnob() : awgObfuscation{}; }
};

TEST_P(AWGSessionTest, HandshakeThenDataBothWays) {
  Pair p(knobs());
  auto seen = p.handshake();
  // Signature packets and junk first, all dropped by the server as noise; then the initiation.
  ASSERT_EQ(seen.size(), GetParam() ? 9u : 1u);
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].kind, Kind::kDropped);
  ASSERT_EQ(seen.back().kind, Kind::kHandshakeAnswered) << seen.back().why;
  // Until the client confirms, the server holds the new keys aside and cannot send.
  EXPECT_FALSE(p.server_.seal(bytesOf("early"), p.now));
  auto done = p.toClient(seen.back().reply.at(0));
  ASSERT_EQ(done.kind, Kind::kHandshakeComplete) << done.why;
  ASSERT_EQ(p.toServer(done.reply.at(0)).kind, Kind::kKeepalive);

  for (const std::string& text :
       {std::string("a"), std::string("exactly sixteen!"), std::string(1400, 'x')}) {
    auto up = p.client_.seal(bytesOf(text), p.now);
    ASSERT_TRUE(up) << up.error().text();
    auto atServer = p.toServer(*up);
    ASSERT_EQ(atServer.kind, Kind::kData) << atServer.why;
    ASSERT_EQ(atServer.packet.size() % 16, 0u);
    EXPECT_EQ(std::string(atServer.packet.begin(), atServer.packet.begin() + text.size()), text);
    auto down = p.server_.seal(bytesOf(text + "!"), p.now);
    ASSERT_TRUE(down) << down.error().text();
    auto atClient = p.toClient(*down);
    ASSERT_EQ(atClient.kind, Kind::kData) << atClient.why;
    EXPECT_EQ(std::string(atClient.packet.begin(), atClient.packet.begin() + text.size() + 1),
              text + "!");
  }
  EXPECT_EQ(p.client_.times().handshakeCompleted, p.now);
  EXPECT_EQ(p.server_.times().attempts, 0);
}

TEST_P(AWGSessionTest, ReplayedDataIsRefused) {
  Pair p(knobs());
  p.connect();
  auto d = p.client_.seal(bytesOf("once"), p.now);
  ASSERT_TRUE(d);
  EXPECT_EQ(p.toServer(*d).kind, Kind::kData);
  auto again = p.toServer(*d);
  EXPECT_EQ(again.kind, Kind::kDropped);
  EXPECT_EQ(again.why, "awg: replayed or stale data message");
  // A forged message with a fresh counter does not move the window either.
  auto next = p.client_.seal(bytesOf("twice"), p.now);
  Bytes forged = *next;
  forged.back() ^= 1;
  EXPECT_EQ(p.toServer(forged).why, "awg: data message does not authenticate");
  EXPECT_EQ(p.toServer(*next).kind, Kind::kData);
}

TEST_P(AWGSessionTest, WrongMac1IsRefusedBeforeAnyCryptography) {
  Pair p(knobs());
  auto pre = p.client_.beginHandshake(p.now, p.wall);
  Bytes init = pre.back();
  init[init.size() - 20] ^= 0x80;  // inside mac1
  auto r = p.toServer(init);
  EXPECT_EQ(r.kind, Kind::kDropped);
  EXPECT_EQ(r.why, "initiation with a wrong mac1");
  // The untouched initiation still works, and so does its response only once.
  auto ok = p.toServer(pre.back());
  ASSERT_EQ(ok.kind, Kind::kHandshakeAnswered) << ok.why;
  Bytes resp = ok.reply.at(0);
  Bytes badResp = resp;
  badResp[badResp.size() - 17] ^= 1;
  EXPECT_EQ(p.toClient(badResp).why, "response with a wrong mac1");
  EXPECT_EQ(p.toClient(resp).kind, Kind::kHandshakeComplete);
  EXPECT_EQ(p.toClient(resp).why, "awg: response without an initiation in flight");
}

TEST_P(AWGSessionTest, ServerUnderLoadAsksForACookieFirst) {
  Pair p(knobs());
  p.server_.setUnderLoad(true);
  auto first = p.handshake();
  ASSERT_EQ(first.back().kind, Kind::kCookieSent) << first.back().why;
  auto taken = p.toClient(first.back().reply.at(0));
  ASSERT_EQ(taken.kind, Kind::kCookieTaken) << taken.why;
  p.now += 1s;
  p.wall += 1000000000;
  auto second = p.handshake();
  ASSERT_EQ(second.back().kind, Kind::kHandshakeAnswered) << second.back().why;
  // From another address the cookie is worth nothing.
  p.now += 1s;
  p.wall += 1000000000;
  auto pre = p.client_.beginHandshake(p.now, p.wall);
  auto elsewhere = p.server_.receive(pre.back(), kServerAddr, p.now, p.wall);
  EXPECT_EQ(elsewhere.kind, Kind::kCookieSent);
}

TEST_P(AWGSessionTest, KeysRotateWithoutLosingPacketsInFlight) {
  Pair p(knobs());
  p.connect();
  const auto oldKeys = p.server_.keypairs().current();
  ASSERT_TRUE(oldKeys);
  auto late = p.client_.seal(bytesOf("sent before the rekey"), p.now);
  ASSERT_TRUE(late);

  p.now += 10s;
  p.wall += 10'000'000'000;
  auto seen = p.handshake();
  ASSERT_EQ(seen.back().kind, Kind::kHandshakeAnswered) << seen.back().why;
  EXPECT_EQ(p.server_.keypairs().current(), oldKeys);
  ASSERT_TRUE(p.server_.keypairs().next());
  auto done = p.toClient(seen.back().reply.at(0));
  ASSERT_EQ(done.kind, Kind::kHandshakeComplete) << done.why;

  // The old keys still open what was in flight, both ways, until the new ones are confirmed.
  EXPECT_EQ(p.toServer(*late).kind, Kind::kData);
  auto downOld = p.server_.seal(bytesOf("still old keys"), p.now);
  ASSERT_TRUE(downOld);
  EXPECT_EQ(p.toClient(*downOld).kind, Kind::kData);

  ASSERT_EQ(p.toServer(done.reply.at(0)).kind, Kind::kKeepalive);
  EXPECT_EQ(p.server_.keypairs().previous(), oldKeys);
  EXPECT_FALSE(p.server_.keypairs().next());
  auto downNew = p.server_.seal(bytesOf("new keys"), p.now);
  ASSERT_TRUE(downNew);
  EXPECT_EQ(p.toClient(*downNew).kind, Kind::kData);
  EXPECT_NE(p.server_.keypairs().current(), oldKeys);
}

TEST_P(AWGSessionTest, KeysAgeIntoRekeyThenRefusal) {
  Pair p(knobs());
  p.connect();
  EXPECT_FALSE(p.client_.needsRekey(p.now));
  p.now += 120s;
  EXPECT_TRUE(p.client_.needsRekey(p.now));
  EXPECT_FALSE(p.server_.needsRekey(p.now));  // the initiator renews; the responder waits
  auto stillOk = p.client_.seal(bytesOf("x"), p.now);
  ASSERT_TRUE(stillOk);
  EXPECT_EQ(p.toServer(*stillOk).kind, Kind::kData);
  p.now += 60s;
  auto spent = p.client_.seal(bytesOf("x"), p.now);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().text(), "awg: no session keys (a handshake is needed)");
  EXPECT_EQ(p.toServer(*stillOk).why, "awg: the session keys expired");
}

TEST(AWGReplayWindowTest, SlidingWindowOf2048Bits) {
  constexpr std::uint64_t kT = awgReplayWindow::kTracked;
  struct Step {
    std::uint64_t counter;
    bool accepted;
  } steps[] = {
      {0, true},
      {0, false},
      {2, true},
      {1, true},
      {1, false},
      {5000, true},
      {5000 - kT, false},
      {5000 - kT + 1, true},
      {5000 - kT + 1, false},
      {4999, true},
      {3, false},
      {1'000'000, true},
      {999'999, true},
      {5001, false},
      {kRejectAfterMessages, false},
      {1'000'000 + 64, true},
      {1'000'000 + 1, true},
      {1'000'000, false},
  };
  awgReplayWindow w;
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.counter), s.accepted) << s.counter;
}

INSTANTIATE_TEST_SUITE_P(Knobs, AWGSessionTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& knob) {
                           return knob.param ? "EveryKnob" : "Plain";
                         });

}  // namespace
}  // namespace engines::awg
