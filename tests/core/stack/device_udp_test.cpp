// UDP sockets on a device interface, and what keeps a device's traffic away from the TUN's
// handlers.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/stack/device_fixture.h"
#include "core/stack/guards.h"

namespace stacktest {
namespace {

class DeviceUdpTest : public DeviceFixture {
 protected:
  // One datagram, its bytes kept by the task itself.
  static util::Task<util::Result<std::pair<net::Datagram, Bytes>>> receive(
      std::shared_ptr<net::PacketConn> s) {
    std::vector<std::uint8_t> buf(2048);
    auto r = co_await s->ReadFrom(buf);
    if (!r) co_return util::fail(r.error());
    buf.resize(r->size);
    co_return std::pair{*r, std::move(buf)};
  }
  util::Result<net::Datagram> readFrom(std::shared_ptr<net::PacketConn> s, Bytes& into) {
    auto r = pumped(receive(std::move(s)));
    if (!r) return util::fail("no datagram");
    if (!*r) return util::fail(r->error());
    into = (*r)->second;
    return (*r)->first;
  }
};

TEST_F(DeviceUdpTest, ExchangesWithAnyAddressAndPort) {
  auto sock = dev->ListenUdp();
  ASSERT_TRUE(sock) << sock.error().text();
  auto s = *sock;
  EXPECT_EQ(s->LocalAddr().address(), v4(kDevAddr));
  ASSERT_NE(s->LocalAddr().port(), 0);

  // To the peer over the link: the TUN's handler sees an application at the device's address.
  ASSERT_TRUE(s->SendTo(text("query"), {v4(kPeerAddr), 53}));
  pump();
  ASSERT_EQ(udpH->connects.size(), 1u);
  auto peer = udpH->connects[0].first;
  EXPECT_EQ(peer->LocalAddr(), s->LocalAddr());
  EXPECT_EQ(udpH->connects[0].second, stack::UdpEndpoint(v4(kPeerAddr), 53));
  ASSERT_EQ(udpH->received.size(), 1u);
  EXPECT_EQ(udpH->received[0].data, text("query"));

  ASSERT_TRUE(peer->WriteFrom(text("answer"), {v4(kPeerAddr), 53}));
  Bytes got;
  auto d = readFrom(s, got);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(got, text("answer"));
  EXPECT_EQ(d->from, stack::UdpEndpoint(v4(kPeerAddr), 53));

  // From anywhere: a datagram that arrives for the socket's port, whatever its source.
  ASSERT_TRUE(
      dev->Input(udp({198, 51, 100, 9}, 4000, kDevAddr, s->LocalAddr().port(), text("from afar"))));
  d = readFrom(s, got);
  ASSERT_TRUE(d);
  EXPECT_EQ(got, text("from afar"));
  EXPECT_EQ(d->from, stack::UdpEndpoint(v4({198, 51, 100, 9}), 4000));

  // To anywhere: it leaves through the device, from the socket's address and port.
  linked = false;
  fromDev.clear();
  auto sent = pumped(s->WriteTo(text("out"), stack::UdpEndpoint{v4({203, 0, 113, 7}), 9999}));
  ASSERT_TRUE(sent && *sent);
  ASSERT_EQ(fromDev.size(), 1u);
  auto p = parse(fromDev[0]);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->checksumsOk);
  EXPECT_EQ(p->src, kDevAddr);
  EXPECT_EQ(p->sport, s->LocalAddr().port());
  EXPECT_EQ(p->dst, (Ip4{203, 0, 113, 7}));
  EXPECT_EQ(p->dport, 9999);
  EXPECT_EQ(p->payload, text("out"));

  // A datagram whose checksum is wrong never reaches the socket.
  Bytes bad = udp({198, 51, 100, 9}, 4000, kDevAddr, s->LocalAddr().port(), text("garbled"));
  bad.back() ^= 0xFF;
  ASSERT_TRUE(dev->Input(bad));
  s->SetReadDeadline(clock.now() + std::chrono::seconds(1));
  d = readFrom(s, got);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().hasFlag(util::ErrorFlag::kTimeout)) << d.error().text();
}

TEST_F(DeviceUdpTest, PortsAreTheInterfacesOwnYetSharedWithTheTun) {
  // The TUN serves port 53 for an application.
  feed(udp({10, 0, 0, 2}, 5353, {1, 1, 1, 1}, 53, text("q")));
  ASSERT_EQ(udpH->connects.size(), 1u);
  auto first = dev->ListenUdp(53);
  ASSERT_TRUE(first) << first.error().text();
  auto second = dev->ListenUdp(53);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "stack: udp listen: address already in use");
  auto other = dev->ListenUdp(0, v4({10, 9, 0, 3}));
  ASSERT_FALSE(other);
  // Each side gets its own datagrams on the shared port.
  ASSERT_TRUE(dev->Input(udp({198, 51, 100, 1}, 1000, kDevAddr, 53, text("for the device"))));
  feed(udp({10, 0, 0, 2}, 5353, {1, 1, 1, 1}, 53, text("for the tun")));
  Bytes got;
  auto d = readFrom(*first, got);
  ASSERT_TRUE(d);
  EXPECT_EQ(got, text("for the device"));
  ASSERT_EQ(udpH->received.size(), 2u);
  EXPECT_EQ(udpH->received[1].data, text("for the tun"));
  // Closed, the port is free again.
  (*first)->Close();
  EXPECT_TRUE(dev->ListenUdp(53));
}

TEST_F(DeviceUdpTest, TheDevicesTrafficNeverReachesTheTunsHandlers) {
  // The TUN has a live TCP flow to 93.184.216.34:443 and a UDP flow to 1.1.1.1:53, so it has a
  // listener and a UDP pcb on those ports, and the last packet it took was for 1.1.1.1.
  open({93, 184, 216, 34}, 443);
  feed(udp({10, 0, 0, 2}, 5353, {1, 1, 1, 1}, 53, text("q")));
  linked = false;
  const auto accepted = tcpH->accepted.size();
  const auto connects = udpH->connects.size();
  const auto received = udpH->received.size();

  struct Case {
    const char* name;
    Bytes packet;
    bool reset;  // the device answers with a reset
  };
  TcpSeg synOther{{10, 9, 0, 1}, {93, 184, 216, 34}, 40000, 443, 1, 0, kSyn};
  TcpSeg synOwn{{10, 9, 0, 1}, kDevAddr, 40001, 443, 1, 0, kSyn};
  const Case cases[] = {
      {"SYN to another destination", tcp(synOther), false},
      {"datagram to another destination", udp({10, 9, 0, 1}, 5353, {1, 1, 1, 1}, 53, text("x")),
       false},
      {"SYN to the device's address on the TUN's port", tcp(synOwn), true},
      {"datagram to the device's address on the TUN's port",
       udp({10, 9, 0, 1}, 5353, kDevAddr, 53, text("x")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fromDev.clear();
    const std::size_t tunLog = log().size();
    auto r = dev->Input(c.packet);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.packet.size());
    advance(std::chrono::seconds(1));
    EXPECT_EQ(tcpH->accepted.size(), accepted);
    EXPECT_EQ(udpH->connects.size(), connects);
    EXPECT_EQ(udpH->received.size(), received);
    EXPECT_EQ(log().size(), tunLog) << "the TUN answered something that came in on the device";
    bool reset = false;
    for (const auto& p : fromDev) {
      auto parsed = parse(p);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->src, kDevAddr);
      if (parsed->proto == 6 && (parsed->flags & kRst)) reset = true;
    }
    EXPECT_EQ(reset, c.reset);
  }
}

TEST_F(DeviceUdpTest, PacketListenerGivesSocketsOfTheInterface) {
  auto listener = dev->PacketListener();
  auto conn = pumped(listener->ListenPacket(util::Context::background()));
  ASSERT_TRUE(conn && *conn);
  auto pc = **conn;
  auto sent = pumped(pc->WriteTo(text("ping"), stack::UdpEndpoint{v4(kPeerAddr), 7}));
  ASSERT_TRUE(sent && *sent);
  ASSERT_EQ(udpH->received.size(), 1u);
  ASSERT_TRUE(udpH->connects[0].first->WriteFrom(text("pong"), {v4(kPeerAddr), 7}));
  Bytes got;
  auto d = readFrom(pc, got);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(got, text("pong"));
}

}  // namespace
}  // namespace stacktest
