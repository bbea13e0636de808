// Carriers of the real engine in closed namespaces: the sockets it dials carry TCP_USER_TIMEOUT
// and the protector's mark, and a carrier whose data the server's side drops keeps it queued
// (SIOCOUTQ above 0) until the drain gives up after its stall time, also when a stream of the
// transport closes gracefully; a retired mux leg opens a new carrier while the old one finishes
// what it carries.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/config/xray/carrier_drain.h"
#include "core/config/xray/carrier_send.h"
#include "core/config/xray/carrier_slot.h"
#include "core/config/xray/instance_build.h"
#include "core/config/xray/leg_carriers.h"
#include "core/config/xray/stream_conn.h"
#include "core/config/xray/transport.h"
#include "e2e/netns.h"
#include "e2e/world.h"
#include "engines/xray/instance.h"
#include "net/protector.h"
#include "net/tcp_socket.h"
#include "proto/peers_v2ray.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

constexpr std::uint32_t kMark = 0x5a5a;
constexpr const char* kServer = "10.203.0.2";
constexpr int kPort = 7100;

// An io thread living in the app namespace, so every socket the engine makes is made there.
class AppThread {
 public:
  explicit AppThread(const e2e::NetNs& ns) : work_(asio::make_work_guard(io)) {
    std::promise<bool> entered;
    auto ok = entered.get_future();
    thread_ = std::thread([&] {
      e2e::EnterNs in(ns);
      entered.set_value(in.ok());
      io.run();
    });
    ok_ = ok.get();
  }
  ~AppThread() {
    work_.reset();
    io.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  template <typename T>
  T await(util::Task<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

// A freedom-only instance of the real engine with the carrier hooks installed; the lines the
// hooks write are collected.
class HookedDirect {
 public:
  HookedDirect(AppThread& t, util::Clock& clock, net::SocketProtector& protector) {
    engines::xray::InstanceOptions o;
    o.env = net::Env{t.io.get_executor(), &clock, &protector, nullptr};
    auto made =
        engine_.CreateInstance(R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})", o);
    if (!made) {
      error = made.error().text();
      return;
    }
    inst = *made;
    config::xray::xrayInstallCarrierHooks(*inst, &clock, [this](const std::string& l) { note(l); });
  }
  void note(const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  }

 private:
  engines::xray::XrayEngine engine_;  // outlives the instance

 public:
  std::shared_ptr<engines::xray::Instance> inst;
  std::string error;
  std::mutex mu;
  std::vector<std::string> lines;
};

// A listening TCP socket in `ns` on `addr` (host order) and `port`; -1 on failure.
int listenIn(const e2e::NetNs& ns, std::uint32_t addr, int port) {
  e2e::EnterNs in(ns);
  if (!in.ok()) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// nftables in the server namespace drops every segment to `port` that carries data: what the
// client sends there is never acknowledged.
bool dropDataTo(const e2e::NetNs& server, int port) {
  const std::string nft = "ip netns exec " + server.name() + " nft ";
  return e2e::sh(nft + "add table inet vlc") == 0 &&
         e2e::sh(nft + "'add chain inet vlc in { type filter hook input priority 0; }'") == 0 &&
         e2e::sh(nft + "add rule inet vlc in tcp dport " + std::to_string(port) +
                 " ip length gt 100 drop") == 0;
}

TEST(CarriersE2E, EngineSocketsCarryTheGuardsAndADroppedUplinkDrainsUntilItsStall) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vlc-app"), server("vlc-srv");
  ASSERT_TRUE(e2e::linkVeth(app, "vc0", "10.203.0.1/24", server, "vc1", "10.203.0.2/24"));

  // A server that accepts into its backlog and never reads; its side drops every segment of ours
  // that carries data, so what we send stays unacknowledged.
  int listener = listenIn(server, 0x0acb0002, kPort);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(dropDataTo(server, kPort));

  AppThread t(app);
  ASSERT_TRUE(t.ok());
  util::ManualClock clock;
  net::SocketProtector protector;
  protector.configure({kMark, ""});
  HookedDirect h(t, clock, protector);
  ASSERT_TRUE(h.inst) << h.error;
  ASSERT_TRUE(h.inst->Start());

  auto slot = std::make_shared<config::xray::xrayCarrierSlot>();
  auto session = std::make_shared<engines::xray::Session>();
  session->carrierSlot = slot;
  session->forcedOutbound = "direct";
  auto dest = net::Destination::parse(std::string(kServer) + ":" + std::to_string(kPort),
                                      net::Network::kTcp);
  ASSERT_TRUE(dest);
  auto dispatching = h.inst->Dispatch(util::Context::background(), session, *dest);
  auto link = t.await(std::move(dispatching));
  ASSERT_TRUE(link) << link.error().text();
  std::vector<std::uint8_t> payload(48 * 1024, 0x61);
  auto writing = (*link)->Write(payload);
  ASSERT_TRUE(t.await(std::move(writing)));

  auto carrier = slot->peek().conn;
  ASSERT_TRUE(carrier);
  auto* sock = dynamic_cast<net::TCPSocketConn*>(carrier.get());
  ASSERT_NE(sock, nullptr);
  unsigned timeout = 0;
  std::uint32_t mark = 0;
  ASSERT_TRUE(sock->withSocket([&](int fd) {
    socklen_t len = sizeof timeout;
    ::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, &len);
    len = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  }));
  EXPECT_EQ(timeout, 30000u);
  EXPECT_EQ(mark, kMark);

  // Nothing of it was acknowledged.
  auto st = config::xray::xrayCarrierSendState(carrier);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GT(st->bytes[0], 0u);
  EXPECT_EQ(st->key[0], config::xray::kTcpEstablished);
  EXPECT_TRUE(st->waits);
  EXPECT_FALSE(st->empty);

  // The drain shuts the sending side behind the queue and waits; the queue never moves, so it
  // gives up after 30 s without progress (its clock is the test's).
  auto taken = slot->take();
  auto drain = config::xray::xrayCarrierDrainBegin(
      taken, clock.now(), config::xray::kXrayCarrierDrainStall, config::xray::kXrayCarrierDrainMax,
      config::xray::xrayCarrierSendState, true, [&](const std::string& l) { h.note(l); });
  ASSERT_TRUE(drain);
  const auto start = clock.now();
  bool over = false;
  for (int i = 0; i < 400 && !over; ++i) {
    clock.advance(config::xray::kXrayCarrierDrainPoll);
    over = drain->over(clock.now(), false);
  }
  ASSERT_TRUE(over);
  EXPECT_GE(clock.now() - start, 30s);
  EXPECT_LE(clock.now() - start, 31s);
  drain->end();
  {
    std::lock_guard lock(h.mu);
    ASSERT_FALSE(h.lines.empty());
    EXPECT_EQ(h.lines.back(),
              "[xray] a reset flow's connection was closed before its server acknowledged "
              "everything the app sent: nothing acknowledged for 30s (fix136 drain)");
    for (const auto& l : h.lines) EXPECT_EQ(l.find("10.203."), std::string::npos) << l;
  }
  // Still queued when the drain gave up: what it held never reached the server.
  auto after = config::xray::xrayCarrierSendState(carrier);
  ASSERT_TRUE(after);
  EXPECT_GT(after->bytes[0], 0u);

  (*link)->Close();
  h.inst->Close();
  ::close(listener);
}

// The server's side drops every pure acknowledgement of ours, so the server keeps re-sending data
// this side already has; the watch resets the connection after 25 s of that and the flow over it
// fails. The server's retransmission timer is capped at 1 s so the re-sends come at every sweep.
TEST(CarriersE2E, ACarrierWhoseAcknowledgementsAreLostIsResetByTheWatch) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  if (::access("/proc/sys/net/ipv4/tcp_rto_max_ms", F_OK) != 0)
    GTEST_SKIP() << "needs a kernel with tcp_rto_max_ms (6.15 or later)";
  e2e::NetNs app("vlc-app"), server("vlc-srv");
  ASSERT_TRUE(e2e::linkVeth(app, "vc0", "10.204.0.1/24", server, "vc1", "10.204.0.2/24"));
  const std::string inServer = "ip netns exec " + server.name() + " ";
  ASSERT_EQ(e2e::sh(inServer + "sysctl -qw net.ipv4.tcp_rto_max_ms=1000"), 0);
  constexpr int kAckPort = 7200;
  int listener = listenIn(server, 0x0acc0002, kAckPort);
  ASSERT_GE(listener, 0);

  AppThread t(app);
  ASSERT_TRUE(t.ok());
  util::RealClock clock(t.io.get_executor());
  net::SocketProtector protector;
  HookedDirect h(t, clock, protector);
  ASSERT_TRUE(h.inst) << h.error;
  ASSERT_TRUE(h.inst->Start());
  auto session = std::make_shared<engines::xray::Session>();
  session->forcedOutbound = "direct";
  auto dest = net::Destination::parse("10.204.0.2:" + std::to_string(kAckPort), net::Network::kTcp);
  ASSERT_TRUE(dest);
  auto dispatching = h.inst->Dispatch(util::Context::background(), session, *dest);
  auto link = t.await(std::move(dispatching));
  ASSERT_TRUE(link) << link.error().text();
  // The handshake is through once the server accepts; from then on our acknowledgements vanish.
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  // The server keeps re-sending far longer than the watch needs (its default gives up after 15
  // re-sends, 15 s at the capped timer).
  unsigned serverTimeout = 120000;
  ASSERT_EQ(::setsockopt(peer, IPPROTO_TCP, TCP_USER_TIMEOUT, &serverTimeout, sizeof serverTimeout),
            0);
  const std::string nft = inServer + "nft ";
  ASSERT_EQ(e2e::sh(nft + "add table inet vlc"), 0);
  ASSERT_EQ(e2e::sh(nft + "'add chain inet vlc in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(e2e::sh(nft + "add rule inet vlc in tcp dport " + std::to_string(kAckPort) +
                    " ip length le 64 'tcp flags & (syn | fin | rst) == 0' drop"),
            0);
  const std::string hello(1200, 'h');
  ASSERT_EQ(::write(peer, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));

  // The application reads what came and then waits: its next read ends with the reset.
  auto reads = [](std::shared_ptr<engines::xray::Link> l,
                  std::size_t want) -> util::Task<util::Result<std::size_t>> {
    std::vector<std::uint8_t> buf(4096);
    std::size_t got = 0;
    for (int i = 0; i < 64; ++i) {
      auto r = l->Read(buf);
      auto n = co_await std::move(r);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return got;
      got += *n;
      if (got == want) break;
    }
    co_return got;
  };
  auto first = t.await(reads(*link, hello.size()));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, hello.size());
  const auto start = std::chrono::steady_clock::now();
  auto rest = asio::co_spawn(t.io, reads(*link, 1), asio::use_future);
  ASSERT_EQ(rest.wait_for(90s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  auto ended = rest.get();
  ASSERT_FALSE(ended) << "the flow ended cleanly instead of being reset";
  EXPECT_GT(took, 25s);
  {
    std::lock_guard lock(h.mu);
    std::string fired;
    for (const auto& l : h.lines)
      if (l.find("fix78 ACK-loss watchdog") != std::string::npos) fired = l;
    ASSERT_FALSE(fired.empty());
    EXPECT_EQ(fired.rfind("[xray] uplink of direct [local]->[server] closed: its server re-sent "
                          "data this device already had (",
                          0),
              0u)
        << fired;
    for (const auto& l : h.lines) EXPECT_EQ(l.find("10.204."), std::string::npos) << l;
  }
  (*link)->Close();
  h.inst->Close();
  ::close(peer);
  ::close(listener);
}

// An xray transport of this build over the real engine, started on the app thread with `clock`;
// the lines it writes are collected, and it closes with its object.
class LiveTransport {
 public:
  LiveTransport(AppThread& t, util::Clock& clock, net::SocketProtector& protector,
                const std::string& json) {
    config::xray::xrayTransport::Deps deps;
    deps.env = net::Env{t.io.get_executor(), &clock, &protector, nullptr};
    deps.engine = std::make_shared<engines::xray::XrayEngine>();
    deps.log = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
    transport = std::make_shared<config::xray::xrayTransport>(
        std::move(deps), json, config::xray::xrayUTLSExtras{}, config::policy::TrafficPolicy{});
    auto starting = transport->start(config::xray::XrayBuildMode::kNormal, {});
    if (auto r = t.await(std::move(starting)); !r) error = r.error().text();
  }
  ~LiveTransport() { transport->close(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string lineWith(const std::string& part) {
    for (const auto& l : lines())
      if (l.find(part) != std::string::npos) return l;
    return {};
  }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> dial(std::string addr) {
    auto d = net::Destination::parse(addr, net::Network::kTcp);
    if (!d) co_return util::fail(d.error());
    auto dialing = transport->dialStream(util::Context::background(), *d);
    co_return co_await std::move(dialing);
  }

  std::shared_ptr<config::xray::xrayTransport> transport;
  std::string error;

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

util::Task<util::Result<void>> writeAll(std::shared_ptr<net::StreamConn> c, std::string data) {
  auto w = c->Write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  co_return co_await std::move(w);
}

// Reads exactly `want` bytes (fewer when the stream ends first).
util::Task<util::Result<std::string>> readExactly(std::shared_ptr<net::StreamConn> c,
                                                  std::size_t want) {
  std::string got;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (int i = 0; i < 100000 && got.size() < want; ++i) {
    auto room = std::span(buf).first(std::min(buf.size(), want - got.size()));
    auto r = c->Read(room);
    auto n = co_await std::move(r);
    if (!n) co_return util::fail(n.error());
    if (*n == 0) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

util::Task<void> nothing() {
  co_return;
}

// A stream of the transport closed gracefully while its carrier holds data the server never
// acknowledged: the carrier is the one the engine's post-dial hook put in the stream's slot, and
// the drain of the graceful close waits on it until its 30 s stall.
TEST(CarriersE2E, AStreamsGracefulCloseDrainsItsOwnCarrierUntilItsStall) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vlc-app"), server("vlc-srv");
  ASSERT_TRUE(e2e::linkVeth(app, "vc0", "10.205.0.1/24", server, "vc1", "10.205.0.2/24"));
  constexpr int kDrainPort = 7300;
  int listener = listenIn(server, 0x0acd0002, kDrainPort);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(dropDataTo(server, kDrainPort));

  // The clock outlives the app thread: work still queued there when it stops holds timers.
  util::ManualClock clock;
  AppThread t(app);
  ASSERT_TRUE(t.ok());
  net::SocketProtector protector;
  protector.configure({kMark, ""});
  // The policy levels the normalizer gives every configuration: the engine's relay outlasts the
  // drain.
  LiveTransport live(t, clock, protector,
                     R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],
                         "policy":{"levels":{"0":{"uplinkOnly":300,"downlinkOnly":300}}}})");
  ASSERT_EQ(live.error, "");
  auto conn = t.await(live.dial("10.205.0.2:" + std::to_string(kDrainPort)));
  ASSERT_TRUE(conn) << conn.error().text();
  // Less than the first congestion window: the kernel sends it all at once and nothing new
  // afterwards (its probes are re-sends), so the carrier's state stands still from here on.
  auto wrote = t.await(writeAll(*conn, std::string(8 * 1024, 'u')));
  ASSERT_TRUE(wrote) << wrote.error().text();

  // The stream's own carrier is known and the kernel says data waits unacknowledged on it.
  auto* stream = dynamic_cast<config::xray::xrayStreamConn*>(conn->get());
  ASSERT_NE(stream, nullptr);
  auto stage = stream->legStage();
  EXPECT_TRUE(stage.own);
  EXPECT_TRUE(stage.tcp);
  EXPECT_TRUE(stage.waitKnown);
  EXPECT_TRUE(stage.waits);

  const auto closedAt = clock.now();
  (*conn)->CloseFlush();
  const std::string stalled =
      "[xray] a reset flow's connection was closed before its server acknowledged everything the "
      "app sent: nothing acknowledged for 30s (fix136 drain)";
  // Each step lets the flush run on the app thread before time moves on.
  for (int i = 0; i < 400 && live.lineWith("fix136 drain").empty(); ++i) {
    clock.advance(std::chrono::milliseconds(100));
    t.await(nothing());
  }
  EXPECT_EQ(live.lineWith("fix136 drain"), stalled);
  EXPECT_GE(clock.now() - closedAt, 30s);
  EXPECT_LE(clock.now() - closedAt, 31s);
  for (const auto& l : live.lines()) EXPECT_EQ(l.find("10.205."), std::string::npos) << l;
  ::close(listener);
}

// A v2ray leg with mux: after retire(tag) the next stream opens a new carrier, counted in the
// server namespace, while the stream already running on the old one goes on to the end with every
// byte; then the old carrier closes.
TEST(CarriersE2E, ARetiredMuxLegOpensANewCarrierWhileTheOldOneFinishesItsTransfer) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vlc-app"), server("vlc-srv");
  ASSERT_TRUE(e2e::linkVeth(app, "vc0", "10.206.0.1/24", server, "vc1", "10.206.0.2/24"));
  constexpr int kVlessPort = 7400;
  constexpr const char* kId = "27848739-7e62-4138-9fd3-098a63964b6b";
  std::unique_ptr<testing_support::TcpPeer> echo;
  {
    e2e::EnterNs in(server);
    ASSERT_TRUE(in.ok());
    echo = std::make_unique<testing_support::TcpPeer>(testing_support::TcpPeer::Mode::kEcho);
  }
  testing_support::TempDir dir("vl-v2ray-mux");
  const nlohmann::json config = {
      {"log", {{"loglevel", "info"}}},
      {"inbounds", nlohmann::json::array({{{"listen", "10.206.0.2"},
                                           {"port", kVlessPort},
                                           {"protocol", "vless"},
                                           {"settings",
                                            {{"clients", nlohmann::json::array({{{"id", kId}}})},
                                             {"decryption", "none"}}}}})},
      {"outbounds", nlohmann::json::array({{{"protocol", "freedom"}}})}};
  testing_support::PeerProcess v2ray({"ip", "netns", "exec", server.name(), "v2ray", "-config",
                                      dir.file("config.json", config.dump())});
  ASSERT_TRUE(v2ray.waitForOutput(" started")) << v2ray.output();
  auto carriers = [&] {
    auto r = e2e::capture("ip netns exec " + server.name() +
                          " ss -Htn state established '( sport = :" + std::to_string(kVlessPort) +
                          " )'");
    return static_cast<int>(std::count(r.out.begin(), r.out.end(), '\n'));
  };

  AppThread t(app);
  ASSERT_TRUE(t.ok());
  util::RealClock clock(t.io.get_executor());
  net::SocketProtector protector;
  LiveTransport live(
      t, clock, protector,
      std::string(R"({"outbounds":[{"tag":"leg-v","protocol":"vless","settings":{"vnext":[)"
                  R"({"address":"10.206.0.2","port":7400,"users":[{"id":")") +
          kId + R"(","encryption":"none"}]}]},"mux":{"enabled":true,"concurrency":8}}]})");
  ASSERT_EQ(live.error, "");
  const std::string target = "127.0.0.1:" + std::to_string(echo->port());
  auto roundTrip = [&](const std::shared_ptr<net::StreamConn>& c,
                       const std::string& text) -> std::string {
    if (auto w = t.await(writeAll(c, text)); !w) return "write: " + w.error().text();
    auto got = t.await(readExactly(c, text.size()));
    return got ? *got : "read: " + got.error().text();
  };

  auto bulk = t.await(live.dial(target));
  ASSERT_TRUE(bulk) << bulk.error().text();
  auto other = t.await(live.dial(target));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_EQ(roundTrip(*other, "before"), "before");
  EXPECT_EQ(carriers(), 1) << "two streams of a mux leg share one carrier";

  // 16 MiB go through the echo in 1 MiB steps; the leg is retired with a step in flight.
  const std::string data = testing_support::pseudoRandomText(16 << 20);
  constexpr std::size_t kStep = 1 << 20;
  std::string back;
  std::shared_ptr<net::StreamConn> fresh;
  for (std::size_t off = 0; off < data.size(); off += kStep) {
    auto w = t.await(writeAll(*bulk, data.substr(off, kStep)));
    ASSERT_TRUE(w) << w.error().text();
    if (off == data.size() / 2) {
      config::xray::xrayLegCarriers([&] { return live.transport->instance(); }).retire("leg-v");
      auto dialed = t.await(live.dial(target));
      ASSERT_TRUE(dialed) << dialed.error().text();
      fresh = *dialed;
      EXPECT_EQ(roundTrip(fresh, "after"), "after");
      EXPECT_EQ(carriers(), 2) << "the stream after the retire opens a carrier of its own";
    }
    auto got = t.await(readExactly(*bulk, kStep));
    ASSERT_TRUE(got) << got.error().text();
    back += *got;
  }
  EXPECT_TRUE(back == data) << "the transfer on the retired carrier lost or changed bytes";
  EXPECT_EQ(carriers(), 2);

  // Its last streams gone, the retired carrier closes; the new one stays.
  (*bulk)->Close();
  (*other)->Close();
  int open = 0;
  for (int i = 0; i < 200 && (open = carriers()) != 1; ++i)
    std::this_thread::sleep_for(25ms);  // polls the server's socket table: no event tells it
  EXPECT_EQ(open, 1);
  EXPECT_EQ(roundTrip(fresh, "still"), "still");
  fresh->Close();
  EXPECT_EQ(live.lineWith("Mux.Cool"), "") << "no carrier was cut off";
}

}  // namespace
