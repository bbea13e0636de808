// The Shadowsocks stream client against a scripted server of the test's own, which sees the raw
// bytes: when the target address leaves, what shares its chunk, and how bad replies end a read.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp_dialer.h"
#include "proto/shadowsocks/framing.h"
#include "proto/shadowsocks/stream_dialer.h"
#include "test_support.h"

namespace proto::shadowsocks {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing_support::run;
using util::Context;
using util::Task;
using Bytes = std::vector<std::uint8_t>;

using testing_support::bytes;

// "example.com:443" as a target address.
const Bytes kAddress = [] {
  Bytes b = {3, 11};
  for (char c : std::string_view("example.com")) b.push_back(static_cast<std::uint8_t>(c));
  b.push_back(0x01);
  b.push_back(0xbb);
  return b;
}();

class StreamDialerTest : public ::testing::Test {
 protected:
  StreamDialerTest() {
    auto k = makeKey("aes-128-gcm", "scripted");
    key_ = *k;
    auto endpoint =
        std::make_shared<net::StreamDialerEndpoint>(tcpDialer_, acceptor_.local_endpoint());
    dialer_ = *StreamDialer::make(endpoint, key_, clock_);
  }

  // Lets every pending operation finish while the io_context still runs.
  ~StreamDialerTest() override {
    acceptor_.close();
    io_.restart();
    for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
    }
  }

  struct Pair {
    std::shared_ptr<net::StreamConn> conn;
    std::shared_ptr<tcp::socket> peer;
  };
  Pair dial(std::string target = "example.com:443") {
    return run(io_, [&]() -> Task<Pair> {
      auto d = dialer_->DialStream(Context::background(), testing_support::dest(target));
      auto conn = co_await std::move(d);
      EXPECT_TRUE(conn) << conn.error().text();
      auto peer = co_await acceptor_.async_accept(asio::use_awaitable);
      co_return Pair{*conn, std::make_shared<tcp::socket>(std::move(peer))};
    }());
  }

  // Reads exactly `n` raw bytes at the server.
  Bytes readRaw(tcp::socket& peer, std::size_t n) {
    return run(io_, [&]() -> Task<Bytes> {
      Bytes b(n);
      auto r =
          co_await asio::async_read(peer, asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      EXPECT_FALSE(std::get<0>(r)) << std::get<0>(r).message();
      co_return b;
    }());
  }

  // What the server would decrypt from raw client bytes.
  Bytes open(const Bytes& raw) {
    ChunkDecoder dec(key_);
    auto ok = dec.feed(raw);
    EXPECT_TRUE(ok) << ok.error().text();
    Bytes out(dec.available());
    dec.take(out);
    return out;
  }

  void writeRaw(tcp::socket& peer, const Bytes& raw) {
    run(io_, [&]() -> Task<bool> {
      co_await asio::async_write(peer, asio::buffer(raw), asio::use_awaitable);
      co_return true;
    }());
  }

  util::Result<Bytes> readReply(net::StreamConn& conn) {
    return run(io_, [&]() -> Task<util::Result<Bytes>> {
      Bytes buf(100);
      auto n = co_await conn.Read(buf);
      if (!n) co_return util::fail(n.error());
      buf.resize(*n);
      co_return buf;
    }());
  }

  Bytes serverReply(const Bytes& salt, std::string_view text) {
    auto enc = ChunkEncoder::make(*key_, salt);
    Bytes wire;
    EXPECT_TRUE(enc->encode(bytes(text), wire));
    return wire;
  }

  static constexpr std::size_t kSalt = 16;
  static constexpr std::size_t kChunkOverhead = 2 + 2 * kTagSize;

  asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcpDialer_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<const Key> key_;
  std::shared_ptr<StreamDialer> dialer_;
};

TEST_F(StreamDialerTest, FirstWriteSharesTheChunkOfTheTargetAddress) {
  auto [conn, peer] = dial();
  io_.restart();
  io_.poll();
  EXPECT_EQ(peer->available(), 0u);  // nothing leaves before the application writes
  auto w = run(io_, conn->Write(bytes("GET /")));
  ASSERT_TRUE(w);
  EXPECT_EQ(clock_.pendingTimers(), 0u);  // the wait is over once data came

  // One chunk: salt, sealed length, sealed address + data.
  Bytes expected = kAddress;
  expected.insert(expected.end(), {'G', 'E', 'T', ' ', '/'});
  auto raw = readRaw(*peer, kSalt + kChunkOverhead + expected.size());
  EXPECT_EQ(open(raw), expected);
  io_.restart();
  io_.poll();
  EXPECT_EQ(peer->available(), 0u);
  conn->Close();
}

TEST_F(StreamDialerTest, AddressLeavesAloneWhenTheWaitEnds) {
  auto [conn, peer] = dial();
  clock_.advance(kClientDataWait - 1ms);
  io_.restart();
  io_.poll();
  EXPECT_EQ(peer->available(), 0u);
  clock_.advance(1ms);
  auto raw = readRaw(*peer, kSalt + kChunkOverhead + kAddress.size());
  EXPECT_EQ(open(raw), kAddress);

  // Later data follows in chunks of its own, under the same session.
  auto w = run(io_, conn->Write(bytes("x")));
  ASSERT_TRUE(w);
  auto more = readRaw(*peer, kChunkOverhead + 1);
  raw.insert(raw.end(), more.begin(), more.end());
  Bytes expected = kAddress;
  expected.push_back('x');
  EXPECT_EQ(open(raw), expected);
  conn->Close();
}

TEST_F(StreamDialerTest, CloseWriteBeforeAnyDataSendsTheAddressThenEnds) {
  auto [conn, peer] = dial();
  ASSERT_TRUE(conn->CloseWrite());
  auto all = run(io_, [&, peer = peer]() -> Task<Bytes> {
    Bytes got, buf(256);
    for (int i = 0; i < 100; ++i) {
      auto r =
          co_await peer->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<long>(std::get<1>(r)));
      if (std::get<0>(r)) break;  // end of stream
    }
    co_return got;
  }());
  EXPECT_EQ(open(all), kAddress);
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  conn->Close();
}

TEST_F(StreamDialerTest, RepliesAreDecryptedAndBadOnesResetTheFlow) {
  Bytes serverSalt(kSalt, 0x42);
  auto good = serverReply(serverSalt, "pong");
  {
    auto [conn, peer] = dial();
    ASSERT_TRUE(run(io_, conn->Write(bytes("ping"))));
    writeRaw(*peer, good);
    auto r = readReply(*conn);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, bytes("pong"));
    conn->Close();
  }

  struct Case {
    std::string name;
    std::function<Bytes(const Bytes& clientRaw)> reply;
    bool closeAfter;
    std::string_view text;
  };
  const Case cases[] = {
      {"tampered payload",
       [&](const Bytes&) {
         Bytes b = good;
         b.back() ^= 1;
         return b;
       },
       false, "authentication failed"},
      {"client's own stream reflected", [](const Bytes& raw) { return raw; }, false, "salt"},
      {"cut inside a chunk", [&](const Bytes&) { return Bytes(good.begin(), good.end() - 3); },
       true, "ended inside a chunk"},
  };
  for (const auto& c : cases) {
    auto [conn, peer] = dial();
    ASSERT_TRUE(run(io_, conn->Write(bytes("ping"))));
    auto raw = readRaw(*peer, kSalt + kChunkOverhead + kAddress.size() + 4);
    writeRaw(*peer, c.reply(raw));
    if (c.closeAfter) peer->shutdown(tcp::socket::shutdown_send);
    auto r = readReply(*conn);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().hasFlag(util::ErrorFlag::kResetsFlow)) << c.name;
    EXPECT_NE(r.error().text().find(c.text), std::string::npos)
        << c.name << ": " << r.error().text();
    conn->Close();
  }
}

TEST_F(StreamDialerTest, ClosedConnectionsAndRefusedSetUps) {
  auto [conn, peer] = dial();
  conn->Close();
  conn->Close();
  EXPECT_EQ(clock_.pendingTimers(), 0u);
  auto w = run(io_, conn->Write(bytes("late")));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "use of closed network connection");
  Bytes buf(10);
  auto r = run(io_, conn->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "use of closed network connection");
  EXPECT_FALSE(conn->CloseWrite());

  auto endpoint =
      std::make_shared<net::StreamDialerEndpoint>(tcpDialer_, testing_support::dest("127.0.0.1:1"));
  auto noKey = StreamDialer::make(endpoint, nullptr, clock_);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "argument key must not be nil");
  auto longPrefix =
      StreamDialer::make(endpoint, key_, clock_, {.saltGenerator = prefixSaltGenerator(Bytes(16))});
  EXPECT_FALSE(longPrefix);
  auto prefixed =
      StreamDialer::make(endpoint, key_, clock_, {.saltGenerator = prefixSaltGenerator(Bytes(15))});
  EXPECT_TRUE(prefixed);
}

TEST_F(StreamDialerTest, PrefixedSaltsStartTheStream) {
  auto endpoint =
      std::make_shared<net::StreamDialerEndpoint>(tcpDialer_, acceptor_.local_endpoint());
  auto d = StreamDialer::make(endpoint, key_, clock_,
                              {.saltGenerator = prefixSaltGenerator(bytes("\x16\x03\x01"))});
  ASSERT_TRUE(d);
  dialer_ = *d;
  auto [conn, peer] = dial();
  ASSERT_TRUE(run(io_, conn->Write(bytes("hi"))));
  auto raw = readRaw(*peer, kSalt + kChunkOverhead + kAddress.size() + 2);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 3), bytes("\x16\x03\x01"));
  Bytes expected = kAddress;
  expected.insert(expected.end(), {'h', 'i'});
  EXPECT_EQ(open(raw), expected);
  conn->Close();
}

}  // namespace
}  // namespace proto::shadowsocks
