// The tunnel device end to end inside the process: crafted application packets in through Write,
// the stack's answers out through a recording TUN writer, the client side scripted.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/connectivity/udp_probe.h"
#include "core/stack/errors.h"
#include "core/stack/packets.h"
#include "core/tun2socks/fakes.h"
#include "core/tun2socks/tunnel.h"
#include "util/clock.h"

namespace tuntest {
namespace {

using namespace stacktest;
using namespace std::chrono_literals;

// Drives a complete tunnel on one thread: a test writes IP packets as the application would, runs
// the executor until it is idle, and reads the answers from the recording writer. On the far side,
// fake streams and packet connections show what the tunnel forwarded and supply the replies. Time
// is a manual clock, so timeouts of minutes pass at once. A test first calls connect, then opens
// flows or feeds datagrams; the small TCP client in the fixture keeps its own sequence numbers and
// has no retransmission.
const Ip4 kApp{10, 111, 222, 1};
const Ip4 kServer{203, 0, 113, 5};
const Ip4 kResolver{198, 51, 100, 53};

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialer = std::make_shared<FakeDialer>(io.get_executor());
    listener = std::make_shared<FakeListener>(io.get_executor());
    client = std::make_shared<vorlane::Client>(config::StreamDialer{{}, dialer},
                                               config::PacketListener{{}, listener});
    writer = std::make_shared<RecordingWriter>();
    env.executor = io.get_executor();
    env.clock = &clock;
    // Waiting moves the manual clock on instead of blocking, and the count shows how often the
    // code under test chose to wait.
    env.sleep = [this](util::Duration d) {
      ++sleeps;
      clock.advance(d);
    };
  }
  void TearDown() override {
    // Harmless after a test has disconnected by itself, since a second Disconnect does nothing.
    // The drain then lets the relays finish while the fakes still exist.
    if (tunnel) tunnel->Disconnect();
    drain();
  }

  // Failed assertions leave this helper but not the calling test, which would go on with a null
  // tunnel. The cast reaches members that the returned interface type may not offer, such as the
  // UDP toggle.
  void connect(bool udp) {
    auto r = tun2socks::ConnectVorlaneTunnelWith(writer, client, udp, env);
    ASSERT_FALSE(r.Error) << r.Error->Error();
    tunnel = std::dynamic_pointer_cast<tun2socks::vorlanetunnel>(r.Tunnel);
    ASSERT_TRUE(tunnel);
  }
  void drain() {
    for (int i = 0; i < 200; ++i) {
      // poll marks the context as stopped once it runs out of work, and without a restart the next
      // poll would return immediately and run nothing.
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // Moves in small steps and drains after each, so that a timer armed by an earlier one can still
  // fire within the same call. The last step is cut to fit: 1100 ms in steps of 250 makes four
  // full steps and one of 100. The step must be positive.
  void advance(util::Duration d, util::Duration step = 250ms) {
    for (util::Duration done{0}; done < d; done += step) {
      clock.advance(std::min(step, d - done));
      drain();
    }
  }
  // Drains before returning, so callers can look at the results of the packet straight away.
  void feed(const Bytes& p) {
    auto r = tunnel->Write(p);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, p.size());
    drain();
  }
  // Packets written to the TUN since the last call, parsed (IPv4 only).
  std::vector<Parsed> take() {
    std::vector<Parsed> out;
    std::lock_guard lock(writer->mu);
    // The position is kept between calls, so a packet is returned once. Whoever calls take() also
    // uses up packets that belong to other flows.
    for (; seen_ < writer->packets.size(); ++seen_) {
      if (auto p = parse(writer->packets[seen_])) out.push_back(*p);
    }
    return out;
  }

  struct Flow {
    std::uint16_t sport;
    Ip4 dst;
    std::uint16_t dport;
    // seq is the next byte the application will send and ack the next one it expects. An ack of 0
    // also means that no SYN-ACK has arrived, which is how tests see that a flow did not open.
    std::uint32_t seq = 5000, ack = 0;
    Bytes got;
    bool fin = false, rst = false;
  };
  TcpSeg seg(const Flow& f, std::uint8_t flags, Bytes payload = {}) {
    return {kApp, f.dst, f.sport, f.dport, f.seq, f.ack, flags, 65535, std::move(payload)};
  }
  // Performs the handshake from a fresh source port, so flows within a test do not collide. The
  // SYN uses up one number, taking seq from 5000 to 5001. If no SYN-ACK comes, the final ACK is
  // left out and ack stays 0. A reset that follows the final ACK is found later, by absorb.
  Flow open(Ip4 dst, std::uint16_t dport) {
    Flow f{nextPort_++, dst, dport};
    auto syn = seg(f, kSyn);
    syn.mss = true;
    feed(tcp(syn));
    f.seq += 1;
    for (const auto& p : take()) {
      if (p.proto == 6 && p.dport == f.sport && p.flags == (kSyn | kAck)) f.ack = p.seq + 1;
      if (p.proto == 6 && p.dport == f.sport && (p.flags & kRst)) f.rst = true;
    }
    if (f.ack != 0) feed(tcp(seg(f, kAck)));
    return f;
  }
  void send(Flow& f, const Bytes& data) {
    feed(tcp(seg(f, kAck | kPsh, data)));
    // Advanced after sending, because the segment must carry the number of its first byte: 18
    // bytes sent at 5001 leave seq at 5019.
    f.seq += static_cast<std::uint32_t>(data.size());
  }
  // Takes in what the stack sent on the flow and acknowledges it.
  void absorb(Flow& f) {
    // Acknowledging can let the stack send more, so this repeats until a round brings nothing new,
    // with 50 rounds as the limit.
    for (int round = 0; round < 50; ++round) {
      bool moved = false;
      for (const auto& p : take()) {
        if (p.proto != 6 || p.dport != f.sport) continue;
        if (p.flags & kRst) f.rst = true;
        // Accepts just the segment that continues the stream, so a repeated one is not added to
        // got twice.
        if (p.seq == f.ack && (!p.payload.empty() || (p.flags & kFin))) {
          f.got.insert(f.got.end(), p.payload.begin(), p.payload.end());
          f.ack += static_cast<std::uint32_t>(p.payload.size());
          if (p.flags & kFin) {
            f.fin = true;
            // A FIN takes one sequence number after its data: with ack at 101, 24 bytes and a FIN
            // move it to 126.
            f.ack += 1;
          }
          moved = true;
        }
      }
      if (!moved) return;
      feed(tcp(seg(f, kAck)));
    }
  }

  // Declared first and so destroyed last: the fakes and the tunnel below hold its executor, and
  // env holds a pointer to the clock.
  boost::asio::io_context io;
  util::ManualClock clock;
  tun2socks::TunnelEnv env;
  int sleeps = 0;
  std::shared_ptr<FakeDialer> dialer;
  std::shared_ptr<FakeListener> listener;
  std::shared_ptr<vorlane::Client> client;
  std::shared_ptr<RecordingWriter> writer;
  std::shared_ptr<tun2socks::vorlanetunnel> tunnel;

 private:
  // Belongs to the writer, not to a tunnel, so it stays correct when a test connects a second
  // time.
  std::size_t seen_ = 0;
  std::uint16_t nextPort_ = 41000;
};

TEST_F(TunnelTest, ConstructionRefusesMissingPieces) {
  auto noWriter = tun2socks::ConnectVorlaneTunnelWith(nullptr, client, true, env);
  ASSERT_TRUE(noWriter.Error);
  EXPECT_EQ(noWriter.Error->Code, "ERR_INTERNAL_ERROR");
  EXPECT_EQ(noWriter.Error->Message, "must provide a TunWriter");
  EXPECT_FALSE(noWriter.Tunnel);
  auto noClient = tun2socks::ConnectVorlaneTunnelWith(writer, nullptr, true, env);
  ASSERT_TRUE(noClient.Error);
  EXPECT_EQ(noClient.Error->Message, "must provide a client instance");
}

TEST_F(TunnelTest, DisconnectClosesOnceAndRefusesLaterPackets) {
  connect(false);
  EXPECT_TRUE(tunnel->IsConnected());
  EXPECT_NE(open(kServer, 80).ack, 0u);
  tunnel->Disconnect();
  EXPECT_FALSE(tunnel->IsConnected());
  EXPECT_EQ(writer->closes, 1);
  tunnel->Disconnect();
  EXPECT_EQ(writer->closes, 1);
  // After a disconnect the packet is refused with an error, not silently swallowed, so the caller
  // can tell.
  auto r = tunnel->Write(udp(kApp, 5000, kResolver, 53, Bytes(20, 0)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to write, network stack closed");
  // A new tunnel can be built after the old stack closed, and serves the same ports again.
  tunnel.reset();
  connect(false);
  Flow again = open(kServer, 80);
  EXPECT_NE(again.ack, 0u);
  EXPECT_FALSE(again.rst);
  // One dial from each tunnel, so the second flow really went through the new one.
  EXPECT_EQ(dialer->dialed.size(), 2u);
}

// Relays belong to the client's session: a disconnect closes every proxied stream and packet
// connection at once, idle ones included, instead of leaving them until the server ends them.
TEST_F(TunnelTest, DisconnectEndsEveryRelayAndItsProxiedConnections) {
  connect(true);
  for (std::uint16_t port = 8000; port < 8005; ++port) ASSERT_NE(open(kServer, port).ack, 0u);
  // UDP must be enabled for this datagram to open a packet connection, which gives the disconnect
  // both kinds of relay to end.
  feed(udp(kApp, 5353, kServer, 4000, text("ping")));
  ASSERT_EQ(dialer->streams.size(), 5u);
  ASSERT_EQ(listener->conns.size(), 1u);
  for (const auto& s : dialer->streams) ASSERT_FALSE(s->closed);
  tunnel->Disconnect();
  // The relays end on the executor, so the closes are checked after it has run.
  drain();
  for (const auto& s : dialer->streams) EXPECT_TRUE(s->closed);
  EXPECT_TRUE(listener->conns[0]->closed);
}

TEST_F(TunnelTest, RelaysTcpBothWaysAndEndsAsTheProxyEnds) {
  struct Case {
    const char* name;
    bool resetsFlow;
  };
  for (const Case c :
       {Case{"end of stream gives a FIN", false}, Case{"flow reset gives a RST", true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one tunnel. The second therefore also shows that an ended flow does not
    // disturb the next, and back() picks the stream of the current case.
    if (!tunnel) connect(false);
    Flow f = open(kServer, 80);
    ASSERT_NE(f.ack, 0u);
    ASSERT_FALSE(dialer->streams.empty());
    EXPECT_EQ(dialer->dialed.back(), "203.0.113.5:80");
    auto stream = dialer->streams.back();
    send(f, text("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(stream->written, text("GET / HTTP/1.1\r\n\r\n"));
    stream->push(text("HTTP/1.1 200 OK\r\n\r\nhello"));
    drain();
    absorb(f);
    EXPECT_EQ(f.got, text("HTTP/1.1 200 OK\r\n\r\nhello"));
    if (c.resetsFlow) {
      // The flag on the error is what asks for a reset. Both endings are checked in both cases, so
      // a FIN followed by a RST would fail.
      stream->fail(util::Error("proxy flow reset", util::ErrorFlag::kResetsFlow));
    } else {
      stream->finish();
    }
    drain();
    absorb(f);
    EXPECT_EQ(f.rst, c.resetsFlow);
    EXPECT_EQ(f.fin, !c.resetsFlow);
  }
}

TEST_F(TunnelTest, FailedDialResetsTheApplication) {
  connect(false);
  dialer->refuse = true;
  Flow f = open(kServer, 443);
  // The handshake may complete before the dial fails, in which case the reset comes after open has
  // looked. absorb notes a RST whatever its sequence number.
  absorb(f);
  EXPECT_TRUE(f.rst);
}

TEST_F(TunnelTest, AppResetClosesTheProxiedStreamAfter300sWhileUploadIsStuck) {
  connect(false);
  // Has to be set before the flow is opened, because the dialer copies it into the stream when
  // dialing.
  dialer->holdWrites = true;
  Flow f = open(kServer, 80);
  auto stream = dialer->streams.back();
  send(f, text("upload that the proxy does not take"));
  feed(tcp(seg(f, kRst | kAck)));
  // Checks both sides of the limit: still open after 299 seconds, closed after 301. The upload
  // stays blocked throughout, so it is the timeout that closes the stream.
  advance(299s, 1s);
  EXPECT_FALSE(stream->closed);
  advance(2s, 1s);
  EXPECT_TRUE(stream->closed);
}

TEST_F(TunnelTest, AppResetClosesTheProxiedStreamAsSoonAsUploadEnds) {
  connect(false);
  Flow f = open(kServer, 80);
  auto stream = dialer->streams.back();
  feed(tcp(seg(f, kRst | kAck)));
  drain();
  // The clock has not moved, so with no upload pending the close does not wait for the 300-second
  // limit.
  EXPECT_TRUE(stream->closed);
  EXPECT_TRUE(stream->flushed) << "a stream that queues its upload delivers it before closing";
}

TEST_F(TunnelTest, Ipv6IsAnsweredBeforeTheStackAndCounted) {
  connect(false);
  const auto before = tun2socks::ipv6Refusals();
  Bytes syn(60, 0);
  syn[0] = 0x60;
  syn[5] = 20;
  syn[6] = 6;
  syn[8] = 0xfd;
  syn[23] = 1;
  syn[24] = 0x26;
  syn[39] = 2;
  // The TCP header starts at offset 40, which puts the sequence number at 44. The reply
  // acknowledges the SYN with 77 + 1 = 78 at offset 48.
  put32(syn, 44, 77);
  syn[52] = 0x50;
  syn[53] = kSyn;
  feed(syn);
  {
    // The lock must be released before the next feed, because the tunnel may write a reply on this
    // same thread and the mutex is not recursive.
    std::lock_guard lock(writer->mu);
    ASSERT_EQ(writer->packets.size(), 1u);
    EXPECT_EQ(writer->packets[0].size(), 60u);
    EXPECT_EQ(get32(writer->packets[0], 48), 78u);
  }
  EXPECT_EQ(tun2socks::ipv6Refusals(), before + 1);
  EXPECT_TRUE(dialer->dialed.empty());
  // A packet answered here causes no dial and does not count as upload traffic.
  EXPECT_EQ(tun2socks::trafficUp(), 0u);
  syn[24] = 0xff;  // multicast: dropped, not counted
  feed(syn);
  EXPECT_EQ(tun2socks::ipv6Refusals(), before + 1);
}

Bytes dnsQuery(std::uint16_t id) {
  // A 12-byte header with the recursion bit and one question, then the name "com" in 5 bytes and
  // type and class in 4: 21 bytes in total.
  Bytes q = {0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
  put16(q, 0, id);
  return q;
}

TEST_F(TunnelTest, WithoutUdpDnsGetsATruncatedAnswerAndOtherUdpIsRefused) {
  connect(false);
  feed(udp(kApp, 6000, kResolver, 53, dnsQuery(0x1234)));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].src, kResolver);
  EXPECT_EQ(out[0].sport, 53);
  EXPECT_EQ(out[0].dport, 6000);
  // As long as the query, so no record was added. The truncated bit is what makes a resolver ask
  // again over TCP, which the tunnel can carry.
  ASSERT_EQ(out[0].payload.size(), 21u);
  EXPECT_EQ(get16(out[0].payload, 0), 0x1234);
  EXPECT_EQ(out[0].payload[2], 0x83);  // response + truncated + recursion desired
  EXPECT_EQ(out[0].payload[3] & 0x0f, 0);
  // Offset 6 is the answer count, which was 0 in the query, so the reply is not a plain echo with
  // changed flags.
  EXPECT_EQ(get16(out[0].payload, 6), 1);
  EXPECT_TRUE(out[0].checksumsOk);

  feed(udp(kApp, 6001, kResolver, 53, Bytes(5, 0)));  // too short to be a query
  feed(udp(kApp, 6002, kServer, 443, text("quic")));
  EXPECT_TRUE(take().empty());
  // With UDP off, no packet connection is opened, not even for traffic that is dropped.
  EXPECT_TRUE(listener->conns.empty());
}

TEST_F(TunnelTest, WithUdpDatagramsGoThroughTheProxyBothWays) {
  connect(true);
  feed(udp(kApp, 7000, kServer, 4433, text("ping")));
  ASSERT_EQ(listener->conns.size(), 1u);
  auto pc = listener->conns[0];
  ASSERT_EQ(pc->sent.size(), 1u);
  EXPECT_EQ(pc->sent[0].first, text("ping"));
  EXPECT_EQ(pc->sent[0].second.address().to_string(), "203.0.113.5");
  EXPECT_EQ(pc->sent[0].second.port(), 4433);
  pc->push(text("pong"), {boost::asio::ip::make_address_v4("203.0.113.5"), 4433});
  drain();
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  // The reply must carry the address and port the proxy reported as its sender, or the application
  // would not match it to its socket.
  EXPECT_EQ(out[0].src, kServer);
  EXPECT_EQ(out[0].sport, 4433);
  EXPECT_EQ(out[0].payload, text("pong"));
  // A second datagram of the same flow reuses its packet connection.
  feed(udp(kApp, 7000, kServer, 4433, text("ping2")));
  EXPECT_EQ(listener->conns.size(), 1u);
  EXPECT_EQ(pc->sent.size(), 2u);
}

TEST_F(TunnelTest, DnsHoldSendsQueriesToTheFallbackUntilItEnds) {
  connect(true);
  auto toggle = tunnel->udpToggle();
  toggle->holdDNS(30s);
  feed(udp(kApp, 8000, kResolver, 53, dnsQuery(1)));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload[2] & 0x02, 0x02);  // truncated: answered locally
  EXPECT_TRUE(listener->conns.empty());
  advance(30s, 1s);
  // Uses a new source port because the choice of path is made when a flow starts; the flow from
  // port 8000 could stay with the local answer.
  feed(udp(kApp, 8001, kResolver, 53, dnsQuery(2)));
  ASSERT_EQ(listener->conns.size(), 1u);
  EXPECT_EQ(listener->conns[0]->sent.size(), 1u);
}

TEST_F(TunnelTest, FallbackTakesOnlyNewFlowsAndAnswersOnlyDns) {
  connect(true);
  const Bytes quic(1200, 0xc3);  // a QUIC Initial's size
  feed(udp(kApp, 7100, kServer, 443, quic));
  ASSERT_EQ(listener->conns.size(), 1u);
  auto pc = listener->conns[0];

  // A non-empty verdict is the reason why the route cannot carry UDP, and it turns the fallback
  // on.
  tunnel->routeUDPVerdict("no UDP on this path");
  ASSERT_TRUE(tunnel->udpToggle()->UseFallback.load());
  // The open flow keeps its proxied connection; nothing comes back forged as its remote's reply.
  feed(udp(kApp, 7100, kServer, 443, quic));
  // The second datagram went out on the connection opened before the switch, so moving to the
  // fallback does not cut flows in progress.
  EXPECT_EQ(pc->sent.size(), 2u);
  EXPECT_TRUE(take().empty());
  // A new non-DNS flow is dropped, a new DNS flow is answered locally.
  feed(udp(kApp, 7101, kServer, 443, quic));
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(listener->conns.size(), 1u);
  feed(udp(kApp, 7102, kResolver, 53, dnsQuery(7)));
  auto out = take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dport, 7102);
  EXPECT_EQ(out[0].payload[2] & 0x82, 0x82);
}

struct RecordingReprobe : tun2socks::UDPReprobeListener {
  std::vector<bool> verdicts;
  void OnUDPReprobed(bool ok) override { verdicts.push_back(ok); }
};

TEST_F(TunnelTest, RouteVerdictsMoveUdpAndReprobeWhenTheRouteMayCarryItAgain) {
  connect(true);
  auto toggle = tunnel->udpToggle();
  auto reprobe = std::make_shared<RecordingReprobe>();
  tun2socks::SetUDPReprobeListener(tunnel, reprobe);
  const net::UdpEndpoint resolver{boost::asio::ip::make_address_v4("198.51.100.53"), 53};
  connectivity::setProbeResolver(resolver);
  // Set before the probe opens its connection, since the listener copies the callback at that
  // moment. Sending the probe's own bytes back as the resolver is enough for it to succeed.
  listener->onSend = [resolver](FakePacketConn& c, const Bytes& q, net::UdpEndpoint to) {
    if (to == resolver) c.push(q, resolver);
  };

  tunnel->routeUDPVerdict("no UDP on this path");
  EXPECT_TRUE(toggle->UseFallback.load());
  EXPECT_TRUE(toggle->routeForcedOff.load());
  // A repeated negative verdict must not undo the mark that the route forced the fallback, because
  // the empty verdict below acts on that mark.
  tunnel->routeUDPVerdict("still none");
  EXPECT_TRUE(toggle->routeForcedOff.load());
  // An empty verdict does not switch UDP back by itself: it starts a probe, which runs during the
  // drain, and the fallback ends once that succeeds.
  tunnel->routeUDPVerdict("");
  drain();
  EXPECT_FALSE(toggle->routeForcedOff.load());
  EXPECT_FALSE(toggle->UseFallback.load());
  EXPECT_EQ(reprobe->verdicts, std::vector<bool>{true});
  // Without a forced fallback an empty verdict changes nothing.
  tunnel->routeUDPVerdict("");
  drain();
  EXPECT_EQ(reprobe->verdicts.size(), 1u);
  // The resolver is set outside the fixture and would otherwise carry over into later tests.
  connectivity::setProbeResolver({boost::asio::ip::make_address_v4("1.1.1.1"), 53});
}

TEST_F(TunnelTest, ConstructionWaitsForAClosingStackThenGivesUp) {
  tun2socks::setStackClosingForTest(true);
  auto r = tun2socks::ConnectVorlaneTunnelWith(writer, client, false, env);
  // Cleared before the assertions, so that a failure here cannot leave later tests waiting for a
  // stack that never closes.
  tun2socks::setStackClosingForTest(false);
  // The closing mark is never lifted during the call, so this is the full number of waits before
  // construction gives up.
  EXPECT_EQ(sleeps, 150);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "ERR_TRAFFIC_HANDLER_SETUP_FAILURE");
  ASSERT_TRUE(r.Error->Cause);
  EXPECT_EQ(r.Error->Cause->Message, "previous tunnel is still shutting down; please try again");
}

TEST_F(TunnelTest, DisconnectReleasesTheTunEvenWhenTheStackIsSlowToClose) {
  // Must be set before connect, which hands env to the tunnel.
  env.closeWait = 0ms;  // the stack's close cannot finish in time
  connect(false);
  tunnel->Disconnect();
  {
    std::lock_guard lock(writer->mu);
    EXPECT_EQ(writer->closes, 1);
  }
  // Waits outside the lock, because a late close of the writer would need the same mutex. The
  // second count shows that the end of the slow close does not release the TUN again.
  ASSERT_TRUE(tun2socks::waitStackClosedForTest(10s));
  std::lock_guard lock(writer->mu);
  EXPECT_EQ(writer->closes, 1);  // released once
}

TEST_F(TunnelTest, DiscardKeepsTheWriterOfAPublishedCurrentChain) {
  connect(false);
  // With true the tunnel shuts down but leaves the writer open, and the later Disconnect must not
  // close it either.
  tun2socks::DiscardLeakedTunnel(tunnel, true);
  EXPECT_FALSE(tunnel->IsConnected());
  EXPECT_EQ(writer->closes, 0);
  tunnel->Disconnect();  // nothing more: already released
  EXPECT_EQ(writer->closes, 0);
  // The stack is closed directly before the next connect, since a new stack is refused while
  // another is open.
  tunnel->stackForTest()->Close();
  tunnel.reset();

  connect(false);
  tun2socks::DiscardLeakedTunnel(tunnel, false);
  // The count was still 0 after the first half, so this single close comes from discarding with
  // false.
  EXPECT_EQ(writer->closes, 1);
  tunnel->stackForTest()->Close();
  tunnel.reset();
}

}  // namespace
}  // namespace tuntest
