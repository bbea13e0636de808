// UDP through the stack adapter, and what it does with malformed or unwanted input.
#include <gtest/gtest.h>

#include "core/stack/guards.h"
#include "core/stack/stack_fixture.h"

namespace stacktest {
namespace {

using stack::udpConnState;

// Feeds hand-built IPv4 packets into the stack and checks what reaches the registered UDP handler,
// what comes back out in the packet log, and what the stack refuses. A datagram makes the stack
// open a connection for its source address and port, and the handler records both the connect and
// the data delivered afterwards. Replies take the reverse path through WriteFrom on that
// connection. Guard counters are read before and after an action and compared by difference,
// because other tests may have raised them.
class UdpStackTest : public StackFixture {};

TEST_F(UdpStackTest, DatagramsBeforeConnectAreQueuedUpToSixtyFourInOrder) {
  // With a gate set, the handler's connect stays pending until fire(), so the stack has to hold
  // what arrives meanwhile. All 70 datagrams share one source and therefore cause a single
  // connect.
  udpH->gate = util::Signal::make(io.get_executor());
  const Ip4 app{10, 0, 0, 2}, dns{1, 1, 1, 1};
  for (int i = 0; i < 70; ++i) feed(udp(app, 5353, dns, 53, text("q" + std::to_string(i))));
  ASSERT_EQ(udpH->connects.size(), 1u);
  EXPECT_TRUE(udpH->received.empty());
  auto conn = udpH->connects[0].first;
  EXPECT_EQ(udpH->connects[0].second,
            stack::UdpEndpoint(boost::asio::ip::make_address("1.1.1.1"), 53));
  // LocalAddr is the application's end of the flow, while the endpoint recorded beside the
  // connection is the destination of the first datagram.
  EXPECT_EQ(conn->LocalAddr(), stack::UdpEndpoint(boost::asio::ip::make_address("10.0.0.2"), 5353));

  udpH->gate->fire();
  drain();
  ASSERT_EQ(udpH->received.size(), 64u);
  // The oldest datagrams survive a full queue: q0 to q63 arrive in order, and q64 to q69 are the
  // six that were dropped.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(udpH->received[i].data, text("q" + std::to_string(i)));

  // Later datagrams go straight through, to whichever destination they name.
  feed(udp(app, 5353, {8, 8, 4, 4}, 53, text("late")));
  ASSERT_EQ(udpH->received.size(), 65u);
  EXPECT_EQ(udpH->received.back().data, text("late"));
  EXPECT_EQ(udpH->received.back().target.address().to_string(), "8.8.4.4");
  EXPECT_EQ(udpH->connects.size(), 1u);
}

TEST_F(UdpStackTest, RepliesComeFromTheNamedSource) {
  const Ip4 app{10, 0, 0, 3};
  feed(udp(app, 40001, {9, 9, 9, 9}, 3478, text("binding request")));
  ASSERT_EQ(udpH->connects.size(), 1u);
  auto conn = udpH->connects[0].first;
  EXPECT_EQ(conn->state(), udpConnState::kConnected);

  struct Case {
    const char* from;
    std::uint16_t port;
    std::size_t size;
  };
  // The destination itself, another host and port (a new local port for the stack), and a reply
  // larger than the MTU, which leaves as fragments.
  const Case cases[] = {{"9.9.9.9", 3478, 20}, {"5.6.7.8", 1234, 1}, {"9.9.9.9", 3478, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // Remembers where the log ends, so that log()[before] is the first packet produced by this
    // write and not one from an earlier case.
    std::size_t before = log().size();
    Bytes payload(c.size);
    // The bytes count up and wrap at 256, so a shifted or reordered payload would not compare
    // equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    auto r =
        conn->WriteFrom(payload, stack::UdpEndpoint(boost::asio::ip::make_address(c.from), c.port));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.size);
    ASSERT_GT(log().size(), before);
    const Parsed& p = log()[before];
    EXPECT_EQ(p.proto, 17);
    EXPECT_EQ(p.dst, app);
    EXPECT_EQ(p.dport, 40001);
    EXPECT_EQ(boost::asio::ip::address_v4(p.src).to_string(), c.from);
    EXPECT_EQ(p.sport, c.port);
    // Only an unfragmented reply can be compared whole. In the 3000-byte case the first logged
    // packet holds just the start of the payload, though it still carries the UDP header, which is
    // why the port checks above work for it too.
    if (c.size <= 1400) {
      EXPECT_TRUE(p.checksumsOk);
      EXPECT_EQ(p.payload, payload);
    } else {
      // With the 8-byte UDP header there are 3008 bytes to carry at up to 1480 per fragment: 1480
      // + 1480 + 48, hence three packets.
      EXPECT_GE(log().size() - before, 3u);  // 3000 bytes over a 1500-byte MTU
    }
  }
  // An empty reply counts as a success with 0 bytes written, not as an error.
  auto empty = conn->WriteFrom({}, stack::UdpEndpoint(boost::asio::ip::make_address("9.9.9.9"), 1));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST_F(UdpStackTest, FailedConnectClosesAndTheNextDatagramStartsAgain) {
  udpH->fail = true;
  feed(udp({10, 0, 0, 4}, 999, {7, 7, 7, 7}, 7, text("a")));
  ASSERT_EQ(udpH->connects.size(), 1u);
  // The handler's record still holds the connection, so its state and its refusal of writes can be
  // checked after the stack has given it up.
  EXPECT_EQ(udpH->connects[0].first->state(), udpConnState::kClosed);
  EXPECT_TRUE(udpH->received.empty());
  auto w = udpH->connects[0].first->WriteFrom(
      text("x"), stack::UdpEndpoint(boost::asio::ip::make_address("7.7.7.7"), 7));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "connection closed");
  udpH->fail = false;
  feed(udp({10, 0, 0, 4}, 999, {7, 7, 7, 7}, 7, text("b")));
  ASSERT_EQ(udpH->connects.size(), 2u);
  ASSERT_EQ(udpH->received.size(), 1u);
  EXPECT_EQ(udpH->received[0].data, text("b"));
}

TEST_F(UdpStackTest, ConnectionFromBeforeACloseCannotSendAfterIt) {
  feed(udp({10, 0, 0, 5}, 1000, {4, 4, 4, 4}, 53, text("q")));
  auto conn = udpH->connects.at(0).first;
  const auto before = stack::guards().udpStaleGen.load();
  // The old stack must be closed first, since a second one is refused while one is open. The
  // connection taken above outlives it.
  st->Close();
  auto s = stack::NewLWIPStack(io.get_executor(), clock);
  ASSERT_TRUE(s);
  st = *s;
  auto w = conn->WriteFrom(text("answer"),
                           stack::UdpEndpoint(boost::asio::ip::make_address("4.4.4.4"), 53));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "lwip stack closed");
  // The write fails even though a new stack is open by now: a connection stays tied to the stack
  // that made it, and the attempt is counted once.
  EXPECT_EQ(stack::guards().udpStaleGen.load(), before + 1);
}

TEST_F(UdpStackTest, SecondStackWhileOneIsOpenIsRefused) {
  EXPECT_FALSE(stack::NewLWIPStack(io.get_executor(), clock));
}

TEST_F(UdpStackTest, MalformedPacketsAreRefusedWithoutHarm) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;  // null: accepted (and dropped inside lwIP)
  };
  Bytes shortHeader = udp({10, 0, 0, 6}, 1, {2, 2, 2, 2}, 2, text("x"));
  // The low four bits of the first byte give the header length in 32-bit words: 3 × 4 = 12, below
  // the 20-byte minimum.
  shortHeader[0] = 0x43;  // header length 12 bytes
  Bytes lying = udp({10, 0, 0, 6}, 1, {2, 2, 2, 2}, 2, text("x"));
  put16(lying, 2, 60000);  // total length beyond the packet
  Bytes badUdpLen = udp({10, 0, 0, 6}, 1, {2, 2, 2, 2}, 2, text("xyz"));
  // Offset 24 is the UDP length field, 4 bytes in after the 20-byte IP header. The true length is
  // 11.
  put16(badUdpLen, 24, 4000);
  Bytes tinyTcp = ipv4({10, 0, 0, 6}, {2, 2, 2, 2}, 6, Bytes(6, 0));
  Bytes fragment = udp({10, 0, 0, 6}, 1, {2, 2, 2, 2}, 2, text("frag"));
  fragment[6] = 0x20;  // more fragments, never completed
  // Rows with an error are refused by Write itself. The nine-byte IPv4 packet fails there, while
  // the ten-byte one, which reaches as far as the protocol byte, is accepted.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"short v4", {0x45, 0, 0, 20, 0, 0, 0, 0, 64}, "short IPv4 packet"},
      {"short v6", {0x60, 0, 0}, "short IPv6 packet"},
      {"v6", Bytes(40, 0x60), "packet not handled"},
      {"version 0", Bytes(40, 0x00), "unknown IP version"},
      {"version 15", Bytes(40, 0xF5), "unknown IP version"},
      {"header longer than stated", shortHeader, nullptr},
      {"length beyond packet", lying, nullptr},
      {"udp length beyond packet", badUdpLen, nullptr},
      {"tcp header cut", tinyTcp, nullptr},
      {"lone fragment", fragment, nullptr},
      {"ten bytes", {0x45, 0, 0, 10, 0, 0, 0, 0, 64, 17}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = st->Write(c.packet);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.packet.size());
    }
    // Runs pending work first, so that a wrongly delivered datagram would have shown up before the
    // check.
    drain();
    EXPECT_TRUE(udpH->received.empty());
  }
  // The stack still works.
  feed(udp({10, 0, 0, 7}, 2, {3, 3, 3, 3}, 3, text("ok")));
  ASSERT_EQ(udpH->received.size(), 1u);
}

TEST_F(UdpStackTest, InputWithoutHandlersIsDroppedAndCounted) {
  stack::RegisterTCPConnHandler(nullptr);
  stack::RegisterUDPConnHandler(nullptr);
  const auto before = stack::guards().inputDropped.load();
  feed(udp({10, 0, 0, 8}, 1, {3, 3, 3, 3}, 3, text("x")));
  AppFlow f;
  f.app = {10, 0, 0, 8};
  f.dst = {3, 3, 3, 3};
  f.sport = 5555;
  f.dport = 443;
  f.seq = 1;
  feed(tcp(f.seg(kSyn)));
  // Complete the handshake so lwIP offers the connection.
  const Parsed* synAck = nullptr;
  for (const auto& p : log())
    if (f.mine(p) && p.flags == (kSyn | kAck)) synAck = &p;
  ASSERT_NE(synAck, nullptr);
  // The SYN used up sequence number 1, so the closing ACK carries 2 and acknowledges the stack's
  // own SYN in the same way.
  f.seq = 2;
  f.ack = synAck->seq + 1;
  feed(tcp(f.seg(kAck)));
  // One count for the datagram and one for the TCP connection, which is offered once its handshake
  // is complete.
  EXPECT_EQ(stack::guards().inputDropped.load(), before + 2);
  bool reset = false;
  for (const auto& p : log())
    if (f.mine(p) && (p.flags & kRst)) reset = true;
  EXPECT_TRUE(reset);
}

}  // namespace
}  // namespace stacktest
