// The Shadowsocks packet connection against a scripted UDP server of the test's own: what a
// datagram carries each way, forged replies, and the read deadline on the injected clock.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/udp_dialer.h"
#include "proto/shadowsocks/address.h"
#include "proto/shadowsocks/framing.h"
#include "proto/shadowsocks/packet_listener.h"
#include "test_support.h"

namespace proto::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing_support::run;
using util::Context;
using util::Task;
using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes;

class PacketListenerTest : public ::testing::Test {
 protected:
  PacketListenerTest() {
    key_ = *makeKey("AEAD_AES_256_GCM", "scripted");
    auto udpDialer = std::make_shared<net::UDPDialer>(
        testing_support::env(io_.get_executor(), clock_, protector_));
    auto endpoint =
        std::make_shared<net::PacketDialerEndpoint>(udpDialer, server_.local_endpoint());
    auto listener = PacketListener::make(endpoint, key_, clock_);
    conn_ = *run(io_, (*listener)->ListenPacket(Context::background()));
  }

  // Lets the connection's reader finish while the io_context still runs.
  ~PacketListenerTest() override {
    conn_->Close();
    server_.close();
    io_.restart();
    for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
    }
  }

  // Receives one datagram at the server: its opened content and the client's address.
  std::pair<Bytes, udp::endpoint> serverReceive() {
    return run(io_, [&]() -> Task<std::pair<Bytes, udp::endpoint>> {
      Bytes buf(65536);
      udp::endpoint from;
      auto n = co_await server_.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      buf.resize(n);
      Bytes plain;
      auto ok = openPacket(*key_, buf, plain);
      EXPECT_TRUE(ok) << ok.error().text();
      co_return std::make_pair(plain, from);
    }());
  }

  void serverSend(const Bytes& raw, const udp::endpoint& to) {
    server_.send_to(asio::buffer(raw), to);
  }

  // Starts a ReadFrom that the test completes by other means.
  std::shared_ptr<std::optional<util::Result<std::pair<Bytes, net::Destination>>>> startRead() {
    auto out = std::make_shared<std::optional<util::Result<std::pair<Bytes, net::Destination>>>>();
    auto read = [](std::shared_ptr<net::PacketConn> c, decltype(out) o) -> Task<void> {
      Bytes buf(2048);
      auto d = co_await c->ReadFrom(buf);
      if (!d) {
        o->emplace(util::fail(d.error()));
        co_return;
      }
      buf.resize(d->size);
      o->emplace(std::make_pair(buf, d->from));
    };
    auto task = read(conn_, out);
    asio::co_spawn(io_, std::move(task), asio::detached);
    io_.restart();
    io_.poll();
    return out;
  }

  template <typename P>
  void runUntil(const P& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      io_.restart();
      io_.run_one_for(10ms);
    }
  }

  asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  udp::socket server_{io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<const Key> key_;
  std::shared_ptr<net::PacketConn> conn_;
};

TEST_F(PacketListenerTest, DatagramsCarryTheirAddressBothWays) {
  udp::endpoint dest(asio::ip::make_address("192.0.2.7"), 5353);
  auto w = run(io_, conn_->WriteTo(bytes("query"), dest));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 5u);
  auto [plain, client] = serverReceive();
  Bytes expected;
  appendAddress(dest, expected);
  expected.insert(expected.end(), {'q', 'u', 'e', 'r', 'y'});
  EXPECT_EQ(plain, expected);

  // Replies name their source, by IP or by name; a forged one fails that read only.
  Bytes forged = *sealPacket(*key_, *randomSaltGenerator(), plain);
  forged[40] ^= 1;
  Bytes domainSource = {3, 3, 'a', 'b', 'c', 0, 53, 'x'};
  Bytes v6Source;
  udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 53);
  appendAddress(v6, v6Source);
  v6Source.push_back('y');

  struct Case {
    Bytes raw;
    std::optional<net::Destination> from;  // nullopt: the read fails
    Bytes payload;
  };
  const Case cases[] = {
      {forged, std::nullopt, {}},
      {*sealPacket(*key_, *randomSaltGenerator(), domainSource),
       net::Destination(net::Address::domain("abc").value(), 53, net::Network::kUdp), bytes("x")},
      {Bytes(20, 0), std::nullopt, {}},
      {*sealPacket(*key_, *randomSaltGenerator(), expected), dest, bytes("query")},
      {*sealPacket(*key_, *randomSaltGenerator(), v6Source), v6, bytes("y")},
  };
  for (const auto& c : cases) {
    serverSend(c.raw, client);
    auto r = startRead();
    runUntil([&] { return r->has_value(); });
    ASSERT_TRUE(r->has_value());
    if (!c.from) {
      EXPECT_FALSE(**r);
      continue;
    }
    ASSERT_TRUE(**r) << (**r).error().text();
    EXPECT_EQ((**r)->second, *c.from);
    EXPECT_EQ((**r)->first, c.payload);
  }
}

TEST_F(PacketListenerTest, ReadDeadlineOnTheInjectedClock) {
  conn_->SetReadDeadline(clock_.now() + 5s);
  auto r = startRead();
  clock_.advance(4s);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(r->has_value());
  clock_.advance(1s);
  runUntil([&] { return r->has_value(); });
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE(**r);
  EXPECT_TRUE((**r).error().hasFlag(util::ErrorFlag::kTimeout));

  // A deadline moved into the past ends a waiting read; clearing it lets reads wait again.
  conn_->SetReadDeadline(std::nullopt);
  r = startRead();
  clock_.advance(1h);
  io_.restart();
  io_.poll();
  EXPECT_FALSE(r->has_value());
  conn_->SetReadDeadline(clock_.now() - 1s);
  runUntil([&] { return r->has_value(); });
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE(**r);
  EXPECT_TRUE((**r).error().hasFlag(util::ErrorFlag::kTimeout));

  // A deadline pushed later while a read waits (as every datagram of a flow does) holds the read
  // past the old one and ends it at the new one; pulled earlier again, it ends it sooner.
  conn_->SetReadDeadline(clock_.now() + 5s);
  r = startRead();
  clock_.advance(3s);
  conn_->SetReadDeadline(clock_.now() + 5s);
  clock_.advance(3s);  // past the first deadline
  io_.restart();
  io_.poll();
  EXPECT_FALSE(r->has_value());
  conn_->SetReadDeadline(clock_.now() + 1s);  // earlier than the pushed one
  clock_.advance(1s);
  runUntil([&] { return r->has_value(); });
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE(**r);
  EXPECT_TRUE((**r).error().hasFlag(util::ErrorFlag::kTimeout));
}

TEST_F(PacketListenerTest, CloseEndsAWaitingRead) {
  auto r = startRead();
  EXPECT_FALSE(r->has_value());
  conn_->Close();
  runUntil([&] { return r->has_value(); });
  ASSERT_TRUE(r->has_value());
  ASSERT_FALSE(**r);
  EXPECT_EQ((**r).error().text(), "use of closed network connection");
  auto w =
      run(io_, conn_->WriteTo(bytes("x"), udp::endpoint(asio::ip::make_address("127.0.0.1"), 9)));
  EXPECT_FALSE(w);
  conn_->Close();
}

}  // namespace
}  // namespace proto::shadowsocks
