#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config/policy/traffic_policy.h"
#include "core/connectivity/connectivity.h"
#include "core/connectivity/sources.h"
#include "core/connectivity/udp_probe.h"
#include "core/vorlane/client.h"
#include "core/vorlane/ip_table_dialers.h"
#include "core/vorlane/parse_tunnel_config.h"
#include "core/vorlane/service_storage.h"
#include "net/tcp_dialer.h"
#include "net/udp_dialer.h"
#include "proto/peer_process.h"
#include "proto/test_peers.h"
#include "test_support.h"
#include "util/runtime.h"

namespace vorlane {
namespace {

TEST(NewClientTest, ErrorsCarryTheirCodesAndCauses) {
  struct Case {
    std::string text;
    std::string message;  // empty: builds
  };
  for (const auto& c : std::vector<Case>{
           {"transport: 'ss://aes-128-gcm:s@192.0.2.1:8388'", ""},
           {"transport: [unclosed", "config is not valid YAML"},
           {"just text", "config is not valid YAML"},
           {"transport: {$type: singbox}", "unsupported config"},
           {"transport: {$type: xray}", "failed to create transport"},
           {"transport: {$type: first-supported, options: [{$type: vless}, {$type: singbox}]}",
            "unsupported config"},
           {"transport: {$type: awg}", "failed to create transport"},
           {"transport: 'ss://rc4:s@h:1'", "failed to create transport"},
           {"transport: ''", "failed to create transport"},
           {"transport: {$type: tcpudp}", "transport must tunnel TCP traffic"},
           {"transport: {$type: tcpudp, tcp: 'ss://aes-128-gcm:s@h:1'}",
            "transport must tunnel UDP traffic"},
       }) {
    auto r = ClientConfig{}.New("key", c.text);
    if (c.message.empty()) {
      ASSERT_NE(r.Client, nullptr) << c.text << ": " << (r.Error ? r.Error->Error() : "");
      EXPECT_EQ(r.Client->sd().info.firstHop, "192.0.2.1:8388");
      EXPECT_EQ(r.Client->StartSession(), nullptr);
      EXPECT_FALSE(r.Client->sessionContext().done());
      auto session = r.Client->sessionContext();
      EXPECT_EQ(r.Client->EndSession(), nullptr);
      EXPECT_TRUE(session.done());
      continue;
    }
    ASSERT_NE(r.Error, nullptr) << c.text;
    EXPECT_EQ(r.Error->Code, "ERR_INVALID_CONFIG") << c.text;
    EXPECT_EQ(r.Error->Message, c.message) << c.text;
  }
  auto unsupported = ClientConfig{}.New("", "transport: {$type: singbox}");
  ASSERT_NE(unsupported.Error->Cause, nullptr);  // the chain that led there is kept
  EXPECT_NE(unsupported.Error->Cause->Message.find("singbox"), std::string::npos);
  auto noOutbounds = ClientConfig{}.New("", "transport: {$type: xray}");
  ASSERT_NE(noOutbounds.Error->Cause, nullptr);
  EXPECT_NE(
      noOutbounds.Error->Cause->Message.find("invalid xray config: xray config has no outbounds"),
      std::string::npos)
      << noOutbounds.Error->Cause->Message;
}

TEST(ParseTunnelConfigTest, NormalizesAndReportsRefusals) {
  auto link = ParseTunnelConfig("  ss://aes-128-gcm:s@192.0.2.7:443  \n");
  ASSERT_EQ(link.Error, nullptr) << link.Error->Error();
  EXPECT_EQ(
      link.Value,
      R"({"client":"{\"transport\":\"ss://aes-128-gcm:s@192.0.2.7:443\"}","firstHop":"192.0.2.7:443"})");

  // A document with neither "transport" nor "error" is the transport itself.
  auto whole = ParseTunnelConfig("{endpoint: '192.0.2.8:1', cipher: aes-128-gcm, secret: s}");
  ASSERT_EQ(whole.Error, nullptr) << whole.Error->Error();
  auto json = nlohmann::json::parse(whole.Value);
  EXPECT_EQ(nlohmann::json::parse(json["client"].get<std::string>())["transport"]["endpoint"],
            "192.0.2.8:1");
  EXPECT_EQ(json["firstHop"], "192.0.2.8:1");

  // Different first hops for streams and datagrams: none is reported.
  auto split = ParseTunnelConfig(
      "transport: {$type: tcpudp, tcp: 'ss://aes-128-gcm:s@192.0.2.1:1', udp: {$type: shadowsocks, "
      "endpoint: '192.0.2.2:1', cipher: aes-128-gcm, secret: s}}");
  ASSERT_EQ(split.Error, nullptr);
  EXPECT_EQ(nlohmann::json::parse(split.Value)["firstHop"], "");

  auto required =
      ParseTunnelConfig("error: {code: required_leg_unavailable, message: 'leg down', tag: eu-1}");
  ASSERT_NE(required.Error, nullptr);
  EXPECT_EQ(
      *platerrors::MarshalJSONString(required.Error),
      R"({"code":"ERR_REQUIRED_ROUTE_UNAVAILABLE","message":"leg down","details":{"origin":"backend","tag":"eu-1"}})");

  auto provider = ParseTunnelConfig("error: {code: 7, message: 'no service', details: 'pay up'}");
  ASSERT_NE(provider.Error, nullptr);
  EXPECT_EQ(*platerrors::MarshalJSONString(provider.Error),
            R"({"code":"ERR_PROVIDER","message":"no service","details":{"details":"pay up"}})");

  auto bad = ParseTunnelConfig("[1, 2]");
  ASSERT_NE(bad.Error, nullptr);
  EXPECT_EQ(bad.Error->Code, "ERR_INVALID_CONFIG");
  EXPECT_EQ(bad.Error->Message.rfind("failed to parse: ", 0), 0u);

  auto broken = ParseTunnelConfig("transport: 'ss://rc4:s@h:1'");
  ASSERT_NE(broken.Error, nullptr);
  EXPECT_EQ(broken.Error->Message, "failed to create transport");
}

TEST(EraseServiceStorageTest, RemovesOneServiceFolderOnly) {
  auto base = std::filesystem::temp_directory_path() / ("vl-erase-" + std::to_string(getpid()));
  std::filesystem::create_directories(base / "services" / "svc1" / "deep");
  std::filesystem::create_directories(base / "outside");
  GetBackendConfig().SetDataDir(base.string());
  EXPECT_TRUE(EraseServiceStorage("svc1"));
  EXPECT_FALSE(std::filesystem::exists(base / "services" / "svc1"));
  EXPECT_TRUE(EraseServiceStorage("never-existed"));
  for (std::string id : {"", ".", "..", "../outside", "a/b"}) {
    EXPECT_FALSE(EraseServiceStorage(id)) << id;
  }
  EXPECT_TRUE(std::filesystem::exists(base / "outside"));
  auto viaMethod = InvokeMethod(MethodEraseServiceStorage, "..");
  ASSERT_NE(viaMethod.Error, nullptr);
  GetBackendConfig().SetDataDir("");
  std::filesystem::remove_all(base);
}

class NamedDialer final : public net::StreamDialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  net::Task<net::Result<std::shared_ptr<net::StreamConn>>> DialStream(net::Context,
                                                                      net::Destination) override {
    co_return util::fail(name_);
  }

 private:
  std::string name_;
};

TEST(IPTableDialerTest, LongestPrefixThenDefault) {
  boost::asio::io_context io;
  IPTableStreamDialer table;
  auto dial = [&](const std::string& addr) {
    auto r = testing_support::run(
        io, table.DialStream(util::Context::background(), testing_support::dest(addr)));
    return r ? std::string("connected") : r.error().text();
  };
  EXPECT_EQ(dial("10.1.2.3:80"), "no dialer available for address 10.1.2.3:80");
  ASSERT_TRUE(table.Add("10.0.0.0/8", std::make_shared<NamedDialer>("wide")));
  ASSERT_TRUE(table.Add("10.1.0.0/16", std::make_shared<NamedDialer>("narrow")));
  ASSERT_TRUE(table.Add("2001:db8::/32", std::make_shared<NamedDialer>("v6")));
  EXPECT_FALSE(table.Add("10.0.0.0/33", nullptr));
  table.SetDefault(std::make_shared<NamedDialer>("default"));
  EXPECT_EQ(dial("10.1.2.3:80"), "narrow");
  EXPECT_EQ(dial("10.9.9.9:80"), "wide");
  EXPECT_EQ(dial("[2001:db8::1]:443"), "v6");
  EXPECT_EQ(dial("example.com:443"), "default");
}

// What the route is, asked of the client, is answered by its transport through every wrapper;
// a swapped transport serves the next dial while the client stays the same object.
TEST(ClientTest, CapabilitiesAndSwapSeeThroughToTheTransport) {
  boost::asio::io_context io;
  auto built = ClientConfig{}.New("k", "transport: 'ss://aes-128-gcm:s@192.0.2.1:8388'");
  ASSERT_NE(built.Client, nullptr);
  EXPECT_TRUE(built.Client->singleRoute());
  EXPECT_EQ(config::policy::KnownUDPUnsupported(built.Client), "");

  auto blocked = std::make_shared<config::policy::blackholePacketListener>(built.Client->pl().impl);
  Client client(
      config::StreamDialer{{net::ConnType::kTunneled, ""}, std::make_shared<NamedDialer>("first")},
      config::PacketListener{{net::ConnType::kTunneled, ""}, blocked});
  EXPECT_EQ(config::policy::KnownUDPUnsupported(std::shared_ptr<net::PacketListener>(
                std::shared_ptr<Client>(&client, [](Client*) {}))),
            "the blockUDP traffic policy drops all UDP");
  EXPECT_FALSE(client.singleRoute());

  auto dial = [&] {
    auto r = testing_support::run(
        io, client.DialStream(util::Context::background(), testing_support::dest("10.0.0.1:80")));
    return r ? std::string("connected") : r.error().text();
  };
  EXPECT_EQ(dial(), "first");
  client.swapTransport(
      config::StreamDialer{{net::ConnType::kTunneled, ""}, std::make_shared<NamedDialer>("second")},
      config::PacketListener{{net::ConnType::kTunneled, ""}, blocked}, 7);
  EXPECT_EQ(dial(), "second");
  EXPECT_EQ(client.transport()->epoch, 7u);
}

// The exported check given a Client: TCP proven against a real HTTP server, UDP reported with the
// reason the client's route gives instead of waiting for a probe that cannot pass. The probe's
// resolver here is a socket that never answers, so only the route's reason can settle UDP early.
class ReasonListener final : public net::PacketListener {
 public:
  explicit ReasonListener(std::shared_ptr<net::PacketListener> inner) : inner_(std::move(inner)) {}
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context ctx) override {
    auto listen = inner_->ListenPacket(std::move(ctx));
    co_return co_await std::move(listen);
  }
  std::string knownUDPUnsupportedReason() const override { return "this route carries no UDP"; }

 private:
  std::shared_ptr<net::PacketListener> inner_;
};

TEST(ClientTest, ExportedCheckReportsTheRoutesUdpReason) {
  testing_support::NginxServer nginx(std::map<std::string, std::string>{{"generate_204", ""}});
  boost::asio::io_context silentIo;
  boost::asio::ip::udp::socket silent(silentIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto savedURLs = connectivity::testURLs();
  const auto savedResolver = connectivity::probeResolver();
  connectivity::setTestURLs({"http://" + nginx.addr() + "/generate_204"});
  connectivity::setProbeResolver(silent.local_endpoint());
  auto tcp = std::make_shared<net::TCPDialer>(net::Env::process());
  auto udp = std::make_shared<net::UDPDialer>(net::Env::process());
  auto client =
      std::make_shared<Client>(config::StreamDialer{{net::ConnType::kTunneled, ""}, tcp},
                               config::PacketListener{{net::ConnType::kTunneled, ""},
                                                      std::make_shared<ReasonListener>(udp)});
  auto r = connectivity::CheckTCPAndUDPConnectivity(client, client);
  connectivity::setTestURLs(savedURLs);
  connectivity::setProbeResolver(savedResolver);
  EXPECT_FALSE(r.tcp) << r.tcp->Error();
  ASSERT_TRUE(r.udp);
  EXPECT_EQ(r.udp->Message, "UDP is not carried by this route: this route carries no UDP");
}

// The whole path from an access key to a byte stream through a real ss-server.
TEST(ClientEndToEndTest, AccessKeyThroughSsServer) {
  namespace ip = boost::asio::ip;
  // The helper waits for the line ss-server prints once its listeners are up ("listening at"
  // comes before the TCP listener accepts).
  testing_support::SsServer ss(
      {.cipher = "chacha20-ietf-poly1305", .password = "test-secret", .udp = true});
  auto port = ss.port();
  auto& server = ss.process();

  boost::asio::io_context io;
  ip::tcp::acceptor echo(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  auto echoAddr = "127.0.0.1:" + std::to_string(echo.local_endpoint().port());

  auto built = ClientConfig{}.New(
      "k", "transport: 'ss://chacha20-ietf-poly1305:test-secret@127.0.0.1:" + std::to_string(port) +
               "'");
  ASSERT_NE(built.Client, nullptr) << built.Error->Error();
  auto client = built.Client;
  auto reply = testing_support::run(io, [&]() -> util::Task<std::string> {
    auto conn =
        co_await client->DialStream(util::Context::background(), testing_support::dest(echoAddr));
    if (!conn) co_return "dial: " + conn.error().text();
    std::string hello = "hello through the tunnel";
    std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(hello.data()),
                                      hello.size());
    auto wrote = co_await (*conn)->Write(out);
    if (!wrote) co_return "write: " + wrote.error().text();
    ip::tcp::socket peer = co_await echo.async_accept(boost::asio::use_awaitable);
    std::string got(hello.size(), '\0');
    co_await boost::asio::async_read(peer, boost::asio::buffer(got), boost::asio::use_awaitable);
    co_await boost::asio::async_write(peer, boost::asio::buffer(got), boost::asio::use_awaitable);
    std::vector<std::uint8_t> in(64);
    std::string back;
    while (back.size() < hello.size()) {
      auto n = co_await (*conn)->Read(in);
      if (!n || *n == 0) break;
      back.append(in.begin(), in.begin() + static_cast<long>(*n));
    }
    (*conn)->Close();
    co_return back;
  }());
  EXPECT_EQ(reply, "hello through the tunnel");
  EXPECT_TRUE(
      server.waitForOutput("connect to 127.0.0.1:" + std::to_string(echo.local_endpoint().port())))
      << server.output();
}

}  // namespace
}  // namespace vorlane
