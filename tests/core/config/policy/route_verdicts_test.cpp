#include "core/config/policy/route_verdicts.h"

#include <gtest/gtest.h>

#include "core/config/policy/traffic_policy.h"
#include "core/config/reconnect/epoch.h"
#include "core/config/reconnect/route_log_sink.h"

namespace {

class NoListen final : public net::PacketListener {
 public:
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context) override {
    co_return util::fail("not opened in these tests");
  }
};

struct OwnReason final : config::policy::udpRouteReader {
  std::string reason;
  std::string udpNeverCarried() const override { return reason; }
};

class RouteVerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLog_ = config::reconnect::setRouteLogSink(
        [this](std::string_view line) { routeLog.emplace_back(line); });
    epoch = config::reconnect::connectionEpoch().advance();
    view.epoch = epoch;
    view.transport = &transport;
    view.listener = plain;
    config::policy::setCoreSwitchReader([this] { return std::optional(view); });
  }
  void TearDown() override {
    config::policy::SetUDPRouteSink(nullptr);
    config::policy::setCoreSwitchReader(nullptr);
    config::reconnect::setRouteLogSink(previousLog_);
  }
  config::policy::UDPRouteSink recorder() {
    return [this](const std::string& reason) { delivered.push_back(reason); };
  }

  int transport = 0;  // stands for the live transport's identity
  std::uint64_t epoch = 0;
  std::shared_ptr<net::PacketListener> plain = std::make_shared<NoListen>();
  std::shared_ptr<net::PacketListener> hole =
      std::make_shared<config::policy::blackholePacketListener>(plain);
  config::policy::SwitchView view;
  std::vector<std::string> delivered;
  std::vector<std::string> routeLog;

 private:
  config::reconnect::RouteLogSink previousLog_;
};

TEST_F(RouteVerdictTest, VerdictReachesTheSinkOfTheSameEpochNowOrAtRegistration) {
  config::policy::SetUDPRouteSink(recorder());
  view.listener = hole;
  config::policy::noteUDPRouteChanged(epoch, &transport);
  ASSERT_EQ(delivered, std::vector<std::string>{"the blockUDP traffic policy drops all UDP"});
  ASSERT_EQ(routeLog.size(), 1u);
  EXPECT_NE(routeLog[0].find("the route now installed carries no UDP (the blockUDP traffic "
                             "policy drops all UDP) - asking the tunnel"),
            std::string::npos);

  // A verdict noted before the sink registers is handed over at registration, an empty reason
  // included.
  config::policy::SetUDPRouteSink(nullptr);
  view.listener = plain;
  config::policy::noteUDPRouteChanged(epoch, &transport);
  delivered.clear();
  config::policy::SetUDPRouteSink(recorder());
  EXPECT_EQ(delivered, std::vector<std::string>{""});
}

TEST_F(RouteVerdictTest, StaleOrUnvouchedChangesAreDropped) {
  config::policy::SetUDPRouteSink(recorder());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t noteEpoch;
    const void* noteTransport;
  };
  int otherTransport = 0;
  const std::vector<Case> cases = {
      {"older epoch", [] {}, epoch - 1, &transport},
      {"another transport", [] {}, epoch, &otherTransport},
      {"no transport", [] {}, epoch, nullptr},
      {"switch on another epoch", [&] { view.epoch = epoch + 7; }, epoch, &transport},
      {"no core switch", [] { config::policy::setCoreSwitchReader(nullptr); }, epoch, &transport},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    config::policy::noteUDPRouteChanged(c.noteEpoch, c.noteTransport);
    EXPECT_TRUE(delivered.empty());
  }
  // The connection epoch moving on also makes a sink registered earlier deaf.
  config::policy::setCoreSwitchReader([this] { return std::optional(view); });
  view.epoch = epoch;
  const auto next = config::reconnect::connectionEpoch().advance();
  config::policy::noteUDPRouteChanged(epoch, &transport);
  view.epoch = next;
  config::policy::noteUDPRouteChanged(next, &transport);
  EXPECT_TRUE(delivered.empty()) << "the sink was registered for the previous epoch";
}

TEST_F(RouteVerdictTest, TransportsOwnReasonWhenTheListenerTellsNothing) {
  config::policy::SetUDPRouteSink(recorder());
  OwnReason own;
  own.reason = "the selected outbound is TCP only";
  config::policy::noteUDPRouteChanged(epoch, &transport, &own);
  EXPECT_EQ(delivered, std::vector<std::string>{"the selected outbound is TCP only"});
  // The switch's listener wins over the transport's own reason.
  view.listener = hole;
  config::policy::noteUDPRouteChanged(epoch, &transport, &own);
  EXPECT_EQ(delivered.back(), "the blockUDP traffic policy drops all UDP");
  // A faulty reason source gives an empty reason; a faulty switch reader drops the change.
  struct Broken final : config::policy::udpRouteReader {
    std::string udpNeverCarried() const override { throw std::runtime_error("broken"); }
  } broken;
  view.listener = plain;
  config::policy::noteUDPRouteChanged(epoch, &transport, &broken);
  EXPECT_EQ(delivered.back(), "");
  const auto before = delivered.size();
  config::policy::setCoreSwitchReader(
      []() -> std::optional<config::policy::SwitchView> { throw std::runtime_error("broken"); });
  config::policy::noteUDPRouteChanged(epoch, &transport, &own);
  EXPECT_EQ(delivered.size(), before);
}

}  // namespace
