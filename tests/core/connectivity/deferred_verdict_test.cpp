#include "core/connectivity/deferred_verdict.h"

#include <gtest/gtest.h>

#include <map>

#include "core/connectivity/drive.h"
#include "core/connectivity/sources.h"

namespace {

using namespace std::chrono_literals;
using platerrors::PlatformErrorRef;

// A listener that is only ever compared, never opened.
class PathListener final : public net::PacketListener {
 public:
  explicit PathListener(std::string path) : path(std::move(path)) {}
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context) override {
    co_return util::fail("not opened in these tests");
  }
  std::string path;
};

PlatformErrorRef unsupported(const char* why) {
  return platerrors::NewPlatformError(platerrors::ProxyServerUDPUnsupported, why);
}

struct Applied {
  std::vector<std::string> calls;  // "supported" or the error text, in order
  connectivity::VerdictApply sink(std::string tag) {
    return [this, tag](std::optional<util::Error> err) {
      calls.push_back(tag + "=" + (err ? err->text() : std::string("supported")));
    };
  }
};

class DeferredVerdictTest : public ::testing::Test {
 protected:
  void TearDown() override {
    connectivity::SetUDPVerdictSource(nullptr);
    connectivity::SetUDPPathIdentity(nullptr);
  }
  boost::asio::io_context io;
  util::ManualClock clock;
  connectivity::DeferredUDPVerdict dv{io.get_executor(), clock};
  std::shared_ptr<net::PacketListener> a = std::make_shared<PathListener>("a");
  std::shared_ptr<net::PacketListener> b = std::make_shared<PathListener>("b");
  Applied applied;
};

TEST_F(DeferredVerdictTest, StatesFollowGenerations) {
  EXPECT_EQ(dv.state(), "");
  EXPECT_FALSE(dv.attach(a, applied.sink("idle"))) << "nothing armed: the caller decides alone";
  EXPECT_FALSE(dv.attach(a, nullptr));
  auto g1 = dv.reset();
  EXPECT_EQ(g1, 1u);
  dv.arm(g1, a);
  EXPECT_EQ(dv.state(), "1:pending");
  dv.settle(g1, nullptr);
  EXPECT_EQ(dv.state(), "1:supported");
  auto g2 = dv.reset();
  EXPECT_EQ(dv.state(), "") << "a reset forgets the old verdict";
  dv.arm(g1, a);
  EXPECT_EQ(dv.state(), "") << "arming with an old generation does nothing";
  dv.arm(g2, a);
  dv.settle(g2, unsupported("no udp"));
  EXPECT_EQ(dv.state(), "2:unsupported");
  EXPECT_TRUE(applied.calls.empty());
}

TEST_F(DeferredVerdictTest, StaleGenerationIsDropped) {
  dv.reset();
  dv.reset();
  const auto g3 = dv.reset();
  dv.arm(g3, a);
  const auto g4 = dv.reset();
  ASSERT_EQ(g3, 3u);
  ASSERT_EQ(g4, 4u);
  dv.arm(g4, a);
  ASSERT_TRUE(dv.attach(a, applied.sink("tunnel")));
  dv.settle(g3, unsupported("late answer of an earlier check"));
  EXPECT_EQ(dv.state(), "4:pending");
  EXPECT_TRUE(applied.calls.empty());
  dv.settle(g4, nullptr);
  EXPECT_EQ(applied.calls, std::vector<std::string>{"tunnel=supported"});
}

TEST_F(DeferredVerdictTest, SinksGetTheVerdictInAttachOrderAndLateAttachGetsItAtOnce) {
  auto g = dv.reset();
  dv.arm(g, a);
  ASSERT_TRUE(dv.attach(a, applied.sink("first")));
  ASSERT_TRUE(dv.attach(a, applied.sink("second")));
  EXPECT_TRUE(applied.calls.empty()) << "nothing before the verdict";
  dv.settle(g, unsupported("no udp"));
  ASSERT_EQ(applied.calls.size(), 2u);
  EXPECT_EQ(applied.calls[0].rfind("first=", 0), 0u);
  EXPECT_NE(applied.calls[0].find("no udp"), std::string::npos);
  EXPECT_EQ(applied.calls[1].rfind("second=", 0), 0u);
  // Settled: a later sink on the same path gets the stored verdict at once.
  EXPECT_TRUE(dv.attach(a, applied.sink("late")));
  ASSERT_EQ(applied.calls.size(), 3u);
  EXPECT_NE(applied.calls[2].find("no udp"), std::string::npos);
}

TEST_F(DeferredVerdictTest, SinkFaultDoesNotStopOtherSinks) {
  auto g = dv.reset();
  dv.arm(g, a);
  dv.attach(a, [](std::optional<util::Error>) { throw std::runtime_error("sink broke"); });
  dv.attach(a, applied.sink("after"));
  dv.settle(g, nullptr);
  EXPECT_EQ(applied.calls, std::vector<std::string>{"after=supported"});
}

TEST_F(DeferredVerdictTest, AwaitSettlesWithTheChannelOrAfterTwelveSeconds) {
  struct Case {
    const char* name;
    std::function<void(connectivity::VerdictChannel&)> feed;  // run at 5 s
    util::Duration settlesBy;
    std::string state;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"value", [](auto& c) { c.send(nullptr); }, 5s, "supported", "supported"},
      {"unsupported", [](auto& c) { c.send(unsupported("dns got nothing")); }, 5s, "unsupported",
       "dns got nothing"},
      {"closed", [](auto& c) { c.close(); }, 5s, "unsupported",
       "the UDP verdict source went away before its verdict"},
      {"silent", [](auto&) {}, 12s, "unsupported", "UDP connectivity check timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    applied.calls.clear();
    auto g = dv.reset();
    auto ch = connectivity::VerdictChannel::make();
    dv.arm(g, a);
    dv.attach(a, applied.sink("t"));
    dv.await(g, ch);
    conntest::advanceUntil(
        io, clock, [] { return false; }, 5s - 100ms);
    EXPECT_EQ(dv.state(), std::to_string(g) + ":pending");
    c.feed(*ch);
    conntest::advanceUntil(
        io, clock, [&] { return !applied.calls.empty(); }, c.settlesBy - 5s + 200ms);
    EXPECT_EQ(dv.state(), std::to_string(g) + ":" + c.state);
    ASSERT_EQ(applied.calls.size(), 1u);
    EXPECT_NE(applied.calls[0].find(c.text), std::string::npos) << applied.calls[0];
  }
}

TEST_F(DeferredVerdictTest, UnsupportedVerdictForAnotherPathIsRecheckedOnThatPath) {
  // The check ran on listener `a`; the tunnel's sink is on `b`. Sources answer per listener.
  std::map<const void*, connectivity::VerdictChannelRef> answers;
  connectivity::SetUDPVerdictSource(
      [&](const std::shared_ptr<net::PacketListener>& l) { return answers[l.get()]; });
  answers[b.get()] = connectivity::VerdictChannel::make();

  auto g = dv.reset();
  dv.arm(g, a);
  dv.attach(b, applied.sink("tunnel"));
  dv.settle(g, unsupported("probe client had no udp"));
  EXPECT_TRUE(applied.calls.empty()) << "not applied: it was made on another path";
  answers[b.get()]->send(nullptr);
  conntest::advanceUntil(
      io, clock, [&] { return !applied.calls.empty(); }, 1s);
  EXPECT_EQ(applied.calls, std::vector<std::string>{"tunnel=supported"});
  EXPECT_EQ(dv.state(), std::to_string(g) + ":supported") << "the re-check's verdict is stored";

  // A re-check whose source stays silent times out after 12 s.
  applied.calls.clear();
  answers[b.get()] = connectivity::VerdictChannel::make();
  g = dv.reset();
  dv.arm(g, a);
  dv.attach(b, applied.sink("tunnel"));
  dv.settle(g, unsupported("probe client had no udp"));
  conntest::advanceUntil(
      io, clock, [&] { return !applied.calls.empty(); }, 11s);
  EXPECT_TRUE(applied.calls.empty());
  conntest::advanceUntil(
      io, clock, [&] { return !applied.calls.empty(); }, 2s);
  ASSERT_EQ(applied.calls.size(), 1u);
  EXPECT_NE(applied.calls[0].find("UDP connectivity re-check timed out"), std::string::npos);

  // A re-check that finishes after a reset is given up silently.
  applied.calls.clear();
  answers[b.get()] = connectivity::VerdictChannel::make();
  g = dv.reset();
  dv.arm(g, a);
  dv.attach(b, applied.sink("tunnel"));
  dv.settle(g, unsupported("probe client had no udp"));
  dv.reset();
  answers[b.get()]->send(nullptr);
  conntest::advanceUntil(
      io, clock, [] { return false; }, 1s);
  EXPECT_TRUE(applied.calls.empty());
  EXPECT_EQ(dv.state(), "");
}

TEST_F(DeferredVerdictTest, EqualPathIdentitiesCountAsTheSamePath) {
  connectivity::SetUDPPathIdentity(
      [](const std::shared_ptr<net::PacketListener>& l) -> std::optional<std::string> {
        auto* p = dynamic_cast<PathListener*>(l.get());
        if (!p) return std::nullopt;
        if (p->path == "boom") throw std::runtime_error("identity broke");
        return p->path.substr(0, 1);  // "a" and "a2" share a path
      });
  auto a2 = std::make_shared<PathListener>("a2");
  auto boom = std::make_shared<PathListener>("boom");
  EXPECT_TRUE(connectivity::samePacketListener(a, a));
  EXPECT_TRUE(connectivity::samePacketListener(a, a2));
  EXPECT_FALSE(connectivity::samePacketListener(a, b));
  EXPECT_FALSE(connectivity::samePacketListener(a, boom)) << "a fault counts as different";
  EXPECT_FALSE(connectivity::samePacketListener(a, nullptr));

  auto g = dv.reset();
  dv.arm(g, a);
  dv.attach(a2, applied.sink("same"));
  dv.settle(g, unsupported("no udp"));
  ASSERT_EQ(applied.calls.size(), 1u) << "same path: applied at once, no re-check";
  EXPECT_NE(applied.calls[0].find("no udp"), std::string::npos);
}

TEST(DevicePathDenied, OneStartsItOnceAnythingElseClearsIt) {
  connectivity::setDevicePathDeniedAt("1", 0);  // normalise
  connectivity::setDevicePathDeniedAt("0", 0);
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 0);
  connectivity::setDevicePathDeniedAt(" 1 ", 1000);
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 1000);
  connectivity::setDevicePathDeniedAt("1", 5000);
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 1000) << "the first start is kept";
  connectivity::setDevicePathDeniedAt("true", 6000);
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 0);
  connectivity::SetDevicePathDenied("1");
  EXPECT_GT(connectivity::devicePathDeniedSinceNs(), 0);
  connectivity::SetDevicePathDenied("");
  EXPECT_EQ(connectivity::devicePathDeniedSinceNs(), 0);
}

}  // namespace
