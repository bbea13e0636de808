// vless and vmess against v2ray 4.34 on loopback, over each transport it serves them on: a TCP
// echo through every protocol, transport and vmess security, half-closes where the stack can carry
// them, UDP echoes, and refusals (a wrong id, a wrong h2 path) that fail clearly, in bounded time
// and without the id in their text.
#include <gtest/gtest.h>

#include "proto/server_address.h"
#include "proto/v2ray/v2ray_client_test.h"
#include "proto/vless/vless.h"
#include "proto/vmess/vmess.h"

namespace proto {
namespace {

using testing_support::Transport;
using testing_support::V2rayFixture;

struct EchoCase {
  const char* name;
  bool vless;
  Transport transport;
  const char* security;  // vmess
  // Whether CloseWrite reaches the echo server and its end comes back: vless has no end marker of
  // its own and our TLS and websocket layers cannot half-close; vmess "zero" half-closes below.
  bool halfClose;
};

const EchoCase kEchoCases[] = {
    {"vless_tcp", true, Transport::kTcp, "", true},
    {"vless_ws", true, Transport::kWs, "", false},
    {"vless_tls", true, Transport::kTls, "", false},
    {"vless_h2", true, Transport::kH2, "", true},
    {"vmess_tcp_aes", false, Transport::kTcp, "aes-128-gcm", true},
    {"vmess_tcp_chacha", false, Transport::kTcp, "chacha20-poly1305", true},
    {"vmess_tcp_none", false, Transport::kTcp, "none", true},
    {"vmess_tcp_zero", false, Transport::kTcp, "zero", true},
    {"vmess_tcp_auto", false, Transport::kTcp, "auto", true},
    {"vmess_ws_aes", false, Transport::kWs, "aes-128-gcm", true},
    {"vmess_ws_chacha", false, Transport::kWs, "chacha20-poly1305", true},
    {"vmess_ws_none", false, Transport::kWs, "none", true},
    {"vmess_ws_zero", false, Transport::kWs, "zero", false},
    {"vmess_ws_auto", false, Transport::kWs, "auto", true},
    {"vmess_tls_aes", false, Transport::kTls, "aes-128-gcm", true},
    {"vmess_tls_chacha", false, Transport::kTls, "chacha20-poly1305", true},
    {"vmess_tls_none", false, Transport::kTls, "none", true},
    {"vmess_tls_zero", false, Transport::kTls, "zero", false},
    {"vmess_tls_auto", false, Transport::kTls, "auto", true},
};

class V2rayProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new V2rayFixture(); }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }

  std::shared_ptr<net::StreamEndpoint> endpoint(bool vless, Transport t,
                                                std::string h2Path = "/h2") {
    auto inbound = V2rayFixture::inbound(vless, t);
    return fixture_->endpoint(tcp_, clock_, t, fixture_->server.port(inbound), std::move(h2Path));
  }

  std::shared_ptr<vless::VlessDialer> vlessDialer(Transport t,
                                                  const char* id = testing_support::kV2rayId,
                                                  std::string h2Path = "/h2") {
    vless::VlessOptions o;
    o.id = *vless::parseUuid(id);
    o.server = fixture_->serverAddr(V2rayFixture::inbound(true, t));
    return std::make_shared<vless::VlessDialer>(endpoint(true, t, std::move(h2Path)), o, clock_);
  }

  std::shared_ptr<vmess::VmessDialer> vmessDialer(Transport t, const char* security,
                                                  const char* id = testing_support::kV2rayId) {
    vmess::VmessOptions o;
    o.id = *vless::parseUuid(id);
    o.security = *vmess::parseSecurity(security);
    o.server = fixture_->serverAddr(V2rayFixture::inbound(false, t));
    return *vmess::VmessDialer::make(endpoint(false, t), o, clock_);
  }

  // Dials `dest` and runs an exchange of `size` bytes.
  util::Result<std::string> echoThrough(net::StreamDialer& d, const std::string& data,
                                        bool closeWrite) {
    return testing_support::run(
        io_,
        [&]() -> util::Task<util::Result<std::string>> {
          auto dial =
              d.DialStream(util::Context::background(), testing_support::dest(echo_.addr()));
          auto conn = co_await std::move(dial);
          if (!conn) co_return util::fail(conn.error());
          auto ex = testing_support::exchange(*conn, data, closeWrite);
          auto got = co_await std::move(ex);
          (*conn)->Close();
          co_return got;
        }(),
        std::chrono::seconds(60));
  }

  static V2rayFixture* fixture_;
  boost::asio::io_context io_;
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<net::TCPDialer> tcp_ = std::make_shared<net::TCPDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  testing_support::TcpPeer echo_{testing_support::TcpPeer::Mode::kEcho};
};

V2rayFixture* V2rayProxyTest::fixture_ = nullptr;

TEST_F(V2rayProxyTest, EchoThroughEveryProtocolTransportAndSecurity) {
  const std::string data = testing_support::pseudoRandomText(300 * 1024 + 17);
  for (const auto& c : kEchoCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<net::StreamDialer> d;
    if (c.vless) {
      d = vlessDialer(c.transport);
    } else {
      d = vmessDialer(c.transport, c.security);
    }
    auto got = echoThrough(*d, data, c.halfClose);
    ASSERT_TRUE(got) << got.error().text();
    // With a half-close the echo ends where the data ends: nothing more, nothing less.
    EXPECT_EQ(got->size(), data.size());
    EXPECT_EQ(testing_support::sha256Hex(*got), testing_support::sha256Hex(data));
  }
}

TEST_F(V2rayProxyTest, ServerHalfCloseEndsTheReadsAndLeavesTheWriteSideOpen) {
  // vmess carries the server's end in a chunk of its own: reads end cleanly after the greeting and
  // our write side stays usable. (Whether v2ray still forwards it is v2ray's affair: its direct
  // outbound may end the flow once the target's side is done.)
  testing_support::TcpPeer greeter(testing_support::TcpPeer::Mode::kGreet, "hello, then silence");
  for (const char* security : {"aes-128-gcm", "none"}) {
    SCOPED_TRACE(security);
    auto d = vmessDialer(Transport::kTcp, security);
    auto r = testing_support::run(io_, [&]() -> util::Task<util::Result<std::string>> {
      auto dial = d->DialStream(util::Context::background(), testing_support::dest(greeter.addr()));
      auto conn = co_await std::move(dial);
      if (!conn) co_return util::fail(conn.error());
      auto reading = testing_support::readToEnd(*conn);
      auto [got, err] = co_await std::move(reading);
      if (err) co_return util::fail(*err);
      const std::string after = "still talking";
      auto write =
          (*conn)->Write({reinterpret_cast<const std::uint8_t*>(after.data()), after.size()});
      auto wrote = co_await std::move(write);
      if (!wrote) co_return util::fail(wrote.error());
      if (auto cw = (*conn)->CloseWrite(); !cw) co_return util::fail(cw.error());
      (*conn)->Close();
      co_return got;
    }());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "hello, then silence");
  }
}

TEST_F(V2rayProxyTest, UdpEchoThroughVlessAndVmess) {
  testing_support::UdpEchoPeer udp;
  auto target = testing_support::dest(udp.addr(), net::Network::kUdp);
  struct UdpCase {
    const char* name;
    std::function<util::Task<util::Result<std::shared_ptr<net::PacketConn>>>()> dial;
  };
  auto vl = vlessDialer(Transport::kTcp);
  auto vmAes = vmessDialer(Transport::kTcp, "aes-128-gcm");
  auto vmNone = vmessDialer(Transport::kTcp, "none");
  std::vector<UdpCase> cases = {
      {"vless", [&] { return vl->DialPacket(util::Context::background(), target); }},
      {"vmess_aes", [&] { return vmAes->DialPacket(util::Context::background(), target); }},
      {"vmess_none", [&] { return vmNone->DialPacket(util::Context::background(), target); }},
  };
  // v2ray reads each datagram, and a vmess chunk with its padding, into one 2048-byte buffer.
  const std::vector<std::string> datagrams = {"a", testing_support::pseudoRandomText(1400, 7),
                                              testing_support::pseudoRandomText(1966, 9)};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing_support::run(io_, [&]() -> util::Task<util::Result<std::vector<std::string>>> {
      auto dial = c.dial();
      auto conn = co_await std::move(dial);
      if (!conn) co_return util::fail(conn.error());
      std::vector<std::string> got;
      std::vector<std::uint8_t> buf(65536);
      for (const auto& d : datagrams) {
        auto write =
            (*conn)->WriteTo({reinterpret_cast<const std::uint8_t*>(d.data()), d.size()}, target);
        auto wrote = co_await std::move(write);
        if (!wrote) co_return util::fail(wrote.error());
        auto read = (*conn)->ReadFrom(buf);
        auto dg = co_await std::move(read);
        if (!dg) co_return util::fail(dg.error());
        EXPECT_EQ(dg->from.port, target.port);
        got.emplace_back(reinterpret_cast<const char*>(buf.data()), dg->size);
      }
      // Another destination on the same flow is refused, not sent somewhere else.
      auto other = target;
      other.port = static_cast<std::uint16_t>(target.port + 1);
      auto stray = (*conn)->WriteTo(buf, other);
      auto refused = co_await std::move(stray);
      EXPECT_FALSE(refused);
      (*conn)->Close();
      co_return got;
    }());
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      EXPECT_EQ((*r)[i].size(), datagrams[i].size());
      EXPECT_TRUE((*r)[i] == datagrams[i]) << "datagram " << i;
    }
  }
}

TEST_F(V2rayProxyTest, WrongIdFailsClearlyInBoundedTimeWithoutTheId) {
  constexpr char kWrongId[] = "0badc0de-1111-4222-8333-944455556666";
  struct Case {
    const char* name;
    std::shared_ptr<net::StreamDialer> dialer;
    std::string step;
    std::string server;
  };
  std::vector<Case> cases = {
      {"vless", vlessDialer(Transport::kTcp, kWrongId), "vless: response header",
       fixture_->serverAddr(V2rayFixture::kVlessTcp)},
      {"vmess", vmessDialer(Transport::kTcp, "aes-128-gcm", kWrongId), "vmess: response header",
       fixture_->serverAddr(V2rayFixture::kVmessTcp)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto got = echoThrough(*c.dialer, "hello", false);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    const std::string text = got.error().text();
    EXPECT_NE(text.find(c.step), std::string::npos) << text;
    EXPECT_EQ(text.find("0badc0de"), std::string::npos) << text;
    EXPECT_EQ(text.find("0BADC0DE"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.server), std::string::npos) << text;
    EXPECT_EQ(serverOf(got.error()), c.server);
    EXPECT_LT(took, std::chrono::seconds(15));
  }
}

TEST_F(V2rayProxyTest, H2WrongPathIsAClearError) {
  auto d = vlessDialer(Transport::kH2, testing_support::kV2rayId, "/elsewhere");
  auto got = echoThrough(*d, "hello", false);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("status 404"), std::string::npos) << got.error().text();
}

TEST(VmessOptionsTest, LegacyHeaderIsRefused) {
  vmess::VmessOptions o;
  o.alterId = 4;
  util::ManualClock clock;
  auto d = vmess::VmessDialer::make(nullptr, o, clock);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().hasFlag(util::ErrorFlag::kUnsupported));
  EXPECT_NE(d.error().text().find("alterId"), std::string::npos);
}

}  // namespace
}  // namespace proto
