// Adding a device interface, feeding it, and taking it away again while the TUN goes on.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <arpa/inet.h>

#include "core/stack/adapter_state.h"
#include "core/stack/device_fixture.h"
#include "core/stack/errors.h"
#include "core/stack/guards.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace stacktest {
namespace {

using stack::tcpConnState;

class DeviceLifecycleTest : public DeviceFixture {
 protected:
  // Connections of the device's interface still in the registry, and pcbs lwIP still holds on
  // the device's address.
  std::size_t devConns() const {
    std::size_t n = 0;
    for (auto& c : stack::detail::snapshotTcp()) n += c->interfaceId() == dev->id() ? 1 : 0;
    return n;
  }
  static std::size_t pcbsOn(Ip4 addr) {
    stack::detail::StackLock sl;
    std::size_t n = 0;
    const std::uint32_t want = htonl(v4(addr).to_uint());
    for (tcp_pcb* list : {tcp_active_pcbs, tcp_tw_pcbs, tcp_bound_pcbs}) {
      for (tcp_pcb* p = list; p != nullptr; p = p->next) {
        n += ip4_addr_get_u32(ip_2_ip4(&p->local_ip)) == want ? 1 : 0;
      }
    }
    return n;
  }
};

TEST_F(DeviceLifecycleTest, RemovingEndsItsConnectionsAndTheTunGoesOn) {
  AppFlow app = open({93, 184, 216, 34}, 443);
  auto appConn = tcpH->accepted.at(0).conn;

  // One connection in TIME-WAIT on the device's side, one open with a reader waiting, a socket
  // with a reader waiting.
  Linked done = dialOverLink(8000);
  ASSERT_TRUE(done.client);
  ASSERT_TRUE(done.client->CloseWrite());
  pump();
  ASSERT_TRUE(done.server->CloseWrite());
  auto eof = pumped(readOnce(done.client));
  ASSERT_TRUE(eof && *eof);
  Linked live = dialOverLink(8001);
  ASSERT_TRUE(live.client);
  auto sock = dev->ListenUdp();
  ASSERT_TRUE(sock);
  ASSERT_GT(pcbsOn(kDevAddr), 1u);

  std::optional<util::Result<std::size_t>> pendingRead;
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { pendingRead = co_await readOnce(live.client); },
      boost::asio::detached);
  std::optional<util::Result<net::Datagram>> pendingRecv;
  std::vector<std::uint8_t> recvBuf(64);
  boost::asio::co_spawn(
      io, [&]() -> util::Task<void> { pendingRecv = co_await (*sock)->ReadFrom(recvBuf); },
      boost::asio::detached);
  pump();
  ASSERT_FALSE(pendingRead.has_value());
  ASSERT_FALSE(pendingRecv.has_value());

  dev->Remove();
  pump();

  ASSERT_TRUE(pendingRead.has_value());
  ASSERT_FALSE(*pendingRead);
  EXPECT_EQ(pendingRead->error().text().rfind("stack: network interface removed", 0), 0u)
      << pendingRead->error().text();
  EXPECT_TRUE(pendingRead->error().hasFlag(util::ErrorFlag::kResetsFlow))
      << "a relay carrying an application's flow over it resets that flow";
  ASSERT_TRUE(pendingRecv.has_value());
  ASSERT_FALSE(*pendingRecv);
  EXPECT_TRUE(pendingRecv->error().is(stack::errInterfaceRemoved()));
  EXPECT_EQ(live.client->state(), tcpConnState::kErrored);
  EXPECT_EQ(live.server->state(), tcpConnState::kErrored) << "the peer got the device's reset";

  // Nothing of the interface is left, in the registry or in lwIP.
  EXPECT_EQ(devConns(), 0u);
  EXPECT_EQ(pcbsOn(kDevAddr), 0u);

  // Everything on it now fails the same way.
  auto w = pumped(live.client->Write(text("x")));
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  auto sent = (*sock)->SendTo(text("x"), {v4(kPeerAddr), 53});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(stack::errInterfaceRemoved()));
  auto in = dev->Input(udp(kPeerAddr, 1, kDevAddr, 2, text("x")));
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().is(stack::errInterfaceRemoved()));
  auto dial = pumped(dev->DialTcp(util::Context::background(), {v4(kPeerAddr), 80}));
  ASSERT_TRUE(dial);
  ASSERT_FALSE(*dial);
  EXPECT_TRUE(dial->error().is(stack::errInterfaceRemoved()));
  EXPECT_FALSE(dev->ListenUdp());
  dev->Remove();  // again: nothing

  // The TUN still serves, old flows and new.
  send(app, text("more"));
  Bytes got;
  ASSERT_TRUE(read(appConn, got));
  EXPECT_EQ(got, text("more"));
  AppFlow fresh = open({198, 51, 100, 50}, 80);
  ASSERT_NE(fresh.ack, 0u);
  auto freshConn = tcpH->accepted.back().conn;
  ASSERT_TRUE(write(freshConn, text("hello")));
  absorb(fresh);
  EXPECT_EQ(fresh.received, text("hello"));

  // And a new interface with the same address works at once.
  auto again = st->AddInterface(config());
  ASSERT_TRUE(again) << again.error().text();
  dev = *again;
  Linked next = dialOverLink(8002);
  ASSERT_TRUE(next.client);
}

TEST_F(DeviceLifecycleTest, DroppingTheInterfaceRemovesIt) {
  Linked l = dialOverLink(8000);
  ASSERT_TRUE(l.client);
  dev.reset();
  pump();
  EXPECT_EQ(l.client->state(), tcpConnState::kErrored);
  EXPECT_EQ(pcbsOn(kDevAddr), 0u);
}

TEST_F(DeviceLifecycleTest, ClosingTheStackEndsTheInterface) {
  Linked l = dialOverLink(8000);
  ASSERT_TRUE(l.client);
  st->Close();
  drain();
  EXPECT_EQ(l.client->state(), tcpConnState::kErrored);
  auto in = dev->Input(udp(kPeerAddr, 1, kDevAddr, 2, text("x")));
  EXPECT_FALSE(in);
  auto late = st->AddInterface(config());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "stack closed");
  // The next stack starts without it.
  auto s = stack::NewLWIPStack(io.get_executor(), clock);
  ASSERT_TRUE(s) << s.error().text();
  st = *s;
  EXPECT_EQ(pcbsOn(kDevAddr), 0u);
  AppFlow f = open({203, 0, 113, 1}, 443);
  EXPECT_NE(f.ack, 0u);
}

TEST_F(DeviceLifecycleTest, InputTakesOnlyWellFormedPacketsForItsAddresses) {
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;  // null: taken (and perhaps dropped inside)
  };
  Bytes truncated = udp(kPeerAddr, 1, kDevAddr, 2, text("x"));
  truncated.resize(16);
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"short", truncated, "short IPv4 packet"},
      {"IPv6", Bytes(40, 0x60), "packet not handled"},
      {"version 0", Bytes(40, 0x00), "unknown IP version"},
      {"for another address", udp(kPeerAddr, 1, {10, 9, 0, 3}, 2, text("x")), nullptr},
      {"lying length",
       [] {
         Bytes b = udp({10, 9, 0, 1}, 1, {10, 9, 0, 2}, 2, text("x"));
         put16(b, 2, 60000);
         return b;
       }(),
       nullptr},
  };
  const auto dropped = stack::guards().inputDropped.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dev->Input(c.packet);
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.packet.size());
    }
  }
  EXPECT_EQ(stack::guards().inputDropped.load(), dropped + 1) << "the one for another address";
  // The interface still works.
  Linked l = dialOverLink(8000);
  EXPECT_TRUE(l.client);
}

TEST_F(DeviceLifecycleTest, AddInterfaceChecksItsConfiguration) {
  struct Case {
    const char* name;
    std::function<void(stack::InterfaceConfig&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no address", [](auto& c) { c.addresses.clear(); },
       "stack: an interface needs an IPv4 address"},
      {"unspecified address",
       [](auto& c) {
         c.addresses[0].address = v4({0, 0, 0, 0});
       },
       "stack: not an interface address: 0.0.0.0"},
      {"multicast address",
       [](auto& c) {
         c.addresses[0].address = v4({224, 0, 0, 1});
       },
       "stack: not an interface address: 224.0.0.1"},
      {"holes in the netmask",
       [](auto& c) {
         c.addresses[0].netmask = v4({255, 0, 255, 0});
       },
       "stack: not a netmask: 255.0.255.0"},
      {"the same address twice", [](auto& c) { c.addresses.push_back(c.addresses[0]); },
       "stack: interface address given twice: 10.9.0.2"},
      {"MTU too small", [](auto& c) { c.mtu = 500; }, "stack: interface MTU 500 below 576"},
      {"no output", [](auto& c) { c.output = nullptr; },
       "stack: an interface needs an output function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = config();
    c.change(cfg);
    auto r = st->AddInterface(cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Interfaces are bounded in all.
  std::vector<std::shared_ptr<stack::DeviceInterface>> many;
  for (std::size_t i = 1; i < stack::DeviceInterface::kMaxNetifs; ++i) {
    auto cfg = config();
    cfg.addresses[0].address = v4({10, 10, static_cast<std::uint8_t>(i), 1});
    auto r = st->AddInterface(cfg);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
    many.push_back(*r);
  }
  auto over = st->AddInterface(config());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "stack: too many interfaces");
  many.pop_back();
  EXPECT_TRUE(st->AddInterface(config()));
}

TEST_F(DeviceLifecycleTest, SeveralAddressesEachCarryTheirOwnConnections) {
  auto cfg = config();
  cfg.addresses = {{v4({10, 20, 0, 2}), v4({255, 255, 255, 0})},
                   {v4({10, 21, 0, 2}), v4({255, 255, 255, 0})}};
  divertTun = [this](const Bytes& p) {
    auto parsed = parse(p);
    if (!parsed || parsed->dst[0] != 10 || parsed->dst[1] < 20) return false;
    toDev.push_back(p);
    return true;
  };
  auto two = st->AddInterface(cfg);
  ASSERT_TRUE(two) << two.error().text();
  dev = *two;
  for (Ip4 from : {Ip4{10, 20, 0, 2}, Ip4{10, 21, 0, 2}}) {
    SCOPED_TRACE(v4(from).to_string());
    auto r = pumped(dev->DialTcp(util::Context::background(), {v4(kPeerAddr), 443}, v4(from)));
    ASSERT_TRUE(r && *r) << (r ? r->error().text() : "no result");
    EXPECT_EQ((**r)->LocalAddr().address(), v4(from));
    EXPECT_EQ(tcpH->accepted.back().conn->LocalAddr().address(), v4(from));
  }
}

}  // namespace
}  // namespace stacktest
