// The engine against real servers started on loopback: freedom, shadowsocks (ss-server), vless
// and vmess over TCP, TLS, websocket with TLS and vless over HTTP/2 (v2ray), trojan over TLS
// (trojan), and a chain whose vless leg dials through a socks5 hop (dante). Each carries 10 MB each
// way at once with equal hashes; UDP goes through every outbound that carries it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <variant>

#include "core/config/xray/leg_carriers.h"
#include "engines/xray/errors.h"
#include "engines/xray/instance.h"
#include "engines/xray/observatory.h"
#include "proto/mux/worker.h"
#include "proto/peers_v2ray.h"
#include "proto/proxy_peers.h"
#include "test_support.h"

namespace engines::xray {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::dest;
using util::Result;
using util::Task;

constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr const char* kTrojanPassword = "trojan-secret-81f";

enum class Kind {
  kFreedom,
  kShadowsocks,
  kVless,
  kVmessWsTls,
  kVlessWsTls,
  kVlessH2,
  kVlessTls,
  kVmessTcp,
  kVmessTcpTls,
  kTrojan,
  kChainSocksToVless,
  kSocksDante
};

struct Case {
  const char* name;
  Kind kind;
  // ss-server ends the whole connection (with a reset when our upload is still arriving) once the
  // destination ends its side, so through it only the download is measured.
  bool bothWaysAtOnce = true;
};

// clang-format off
const Case kStreamCases[] = {
    {"freedom", Kind::kFreedom},
    {"shadowsocks", Kind::kShadowsocks, false},
    {"vless over tcp", Kind::kVless},
    {"vmess over websocket and TLS", Kind::kVmessWsTls},
    {"vless over websocket and TLS", Kind::kVlessWsTls},
    {"vless over HTTP/2", Kind::kVlessH2},
    {"vless over TLS", Kind::kVlessTls},
    {"vmess over tcp", Kind::kVmessTcp},
    {"vmess over TLS", Kind::kVmessTcpTls},
    {"trojan over TLS", Kind::kTrojan},
    {"vless through a socks5 hop", Kind::kChainSocksToVless},
};
// clang-format on

struct Rig {
  std::variant<std::monostate, testing_support::SsServer, testing_support::TrojanServer,
               testing_support::DanteServer>
      server;
  std::unique_ptr<testing_support::V2rayProxyServer> v2ray;
  std::string outbounds;  // the JSON list
};

struct ReadAll {
  std::string data;
  std::optional<util::Error> err;
};

class XrayEnginePeersTest : public ::testing::Test {
 protected:
  XrayEnginePeersTest() : trust_(ca_.pem()), cert_(ca_.issue("DNS:localhost,IP:127.0.0.1")) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~XrayEnginePeersTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T await(Task<T> task, std::chrono::seconds limit = 60s) {
    auto f = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  static std::string server(const std::string& extra, std::uint16_t port) {
    return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + extra + "}";
  }
  // One vless outbound "out" to `port` with mux on.
  static std::string muxVlessTo(std::uint16_t port) {
    return R"([{"tag":"out","protocol":"vless","settings":{"vnext":[)" +
           server(R"(,"users":[{"id":")" + std::string(kId) + R"(","encryption":"none"}])", port) +
           R"(]},"mux":{"enabled":true,"concurrency":8}}])";
  }

  void start(Rig& rig, Kind kind) {
    auto vlessTo = [](std::uint16_t port, const std::string& stream) {
      return R"({"tag":"out","protocol":"vless","settings":{"vnext":[)" +
             server(R"(,"users":[{"id":")" + std::string(kId) + R"(","encryption":"none"}])",
                    port) +
             R"(]},"streamSettings":)" + stream + "}";
    };
    switch (kind) {
      case Kind::kFreedom:
        rig.outbounds = R"([{"tag":"out","protocol":"freedom"}])";
        return;
      case Kind::kShadowsocks: {
        auto& ss = rig.server.emplace<testing_support::SsServer>(
            testing_support::SsServer::Options{.udp = true});
        rig.outbounds = R"([{"tag":"out","protocol":"shadowsocks","settings":{"servers":[)" +
                        server(R"(,"method":"chacha20-ietf-poly1305","password":")" +
                                   ss.options().password + "\"",
                               ss.port()) +
                        "]}}]";
        return;
      }
      case Kind::kVless:
      case Kind::kVmessWsTls:
      case Kind::kVlessWsTls:
      case Kind::kVlessH2:
      case Kind::kVlessTls:
      case Kind::kVmessTcp:
      case Kind::kVmessTcpTls:
      case Kind::kChainSocksToVless: {
        rig.v2ray = std::make_unique<testing_support::V2rayProxyServer>(
            kId,
            std::vector<testing_support::V2rayProxyServer::Inbound>{
                {"vless", "tcp"},
                {"vmess", "ws", true, "/ws"},
                {"vless", "ws", true, "/vws"},
                {"vless", "http", true, "/h2", {"localhost"}},
                {"vmess", "tcp"},
                {"vmess", "tcp", true},
                {"vless", "tcp", true}},
            cert_);
        const std::string tls = R"("security":"tls","tlsSettings":{"serverName":"localhost"})";
        auto vmessTo = [&](std::uint16_t port, const std::string& stream) {
          return R"([{"tag":"out","protocol":"vmess","settings":{"vnext":[)" +
                 server(
                     R"(,"users":[{"id":")" + std::string(kId) + R"(","security":"aes-128-gcm"}])",
                     port) +
                 R"(]},"streamSettings":)" + stream + "}]";
        };
        if (kind == Kind::kVlessWsTls) {
          rig.outbounds = "[" +
                          vlessTo(rig.v2ray->port(2),
                                  R"({"network":"ws","wsSettings":{"path":"/vws"},)" + tls + "}") +
                          "]";
          return;
        }
        if (kind == Kind::kVlessH2) {
          rig.outbounds =
              "[" +
              vlessTo(rig.v2ray->port(3),
                      R"({"network":"http","httpSettings":{"path":"/h2","host":["localhost"]},)" +
                          tls + "}") +
              "]";
          return;
        }
        if (kind == Kind::kVlessTls) {
          rig.outbounds = "[" + vlessTo(rig.v2ray->port(6), "{" + tls + "}") + "]";
          return;
        }
        if (kind == Kind::kVmessTcp) {
          rig.outbounds = vmessTo(rig.v2ray->port(4), R"({"network":"tcp"})");
          return;
        }
        if (kind == Kind::kVmessTcpTls) {
          rig.outbounds = vmessTo(rig.v2ray->port(5), "{" + tls + "}");
          return;
        }
        if (kind == Kind::kVless) {
          rig.outbounds = "[" + vlessTo(rig.v2ray->port(0), R"({"network":"tcp"})") + "]";
        } else if (kind == Kind::kVmessWsTls) {
          rig.outbounds =
              R"([{"tag":"out","protocol":"vmess","settings":{"vnext":[)" +
              server(R"(,"users":[{"id":")" + std::string(kId) + R"(","security":"aes-128-gcm"}])",
                     rig.v2ray->port(1)) +
              R"(]},"streamSettings":{"network":"ws","security":"tls",
                             "wsSettings":{"path":"/ws"},"tlsSettings":{"serverName":"localhost"}}}])";
        } else {
          auto& dante = rig.server.emplace<testing_support::DanteServer>();
          rig.outbounds = "[" +
                          vlessTo(rig.v2ray->port(0), R"({"sockopt":{"dialerProxy":"hop"}})") +
                          R"(,{"tag":"hop","protocol":"socks","settings":{"servers":[)" +
                          server("", dante.port()) + "]}}]";
        }
        return;
      }
      case Kind::kTrojan: {
        auto& trojan = rig.server.emplace<testing_support::TrojanServer>(kTrojanPassword, cert_);
        rig.outbounds =
            R"([{"tag":"out","protocol":"trojan","settings":{"servers":[)" +
            server(R"(,"password":")" + std::string(kTrojanPassword) + "\"", trojan.port()) +
            R"(]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost"}}}])";
        return;
      }
      case Kind::kSocksDante: {
        auto& dante = rig.server.emplace<testing_support::DanteServer>();
        rig.outbounds = R"([{"tag":"out","protocol":"socks","settings":{"servers":[)" +
                        server("", dante.port()) + "]}}]";
        return;
      }
    }
  }

  std::shared_ptr<Instance> instance(const Rig& rig) {
    InstanceOptions o;
    o.env = testing_support::env(io_.get_executor(), clock_, protector_);
    o.allowLocalServers = true;
    o.systemDialer = dialer_;
    auto inst = engine_.CreateInstance(R"({"outbounds":)" + rig.outbounds + "}", o);
    if (!inst) throw std::runtime_error(inst.error().text());
    if (auto r = (*inst)->Start(); !r) throw std::runtime_error(r.error().text());
    return *inst;
  }

  Task<Result<std::shared_ptr<Link>>> dispatch(std::shared_ptr<Instance> inst,
                                               std::shared_ptr<Session> s, net::Destination d) {
    auto t = inst->Dispatch(util::Context::background(), std::move(s), std::move(d));
    co_return co_await std::move(t);
  }
  static Task<Result<void>> writeAll(std::shared_ptr<Link> to, const std::string& data) {
    for (std::size_t off = 0, piece = 1000; off < data.size(); off += piece, piece += 7919) {
      auto part = std::string_view(data).substr(off, piece);
      auto w =
          to->Write(std::span(reinterpret_cast<const std::uint8_t*>(part.data()), part.size()));
      if (auto ok = co_await std::move(w); !ok) co_return ok;
    }
    co_return Result<void>{};
  }
  static Task<ReadAll> readAll(std::shared_ptr<Link> c, std::size_t limit) {
    ReadAll out;
    std::vector<std::uint8_t> buf(64 * 1024);
    while (out.data.size() < limit) {
      auto r = c->Read(buf);
      auto n = co_await std::move(r);
      if (!n) {
        out.err = n.error();
        break;
      }
      if (*n == 0) break;
      out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  util::RealClock clock_{io_.get_executor()};
  net::SocketProtector protector_;
  std::shared_ptr<ProtectedSystemDialer> dialer_ = std::make_shared<ProtectedSystemDialer>(
      testing_support::env(io_.get_executor(), clock_, protector_));
  XrayEngine engine_;
  testing_support::TestCa ca_;
  testing_support::TrustedCaFile trust_;
  testing_support::CertPair cert_;
  testing_support::EchoDestination destination_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Link>> keep_;  // links a test holds open until its end
};

TEST_F(XrayEnginePeersTest, TenMegabytesEachWayThroughEveryOutboundArriveWhole) {
  const std::string& down = testing_support::EchoDestination::bulk();
  // Both ways at once, the destination ends only after the whole uplink came: through a server
  // without half-close (trojan) its end would otherwise meet the uplink in flight and reset it.
  const std::string both = "b" + testing_support::pseudoRandomText(down.size(), 5);
  std::size_t ended = 0;
  for (const Case& c : kStreamCases) {
    SCOPED_TRACE(c.name);
    const std::string up = c.bothWaysAtOnce ? both : std::string("B");
    Rig rig;
    start(rig, c.kind);
    auto inst = instance(rig);
    auto session = std::make_shared<Session>();
    std::vector<std::string> errors;
    session->errorSink = [&errors](const util::Error& e) { errors.push_back(e.text()); };
    auto link =
        await(dispatch(inst, session, dest("127.0.0.1:" + std::to_string(destination_.port()))));
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ((*link)->outboundTag(), "out");

    auto readTask = readAll(*link, down.size());
    auto read = asio::co_spawn(io_, std::move(readTask), asio::use_future);
    auto wrote = await(writeAll(*link, up), 120s);
    ASSERT_TRUE(wrote) << wrote.error().text();
    ASSERT_EQ(read.wait_for(120s), std::future_status::ready);
    auto got = read.get();
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(got.data.size(), down.size());
    EXPECT_EQ(testing_support::sha256Hex(got.data), testing_support::sha256Hex(down));
    EXPECT_EQ((*link)->bytesTaken(), up.size());
    EXPECT_EQ((*link)->bytesReceived(), down.size());
    EXPECT_EQ((*link)->uplinkQueued(), 0u);
    // Taken by the outbound is not yet on the wire: end the uplink and wait for the destination to
    // see its end before closing (a hard close may cut what is still being written).
    ASSERT_TRUE((*link)->CloseWrite());
    auto atDestination = destination_.ended(ended++);
    (*link)->Close();
    ASSERT_TRUE(atDestination);
    EXPECT_EQ(testing_support::sha256Hex(atDestination->received),
              testing_support::sha256Hex(std::string_view(up).substr(1)));
    EXPECT_TRUE(errors.empty());
    if (c.kind == Kind::kChainSocksToVless) {
      EXPECT_EQ(session->outboundChain(), (std::vector<std::string>{"out", "hop"}));
    } else {
      EXPECT_EQ(session->outboundChain(), std::vector<std::string>{"out"});
    }
    inst->Close();
  }
  EXPECT_GT(dialer_->socketRequests(), 0u);
}

// Only outbounds whose server carries a half-close: a direct connection and dante (ss-server ends
// the whole connection at the client's end of stream).
TEST_F(XrayEnginePeersTest, AnEndOfUplinkReachesTheDestinationAndTheLinkSaysSo) {
  for (Kind kind : {Kind::kFreedom, Kind::kSocksDante}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig rig;
    start(rig, kind);
    auto inst = instance(rig);
    auto link = await(dispatch(inst, std::make_shared<Session>(),
                               dest("127.0.0.1:" + std::to_string(destination_.port()))));
    ASSERT_TRUE(link) << link.error().text();
    ASSERT_TRUE(await(writeAll(*link, "Rsome bytes to echo")));
    EXPECT_FALSE((*link)->uplinkEnded());
    ASSERT_TRUE((*link)->CloseWrite());
    // The destination answers only after it saw the end: by then the outbound passed it on.
    auto got = await(readAll(*link, 1 << 20));
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(got.data, "some bytes to echo");
    EXPECT_TRUE((*link)->uplinkEnded());
    EXPECT_TRUE((*link)->finTaken());
    inst->Close();
  }
}

TEST_F(XrayEnginePeersTest, UdpEchoThroughEveryOutboundThatCarriesUdp) {
  for (Kind kind : {Kind::kShadowsocks, Kind::kSocksDante, Kind::kFreedom, Kind::kVless,
                    Kind::kVmessWsTls, Kind::kTrojan}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Rig rig;
    start(rig, kind);
    auto inst = instance(rig);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> answers;
    auto udp = inst->NewUDPDispatcher(
        util::Context::background(), std::make_shared<Session>(),
        [&](std::span<const std::uint8_t> p, const net::Destination& from) {
          std::lock_guard lock(mu);
          answers.emplace_back(std::string(p.begin(), p.end()), from.hostPort());
          cv.notify_all();
        });
    auto to = dest("127.0.0.1:" + std::to_string(destination_.udpPort()), net::Network::kUdp);
    // UDP may lose a datagram: a few tries, each waiting a bounded time for its answer.
    bool heard = false;
    for (int attempt = 0; attempt < 5 && !heard; ++attempt) {
      udp->Dispatch(to, std::vector<std::uint8_t>{'p', 'i', 'n', 'g'});
      std::unique_lock lock(mu);
      heard = cv.wait_for(lock, 3s, [&] { return !answers.empty(); });
    }
    ASSERT_TRUE(heard);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(answers.front().first, "ping");
      EXPECT_EQ(answers.front().second, to.hostPort());
    }
    udp->RemoveRay();
    inst->Close();
  }
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

TEST_F(XrayEnginePeersTest, TheObservatoryCallsASubjectAliveOnlyWhenItsProbeAnswers204) {
  testing_support::TcpPeer page(testing_support::TcpPeer::Mode::kGreet,
                                "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  testing_support::TcpPeer wrong(testing_support::TcpPeer::Mode::kGreet,
                                 "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  Rig rig;
  rig.outbounds = R"([{"tag":"leg-good","protocol":"freedom"},
      {"tag":"leg-hole","protocol":"blackhole"},
      {"tag":"leg-wrong","protocol":"freedom","settings":{"redirect":")" +
                  wrong.addr() + R"("}},
      {"tag":"other","protocol":"freedom"}])";
  auto inst = instance(rig);
  Observatory::Options o;
  o.subjectSelector = {"leg-"};
  o.probeURL = "http://" + page.addr() + "/generate_204";
  o.sampling = 2;  // as a burstObservatory: the load measure keeps the last two probes
  auto obs = std::make_shared<Observatory>(inst, io_.get_executor(), clock_, o);
  for (int round = 0; round < 3; ++round) await(obs->probeRound());
  auto members = obs->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].tag, "leg-good");
  EXPECT_TRUE(members[0].alive);
  EXPECT_GE(members[0].delayMs, 0);
  EXPECT_EQ(members[0].samples, 2);
  EXPECT_EQ(members[0].sampleFails, 0);
  for (std::size_t i = 1; i < members.size(); ++i) {
    EXPECT_FALSE(members[i].alive) << members[i].tag;
    EXPECT_EQ(members[i].fails, 3) << members[i].tag;
    EXPECT_EQ(members[i].samples, 2) << members[i].tag;
    EXPECT_EQ(members[i].sampleFails, 2) << members[i].tag;
  }
  EXPECT_EQ(page.accepted(), 3);
  EXPECT_EQ(wrong.accepted(), 3);
  obs->Close();
  inst->Close();
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

TEST_F(XrayEnginePeersTest,
       EverySocketPassesTheDialerControllerBeforeItConnectsAndThePostDialHook) {
  struct Seen {
    std::string what;
    bool connected;  // the socket had a peer already when the controller saw it
  };
  std::mutex mu;
  std::vector<Seen> controlled;
  std::vector<std::string> postDialed;
  dialer_->setController([&](std::string_view network, std::string_view address, int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const bool connected = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
    std::lock_guard lock(mu);
    controlled.push_back({std::string(network) + " " + std::string(address), connected});
    return util::Result<void>{};
  });
  dialer_->setPostDial([&](const util::Context& ctx, const std::shared_ptr<net::StreamConn>& conn) {
    auto s = sessionOf(ctx);
    std::lock_guard lock(mu);
    postDialed.push_back(s ? s->lastOutbound() : "no session");
  });
  auto snapshot = [&] {
    std::lock_guard lock(mu);
    auto out = controlled;
    controlled.clear();
    return out;
  };
  const std::string echoAt = "127.0.0.1:" + std::to_string(destination_.port());

  // A stream through a chain: one socket, to the socks5 hop, made for the hop.
  {
    Rig rig;
    start(rig, Kind::kChainSocksToVless);
    auto inst = instance(rig);
    testing_support::TcpPeer echo(testing_support::TcpPeer::Mode::kEcho);
    auto link = await(dispatch(inst, std::make_shared<Session>(), dest(echo.addr())));
    ASSERT_TRUE(link) << link.error().text();
    ASSERT_TRUE(await(writeAll(*link, "chained")));
    auto got = await(readAll(*link, 7));
    EXPECT_EQ(got.data, "chained");
    (*link)->Close();
    auto seen = snapshot();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].what,
              "tcp 127.0.0.1:" +
                  std::to_string(std::get<testing_support::DanteServer>(rig.server).port()));
    EXPECT_FALSE(seen[0].connected);
    std::lock_guard lock(mu);
    EXPECT_EQ(postDialed, std::vector<std::string>{"hop"});
    inst->Close();
  }

  // UDP: freedom sends from a socket of its own; socks5 associates over TCP and relays over a UDP
  // socket connected to the relay. Every one of them passed the controller unconnected.
  struct UdpCase {
    Kind kind;
    std::vector<std::string> wantPrefixes;
  };
  for (const UdpCase& c : {UdpCase{Kind::kFreedom, {"udp "}},
                           UdpCase{Kind::kSocksDante, {"tcp 127.0.0.1:", "udp 127.0.0.1:"}}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Rig rig;
    start(rig, c.kind);
    auto inst = instance(rig);
    std::mutex amu;
    std::condition_variable cv;
    int answers = 0;
    auto udp = inst->NewUDPDispatcher(util::Context::background(), std::make_shared<Session>(),
                                      [&](std::span<const std::uint8_t>, const net::Destination&) {
                                        std::lock_guard lock(amu);
                                        ++answers;
                                        cv.notify_all();
                                      });
    auto to = dest("127.0.0.1:" + std::to_string(destination_.udpPort()), net::Network::kUdp);
    bool heard = false;
    for (int attempt = 0; attempt < 5 && !heard; ++attempt) {
      udp->Dispatch(to, std::vector<std::uint8_t>{'p', 'i', 'n', 'g'});
      std::unique_lock lock(amu);
      heard = cv.wait_for(lock, 3s, [&] { return answers > 0; });
    }
    ASSERT_TRUE(heard);
    udp->RemoveRay();
    auto seen = snapshot();
    ASSERT_EQ(seen.size(), c.wantPrefixes.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].what.rfind(c.wantPrefixes[i], 0), 0u) << seen[i].what;
      EXPECT_FALSE(seen[i].connected) << seen[i].what;
    }
    inst->Close();
  }

  // A controller that refuses fails the dial with its reason, and no connection is made.
  Rig rig;
  start(rig, Kind::kFreedom);
  auto inst = instance(rig);
  dialer_->setController([](std::string_view, std::string_view, int) -> util::Result<void> {
    return util::fail(util::Error("refused by the controller", util::ErrorFlag::kLocalNetwork));
  });
  std::optional<util::Error> reported;
  auto session = std::make_shared<Session>();
  session->errorSink = [&](const util::Error& e) {
    std::lock_guard lock(mu);
    reported = e;
  };
  auto refused = await(dispatch(inst, session, dest(echoAt)));
  ASSERT_TRUE(refused);
  auto got = await(readAll(*refused, 1 << 20));
  ASSERT_TRUE(got.err);
  EXPECT_EQ(kindOf(*got.err), ErrorKind::kClosed);
  std::lock_guard lock(mu);
  ASSERT_TRUE(reported);
  EXPECT_NE(reported->text().find("refused by the controller"), std::string::npos);
  EXPECT_EQ(kindOf(*reported), ErrorKind::kLocalNetwork);
  inst->Close();
}

TEST_F(XrayEnginePeersTest, MuxStreamsShareACarrierUntilRetiredAndOwnCarrierSessionsSkipIt) {
  testing_support::TcpPeer echo(testing_support::TcpPeer::Mode::kEcho);
  testing_support::V2rayProxyServer v2ray(
      kId, std::vector<testing_support::V2rayProxyServer::Inbound>{{"vless", "tcp"}}, cert_);
  testing_support::CountingForwarder forwarder(v2ray.port(0));
  Rig rig;
  rig.outbounds = muxVlessTo(forwarder.port());
  auto inst = instance(rig);
  auto roundTrip = [&](std::shared_ptr<Session> s, const std::string& text) -> std::string {
    auto link = await(dispatch(inst, std::move(s), dest(echo.addr())));
    if (!link) return "dispatch: " + link.error().text();
    auto wrote = await(writeAll(*link, text));
    if (!wrote) return "write: " + wrote.error().text();
    auto got = await(readAll(*link, text.size()));
    keep_.push_back(*link);
    return got.err ? "read: " + got.err->text() : got.data;
  };
  EXPECT_EQ(roundTrip(std::make_shared<Session>(), "one"), "one");
  EXPECT_EQ(roundTrip(std::make_shared<Session>(), "two"), "two");
  EXPECT_EQ(forwarder.connections(), 1);

  inst->RetireTransportConnections("out");
  EXPECT_EQ(roundTrip(std::make_shared<Session>(), "three"), "three");
  EXPECT_EQ(forwarder.connections(), 2);

  auto own = std::make_shared<Session>();
  own->ownCarrier = true;
  EXPECT_EQ(roundTrip(own, "four"), "four");
  EXPECT_EQ(forwarder.connections(), 3);
  for (auto& l : keep_) l->Close();
  inst->Close();
}

// The selector's carrier hold on a leg: only a leg of the running instance is retired, and the
// next stream on it opens a new carrier.
TEST_F(XrayEnginePeersTest, LegCarriersRetireOnlyALegOfTheLiveInstance) {
  testing_support::TcpPeer echo(testing_support::TcpPeer::Mode::kEcho);
  testing_support::V2rayProxyServer v2ray(
      kId, std::vector<testing_support::V2rayProxyServer::Inbound>{{"vless", "tcp"}}, cert_);
  testing_support::CountingForwarder forwarder(v2ray.port(0));
  Rig rig;
  rig.outbounds = muxVlessTo(forwarder.port());
  auto inst = instance(rig);
  std::shared_ptr<Instance> live = inst;
  config::xray::xrayLegCarriers carriers([&live] { return live; });
  auto roundTrip = [&](const std::string& text) -> std::string {
    auto link = await(dispatch(inst, std::make_shared<Session>(), dest(echo.addr())));
    if (!link) return "dispatch: " + link.error().text();
    auto wrote = await(writeAll(*link, text));
    if (!wrote) return "write: " + wrote.error().text();
    auto got = await(readAll(*link, text.size()));
    keep_.push_back(*link);
    return got.err ? "read: " + got.err->text() : got.data;
  };
  EXPECT_EQ(roundTrip("one"), "one");
  for (const char* tag : {"", "qv-hole", "no-such-leg"}) {
    carriers.retire(tag);
    carriers.release(tag);
  }
  EXPECT_EQ(roundTrip("two"), "two");
  EXPECT_EQ(forwarder.connections(), 1);
  carriers.retire("out");
  EXPECT_EQ(roundTrip("three"), "three");
  EXPECT_EQ(forwarder.connections(), 2);
  carriers.release("out");
  EXPECT_EQ(roundTrip("four"), "four");
  EXPECT_EQ(forwarder.connections(), 3);
  // Without a running instance nothing is touched.
  live = nullptr;
  carriers.retire("out");
  EXPECT_EQ(roundTrip("five"), "five");
  EXPECT_EQ(forwarder.connections(), 3);
  for (auto& l : keep_) l->Close();
  inst->Close();
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

// A leastPing balancer over a dead leg (nothing listens at its server) and a live one: once the
// observatory's first round is in, new dials take the live leg, though the dead one comes first.
TEST_F(XrayEnginePeersTest, ALeastPingBalancerSendsNewDialsToTheLiveLegAfterTheFirstRound) {
  testing_support::TcpPeer page(testing_support::TcpPeer::Mode::kGreet,
                                "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n");
  testing_support::SsServer ss(testing_support::SsServer::Options{});
  // A port that was just free: nothing listens there.
  const std::uint16_t nobody = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  auto ssLeg = [&](const std::string& tag, std::uint16_t port) {
    return R"({"tag":")" + tag + R"(","protocol":"shadowsocks","settings":{"servers":[)" +
           server(
               R"(,"method":"chacha20-ietf-poly1305","password":")" + ss.options().password + "\"",
               port) +
           "]}}";
  };
  InstanceOptions o;
  o.env = testing_support::env(io_.get_executor(), clock_, protector_);
  o.allowLocalServers = true;
  o.systemDialer = dialer_;
  const std::string config =
      R"({"outbounds":[)" + ssLeg("leg-dead", nobody) + "," + ssLeg("leg-live", ss.port()) +
      R"(],"routing":{"balancers":[{"tag":"pool","selector":["leg-"],"strategy":{"type":"leastPing"}}],
          "rules":[{"network":"tcp","balancerTag":"pool"}]},
        "observatory":{"subjectSelector":["leg-"],"probeURL":"http://)" +
      page.addr() + R"(/generate_204","probeInterval":"1h"}})";
  auto inst = engine_.CreateInstance(config, o);
  ASSERT_TRUE(inst) << inst.error().text();
  ASSERT_TRUE((*inst)->Start());
  // The first round runs at the start; its results show in the members (polled: nothing in the
  // engine signals a finished round).
  bool judged = false;
  for (int i = 0; i < 500 && !judged; ++i) {
    auto members = (*inst)->ObservatoryMembers();
    judged = members.size() == 2 && std::all_of(members.begin(), members.end(),
                                                [](auto& m) { return m.alive || m.fails > 0; });
    if (!judged) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(judged);
  for (int i = 0; i < 6; ++i) {
    auto link = await(dispatch(*inst, std::make_shared<Session>(),
                               dest("127.0.0.1:" + std::to_string(destination_.port()))));
    ASSERT_TRUE(link) << link.error().text();
    EXPECT_EQ((*link)->outboundTag(), "leg-live") << i;
    (*link)->Close();
  }
  (*inst)->Close();
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

// Two instances over the same mux leg: each stream's session names the worker it rides on, and
// the worker names its instance, so the carriers' bookkeeping and the retired-worker hold tell
// the workers of the two instances apart. A stream with a carrier of its own rides on none.
TEST_F(XrayEnginePeersTest, AMuxStreamsSessionNamesItsWorkerAndTheWorkerItsInstance) {
  testing_support::TcpPeer echo(testing_support::TcpPeer::Mode::kEcho);
  testing_support::V2rayProxyServer v2ray(
      kId, std::vector<testing_support::V2rayProxyServer::Inbound>{{"vless", "tcp"}}, cert_);
  Rig rig;
  rig.outbounds = muxVlessTo(v2ray.port(0));
  auto first = instance(rig);
  auto second = instance(rig);
  auto ride = [&](const std::shared_ptr<Instance>& inst, std::shared_ptr<Session> s) {
    auto link = await(dispatch(inst, s, dest(echo.addr())));
    if (!link) return std::string("dispatch: ") + link.error().text();
    auto wrote = await(writeAll(*link, "mux"));
    if (!wrote) return "write: " + wrote.error().text();
    auto got = await(readAll(*link, 3));
    keep_.push_back(*link);
    return got.err ? "read: " + got.err->text() : got.data;
  };
  auto a = std::make_shared<Session>();
  auto a2 = std::make_shared<Session>();
  auto b = std::make_shared<Session>();
  ASSERT_EQ(ride(first, a), "mux");
  ASSERT_EQ(ride(first, a2), "mux");
  ASSERT_EQ(ride(second, b), "mux");
  ASSERT_TRUE(a->muxWorker());
  ASSERT_TRUE(b->muxWorker());
  EXPECT_EQ(a->muxWorker(), a2->muxWorker());  // one carrier for both streams of an instance
  EXPECT_NE(a->muxWorker(), b->muxWorker());
  EXPECT_EQ(a->muxWorker()->owner(), first->id());
  EXPECT_EQ(b->muxWorker()->owner(), second->id());
  EXPECT_NE(first->id(), second->id());

  auto own = std::make_shared<Session>();
  own->ownCarrier = true;
  ASSERT_EQ(ride(first, own), "mux");
  EXPECT_FALSE(own->muxWorker());
  for (auto& l : keep_) l->Close();
  first->Close();
  second->Close();
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

// A ClientHello made by hand in OpenSSL's extension order (groups, ALPN, signature algorithms),
// as hex; `alien` puts compress_certificate, which OpenSSL never sends, in front.
std::string handMadeHello(bool alien) {
  std::vector<std::uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);                           // random
  body.push_back(0);                                           // session id
  for (std::uint8_t b : {0, 4, 0x13, 0x01, 0xc0, 0x2f, 1, 0})  // suites, compression
    body.push_back(b);
  std::vector<std::uint8_t> exts;
  if (alien)
    for (std::uint8_t b : {0, 27, 0, 3, 2, 0, 2}) exts.push_back(b);
  for (std::uint8_t b : {0, 10, 0, 6, 0, 4, 0, 0x1d, 0, 0x17}) exts.push_back(b);
  for (std::uint8_t b : {0, 16, 0, 11, 0, 9, 8}) exts.push_back(b);
  for (char c : std::string("http/1.1")) exts.push_back(static_cast<std::uint8_t>(c));
  for (std::uint8_t b : {0, 13, 0, 8, 0, 6, 8, 4, 4, 1, 4, 3}) exts.push_back(b);
  body.push_back(static_cast<std::uint8_t>(exts.size() >> 8));
  body.push_back(static_cast<std::uint8_t>(exts.size() & 0xff));
  body.insert(body.end(), exts.begin(), exts.end());
  std::vector<std::uint8_t> hello = {1, 0, static_cast<std::uint8_t>(body.size() >> 8),
                                     static_cast<std::uint8_t>(body.size() & 0xff)};
  hello.insert(hello.end(), body.begin(), body.end());
  std::string hex;
  for (auto b : hello) {
    static const char* d = "0123456789abcdef";
    hex += d[b >> 4];
    hex += d[b & 15];
  }
  return hex;
}

// The instance's TLS extras reach its outbounds' handshakes: a raw hello OpenSSL can send is the
// hello of a vless-over-TLS leg that then carries data; one it cannot send is REJECTED with its
// reason and the leg connects with its named fingerprint; the PQ switch leaves its stamp.
TEST_F(XrayEnginePeersTest, TheInstancesRawClientHelloIsItsTlsHelloOrIsRejectedWithItsReason) {
  testing_support::TcpPeer echo(testing_support::TcpPeer::Mode::kEcho);
  Rig rig;
  start(rig, Kind::kVlessTls);
  struct Case {
    const char* name;
    TlsExtras tls;
    bool applied;
    std::vector<std::string> notes;
  };
  const Case cases[] = {
      {"applied", {handMadeHello(false), false}, true, {}},
      {"rejected",
       {handMadeHello(true), false},
       false,
       {"clientHelloRaw REJECTED (tls: clientHelloRaw: extension 27 is not one OpenSSL sends) — "
        "falling back to the named fingerprint"}},
      {"no post-quantum groups",
       {"", true},
       false,
       {"allowPQ=false: X25519MLKEM768 stripped from the ClientHello (only correct for a node "
        "whose Xray predates 25.5.16)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceOptions o;
    o.env = testing_support::env(io_.get_executor(), clock_, protector_);
    o.allowLocalServers = true;
    o.systemDialer = dialer_;
    o.tls = c.tls;
    auto inst = engine_.CreateInstance(R"({"outbounds":)" + rig.outbounds + "}", o);
    ASSERT_TRUE(inst) << inst.error().text();
    ASSERT_TRUE((*inst)->Start());
    EXPECT_EQ((*inst)->clientHelloRawApplied(), c.applied);
    EXPECT_EQ((*inst)->TlsStampNotes(), c.notes);
    auto link = await(dispatch(*inst, std::make_shared<Session>(), dest(echo.addr())));
    ASSERT_TRUE(link) << link.error().text();
    ASSERT_TRUE(await(writeAll(*link, "tls")));
    auto got = await(readAll(*link, 3));
    ASSERT_FALSE(got.err) << got.err->text();
    EXPECT_EQ(got.data, "tls");
    (*link)->Close();
    (*inst)->Close();
  }

  // What the applied hello's leg sends, as its server sees it: the raw hello's two suites (and
  // OpenSSL's renegotiation SCSV), not the named fingerprint's list.
  asio::io_context serverIo;
  asio::ip::tcp::acceptor acceptor(serverIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::promise<std::vector<std::uint8_t>> seen;
  std::thread capturer([&] {
    asio::ip::tcp::socket sock(serverIo);
    acceptor.accept(sock);
    std::vector<std::uint8_t> head(5);
    asio::read(sock, asio::buffer(head));
    std::vector<std::uint8_t> body(static_cast<std::size_t>(head[3] << 8 | head[4]));
    asio::read(sock, asio::buffer(body));
    seen.set_value(std::move(body));
  });
  InstanceOptions o;
  o.env = testing_support::env(io_.get_executor(), clock_, protector_);
  o.allowLocalServers = true;
  o.systemDialer = dialer_;
  o.tls = {handMadeHello(false), false};
  const std::string leg =
      R"({"outbounds":[{"tag":"out","protocol":"vless","settings":{"vnext":[)" +
      server(R"(,"users":[{"id":")" + std::string(kId) + R"(","encryption":"none"}])",
             acceptor.local_endpoint().port()) +
      R"(]},"streamSettings":{"security":"tls","tlsSettings":{"serverName":"localhost",
          "fingerprint":"chrome"}}}]})";
  auto inst = engine_.CreateInstance(leg, o);
  ASSERT_TRUE(inst) << inst.error().text();
  ASSERT_TRUE((*inst)->Start());
  auto link = await(dispatch(*inst, std::make_shared<Session>(), dest(echo.addr())));
  ASSERT_TRUE(link);
  auto hello = seen.get_future();
  ASSERT_EQ(hello.wait_for(20s), std::future_status::ready);
  capturer.join();
  auto body = hello.get();
  std::size_t at = 4 + 2 + 32;
  at += 1 + body.at(at);
  const std::size_t n = static_cast<std::size_t>(body.at(at) << 8 | body.at(at + 1));
  std::vector<std::uint8_t> suites(body.begin() + static_cast<long>(at + 2),
                                   body.begin() + static_cast<long>(at + 2 + n));
  EXPECT_EQ(suites, (std::vector<std::uint8_t>{0x13, 0x01, 0xc0, 0x2f, 0x00, 0xff}));
  (*link)->Close();
  (*inst)->Close();
}

}  // namespace
}  // namespace engines::xray
