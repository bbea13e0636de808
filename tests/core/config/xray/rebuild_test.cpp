// Re-dialing the xray transport in place: a rebuilt instance must answer a liveness probe, a
// fresh configuration that does not answer stays parked, and a rebuild that lost its connection
// leaves the running instance alone. The "exit" is a loopback HTTP peer reached through the
// engine's freedom outbound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>

#include "core/config/legsel/selector.h"
#include "core/config/provider.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/live_transport.h"
#include "core/config/reconnect/liveness.h"
#include "core/config/singbox/reuse.h"
#include "core/config/xray/drains.h"
#include "core/config/xray/probe_url.h"
#include "core/config/xray/transport.h"
#include "core/configyaml/config_node.h"
#include "engines/xray/instance.h"
#include "net/protector.h"
#include "proto/test_peers.h"
#include "test_support.h"

namespace config::xray {
namespace {

// Bound at once (dials are refused) and answering "204" only once `serve` was called.
class LoopbackExit {
 public:
  LoopbackExit() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("loopback bind failed");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackExit() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void serve() {
    if (::listen(fd_, 8) != 0) throw std::runtime_error("loopback listen failed");
    thread_ = std::thread([this] {
      for (int round = 0; round < 200 && !stop_; ++round) {  // at most 20 s
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req;
        char buf[512];
        while (req.find("\r\n\r\n") == std::string::npos && req.size() < 4096) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        if (!silent_ && req.rfind("GET /generate_204 HTTP/1.1\r\n", 0) == 0) {
          static const char kReply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
          answered_.fetch_add(1);  // before the reply: the test reads the count once it got it
          (void)!::write(c, kReply, sizeof kReply - 1);
        }
        ::close(c);
      }
    });
  }
  std::uint16_t port() const { return port_; }
  int answered() const { return answered_.load(); }
  // Accepts and closes without a reply: the exit is dead behind a live proxy.
  void silence(bool on) { silent_ = on; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, silent_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

std::string directConfig(const std::string& tag) {
  return R"({"outbounds":[{"tag":")" + tag + R"(","protocol":"freedom"}]})";
}

class XrayRebuildTest : public ::testing::Test {
 protected:
  XrayRebuildTest() {
    savedProbe_ = xrayProbeURL();
    xraySetProbeURL("http://127.0.0.1:" + std::to_string(exit_.port()) + "/generate_204");
  }
  ~XrayRebuildTest() override {
    if (t_) t_->close();
    xraySetProbeURL(savedProbe_);
  }

  void start(const std::string& json) {
    xrayTransport::Deps deps;
    deps.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    deps.engine = std::make_shared<engines::xray::XrayEngine>();
    deps.allowLocalServers = true;
    deps.log = [this](const std::string& l) { lines_.push_back(l); };
    t_ = std::make_shared<xrayTransport>(std::move(deps), json, xrayUTLSExtras{},
                                         policy::TrafficPolicy{});
    auto r = testing_support::run(io_, t_->start(XrayBuildMode::kNormal, {}));
    ASSERT_TRUE(r) << r.error().text();
  }
  bool rebuild(std::string json, std::uint64_t epoch) {
    lines_.clear();
    return testing_support::run(io_, t_->rebuild(std::move(json), epoch));
  }
  // The same, moving the clock on while it runs: the selector's retries wait on it.
  bool rebuildAdvancing(std::string json, std::uint64_t epoch) {
    lines_.clear();
    std::optional<bool> out;
    boost::asio::co_spawn(io_, t_->rebuild(std::move(json), epoch),
                          [&](std::exception_ptr e, bool v) {
                            if (e) std::rethrow_exception(e);
                            out = v;
                          });
    io_.restart();
    for (int i = 0; i < 600 && !out; ++i) {  // at most 60 s of the test clock
      io_.run_for(std::chrono::milliseconds(5));
      clock_.advance(std::chrono::milliseconds(100));
    }
    if (!out) throw std::runtime_error("the rebuild did not finish");
    return *out;
  }
  bool logged(std::string_view start) const {
    for (const auto& l : lines_) {
      if (l.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  LoopbackExit exit_;
  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  std::shared_ptr<xrayTransport> t_;
  std::vector<std::string> lines_;
  std::string savedProbe_;
};

TEST_F(XrayRebuildTest, AFreshConfigThatDoesNotAnswerStaysParkedUntilItsInstanceAnswers) {
  start(directConfig("old"));
  const auto epoch = reconnect::connectionEpoch().current();
  const auto first = t_->instance();

  // The exit refuses: the fresh instance runs but the re-dial reports failure.
  EXPECT_FALSE(rebuild(directConfig("fresh"), epoch));
  EXPECT_TRUE(logged("[reconnect] xray instance rebuilt but the fresh exit did NOT answer"));
  const auto parked = t_->instance();
  EXPECT_NE(parked, first);
  EXPECT_EQ(t_->runningConfigJSON(), directConfig("fresh"));

  // Later the same instance answers: the parked configuration is adopted without a rebuild.
  exit_.serve();
  EXPECT_TRUE(rebuild("", epoch));
  EXPECT_TRUE(
      logged("[reconnect] xray: the parked fresh config IS the running instance AND that "
             "instance answers a liveness probe"));
  EXPECT_EQ(t_->instance(), parked);
  EXPECT_EQ(exit_.answered(), 1);

  // A same-configuration re-dial now rebuilds from the adopted configuration and is judged by
  // its own probe.
  EXPECT_TRUE(rebuild("", epoch));
  EXPECT_NE(t_->instance(), parked);
  EXPECT_EQ(t_->runningConfigJSON(), directConfig("fresh"));
  EXPECT_EQ(exit_.answered(), 2);
}

TEST_F(XrayRebuildTest, ARebuildThatLostItsConnectionLeavesTheRunningInstance) {
  exit_.serve();
  start(directConfig("old"));
  const auto running = t_->instance();
  const auto stale = reconnect::connectionEpoch().current() + 1;  // never the current one
  EXPECT_FALSE(rebuild(directConfig("fresh"), stale));
  EXPECT_TRUE(logged("[reconnect] in-core re-dial ABORTED: connection changed during rebuild"));
  EXPECT_EQ(t_->instance(), running);
  EXPECT_EQ(t_->runningConfigJSON(), directConfig("old"));

  // A closed transport closes what it built instead of running it untracked.
  t_->close();
  EXPECT_FALSE(rebuild("", reconnect::connectionEpoch().current()));
  EXPECT_TRUE(
      logged("[reconnect] xray re-dial ABORTED: the session was closed while the "
             "instance was building"));
  EXPECT_EQ(t_->instance(), nullptr);
  EXPECT_EQ(exit_.answered(), 0);
}

TEST_F(XrayRebuildTest, TheSelectorReRacesTwoSameConfigReDialsAndTheThirdRebuilds) {
  exit_.serve();
  testing_support::SsServer ss(testing_support::SsServer::Options{});
  auto leg = [&](const std::string& tag) {
    return R"({"tag":")" + tag +
           R"(","protocol":"shadowsocks","settings":{"servers":[{"address":"127.0.0.1","port":)" +
           std::to_string(ss.port()) + R"(,"method":")" + ss.options().cipher +
           R"(","password":")" + ss.options().password + R"("}]}})";
  };
  start(R"({"outbounds":[)" + leg("leg-a") + "," + leg("leg-b") +
        R"(],"routing":{"balancers":[{"tag":"pool","selector":["leg-"]}],)"
        R"("rules":[{"network":"tcp,udp","balancerTag":"pool"}]}})");
  const auto plan = t_->view().plan;
  ASSERT_TRUE(plan && plan->engine) << "two legs behind a balancer are a pool";
  const auto epoch = reconnect::connectionEpoch().advance();
  t_->startSelector(plan, static_cast<std::int64_t>(epoch));
  auto sel = t_->selector();
  ASSERT_TRUE(sel);
  auto verdict = testing_support::run(io_, sel->connectVerdict(std::chrono::seconds(10)));
  ASSERT_TRUE(verdict) << verdict.error().text();
  const auto first = t_->instance();

  // The exit stops answering: every re-race finds no leg that answers (answers would reset the
  // count of re-dials in a row).
  exit_.silence(true);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_FALSE(rebuildAdvancing("", epoch)) << "re-dial " << i;
    EXPECT_TRUE(
        logged("[sel] same-config re-dial: carriers released, re-race \u2014 no leg "
               "answered"))
        << "re-dial " << i;
    EXPECT_EQ(t_->instance(), first) << "re-dial " << i << " is the selector's";
  }
  EXPECT_FALSE(rebuildAdvancing("", epoch));
  EXPECT_FALSE(logged("[sel] same-config re-dial"));
  EXPECT_TRUE(logged("[reconnect] xray instance rebuilt but the fresh exit did NOT answer"));
  EXPECT_NE(t_->instance(), first) << "the third re-dial in a row rebuilds the instance";
  EXPECT_EQ(t_->selector(), sel) << "the selector adopts the new instance";
  EXPECT_FALSE(sel->isClosed());

  // With no leg answering the pool is blocked, and so is the traffic policy's own dial gate.
  ASSERT_TRUE(sel->blocked());
  auto refusal = t_->gateFn()(
      net::Destination(net::Address::parse("192.0.2.1").value(), 6881, net::Network::kTcp));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text(), legsel::kSelNoLeg);

  // The count starts again: the next re-dial is the selector's, and it finds the exit back.
  exit_.silence(false);
  EXPECT_TRUE(rebuildAdvancing("", epoch));
  EXPECT_TRUE(logged("[sel] same-config re-dial: carriers released, re-race \u2192 leg-"));
  EXPECT_FALSE(t_->gateFn()(
      net::Destination(net::Address::parse("192.0.2.1").value(), 6881, net::Network::kTcp)));
}

TEST_F(XrayRebuildTest, AParsedInstanceServesItsNewSessionAndAnswersTheLivenessProbe) {
  exit_.serve();
  auto provider = NewSystemTransportProvider();
  auto node = configyaml::ParseConfigYAML(
      R"({"$type":"xray","outbounds":[{"tag":"out","protocol":"freedom"}]})");
  ASSERT_TRUE(node);
  auto pair = provider->Parse(util::Context::background(), *node);
  ASSERT_TRUE(pair) << pair.error().text();
  auto live = std::dynamic_pointer_cast<xrayTransport>(reconnect::liveTransportNow());
  ASSERT_TRUE(live);
  // The build took a new connection epoch: the instance's drains belong to that session.
  auto drains = xrayInstDrainsOf(live->instance()->id());
  ASSERT_TRUE(drains);
  EXPECT_EQ(drains->session.load(),
            static_cast<std::int64_t>(reconnect::connectionEpoch().current()));
  EXPECT_FALSE(drains->sessionEnded());

  auto alive = testing_support::run(io_, reconnect::ProbeLiveTunnel(clock_));
  EXPECT_EQ(alive, std::optional<bool>(true));
  EXPECT_EQ(exit_.answered(), 1);
  live->close();
  singbox::ClearSingboxReuse();
  reconnect::setLiveTransport(nullptr);
  EXPECT_EQ(testing_support::run(io_, reconnect::ProbeLiveTunnel(clock_)), std::nullopt);
}

TEST(LivenessProbe, TheRequestIsTheFixedPlainHTTPOne) {
  EXPECT_EQ(reconnect::livenessRequest(reconnect::LivenessTarget{}.host).size(), 92u);
}

}  // namespace
}  // namespace config::xray
