// The tunnel's DNS hold as the deferred UDP verdict drives it: DNS stays on the fallback while a
// verdict is coming, and the hold ends when the verdict arrives or after 30 s.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/connectivity/deferred_verdict.h"
#include "core/stack/packets.h"
#include "core/tun2socks/fakes.h"
#include "core/tun2socks/tunnel.h"
#include "util/clock.h"

namespace {

using namespace stacktest;
using namespace tuntest;
using namespace std::chrono_literals;

const Ip4 kApp{10, 111, 222, 9};
const Ip4 kResolver{198, 51, 100, 53};

Bytes dnsQuery(std::uint16_t id) {
  Bytes q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  q[0] = static_cast<std::uint8_t>(id >> 8);
  q[1] = static_cast<std::uint8_t>(id);
  return q;
}

class TunnelVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener = std::make_shared<FakeListener>(io.get_executor());
    client = std::make_shared<vorlane::Client>(
        config::StreamDialer{{}, std::make_shared<FakeDialer>(io.get_executor())},
        config::PacketListener{{}, listener});
    writer = std::make_shared<RecordingWriter>();
    env.executor = io.get_executor();
    env.clock = &clock;
    env.sleep = [this](util::Duration d) { clock.advance(d); };
  }
  void TearDown() override {
    if (tunnel) tunnel->Disconnect();
    drain();
    connectivity::deferredUDPReset();
  }
  void connect() {
    auto r = tun2socks::ConnectVorlaneTunnelWith(writer, client, true, env);
    ASSERT_FALSE(r.Error) << r.Error->Error();
    tunnel = std::dynamic_pointer_cast<tun2socks::vorlanetunnel>(r.Tunnel);
  }
  void drain() {
    for (int i = 0; i < 200; ++i) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // True when the query was answered at once by the fallback (a truncated reply), false when it
  // went out on a proxied packet connection.
  bool queryHitsFallback(std::uint16_t sport) {
    const auto before = listener->conns.size();
    std::size_t written;
    {
      std::lock_guard lock(writer->mu);
      written = writer->packets.size();
    }
    auto r = tunnel->Write(udp(kApp, sport, kResolver, 53, dnsQuery(sport)));
    EXPECT_TRUE(r);
    drain();
    std::lock_guard lock(writer->mu);
    for (std::size_t i = written; i < writer->packets.size(); ++i) {
      auto p = parse(writer->packets[i]);
      if (p && p->proto == 17 && p->dport == sport && (p->payload[2] & 0x02)) return true;
    }
    EXPECT_GT(listener->conns.size(), before) << "neither the fallback nor the proxy got it";
    return false;
  }

  boost::asio::io_context io;
  util::ManualClock clock;
  tun2socks::TunnelEnv env;
  std::shared_ptr<FakeListener> listener;
  std::shared_ptr<vorlane::Client> client;
  std::shared_ptr<RecordingWriter> writer;
  std::shared_ptr<tun2socks::vorlanetunnel> tunnel;
};

TEST_F(TunnelVerdictTest, HoldEndsWhenTheVerdictArrives) {
  struct Case {
    const char* name;
    bool supported;
  };
  for (const Case c : {Case{"supported", true}, Case{"unsupported", false}}) {
    SCOPED_TRACE(c.name);
    auto& dv = connectivity::DeferredUDPVerdict::global();
    const auto g = connectivity::deferredUDPReset();
    dv.arm(g, client);  // the check ran on the tunnel's own client
    connect();
    EXPECT_TRUE(queryHitsFallback(9000)) << "held while the verdict is coming";
    clock.advance(5s);
    drain();
    dv.settle(g, c.supported ? nullptr
                             : platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported,
                                                            "no UDP relay"));
    EXPECT_EQ(tunnel->udpToggle()->UseFallback.load(), !c.supported);
    EXPECT_EQ(queryHitsFallback(9001), !c.supported);
    tunnel->Disconnect();
    tunnel.reset();
    drain();
  }
}

TEST_F(TunnelVerdictTest, HoldEndsAfterThirtySecondsWithoutAVerdict) {
  const auto g = connectivity::deferredUDPReset();
  connectivity::DeferredUDPVerdict::global().arm(g, client);
  connect();
  EXPECT_TRUE(queryHitsFallback(9100));
  for (int i = 0; i < 29; ++i) {
    clock.advance(1s);
    drain();
  }
  EXPECT_TRUE(queryHitsFallback(9101)) << "still held at 29 s";
  clock.advance(1500ms);
  drain();
  EXPECT_FALSE(queryHitsFallback(9102)) << "the hold is over at 30 s";
}

TEST_F(TunnelVerdictTest, NothingArmedMeansNoHold) {
  connectivity::deferredUDPReset();
  connect();
  EXPECT_FALSE(queryHitsFallback(9200));
}

}  // namespace
