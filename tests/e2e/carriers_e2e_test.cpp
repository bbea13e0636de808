// Carriers of the real engine in closed namespaces: the sockets it dials carry TCP_USER_TIMEOUT
// and the protector's mark, and a carrier whose data the server's side drops keeps it queued
// (SIOCOUTQ above 0) until the drain gives up after its stall time.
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
#include "e2e/netns.h"
#include "engines/xray/instance.h"
#include "net/protector.h"
#include "net/tcp_socket.h"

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

TEST(CarriersE2E, EngineSocketsCarryTheGuardsAndADroppedUplinkDrainsUntilItsStall) {
  if (!e2e::canCreateNamespaces()) GTEST_SKIP() << "needs root and iproute2";
  e2e::NetNs app("vlc-app"), server("vlc-srv");
  ASSERT_TRUE(e2e::linkVeth(app, "vc0", "10.203.0.1/24", server, "vc1", "10.203.0.2/24"));

  // A server that accepts into its backlog and never reads; its side drops every segment of ours
  // that carries data, so what we send stays unacknowledged.
  int listener = -1;
  {
    e2e::EnterNs in(server);
    ASSERT_TRUE(in.ok());
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(0x0acb0002);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
  }
  const std::string nft = "ip netns exec " + server.name() + " nft ";
  ASSERT_EQ(e2e::sh(nft + "add table inet vlc"), 0);
  ASSERT_EQ(e2e::sh(nft + "'add chain inet vlc in { type filter hook input priority 0; }'"), 0);
  ASSERT_EQ(e2e::sh(nft + "add rule inet vlc in tcp dport " + std::to_string(kPort) +
                    " ip length gt 100 drop"),
            0);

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
  int listener = -1;
  {
    e2e::EnterNs in(server);
    ASSERT_TRUE(in.ok());
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kAckPort);
    a.sin_addr.s_addr = htonl(0x0acc0002);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
  }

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

}  // namespace
