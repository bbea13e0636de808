// Network changes and the redial ladder on fakes, on a manual clock: the ladder's attempts with
// their waits and lines, the generations that silence older steps, the window in which a change
// is the echo of our own settings, and the UDP re-probes with their delays.
#include <gtest/gtest.h>

#include <deque>

#include "host/packet_tunnel_provider.h"
#include "host_fakes.h"
#include "util/log.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using platform::NetworkPath;
using testing::FakeCore;
using testing::FakePlatform;

NetworkPath wired(const std::string& ifname, const std::string& gateway) {
  NetworkPath p{NetworkPath::Status::kSatisfied, ifname};
  p.gateway = gateway;
  return p;
}

struct Line {
  double at;  // seconds since the rig began
  std::string text;
};

// The provider started on fakes; the main queue runs what it is given at once (after what it is
// running), the blocking queues hold their work until the test lets it run.
struct Rig {
  std::shared_ptr<util::ManualClock> clock = std::make_shared<util::ManualClock>();
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::shared_ptr<PacketTunnelProvider> provider;
  std::vector<Line> lines;
  std::deque<std::function<void()>> mainTasks, blocking;
  bool inMain = false;
  bool holdBlocking = false;
  util::TimePoint begun = clock->now();
  util::log::Sink previousSink;

  explicit Rig(bool udpAtStart = true) {
    if (!udpAtStart) {
      core->udpError = platerrors::NewPlatformError(platerrors::InternalError, "no udp");
    }
    platform->profile = platform::ProtocolConfiguration{};
    platform->profile->providerConfiguration = {{"id", "tid"}, {"transport", "ss://x"}};
    core->knownMethods.push_back("ClearSingboxReuse");
    core->knownMethods.push_back("NoteTunnelStop");
    ProcessValues::shared().lastRebuildTime = 0;
    previousSink =
        util::log::setSink([this](util::log::Level, std::string_view m,
                                  const std::vector<util::log::Attr>&) { record(std::string(m)); });
    ProviderRuntime rt;
    rt.main = [this](std::function<void()> fn) { runMain(std::move(fn)); };
    rt.background = rt.utility = [this](std::function<void()> fn) {
      blocking.push_back(std::move(fn));
      if (!holdBlocking) runBlocking();
    };
    rt.clock = clock;
    rt.pathLog = std::make_shared<QuillNePathLog>(
        clock,
        [this](const std::vector<std::string>& ls) {
          for (const auto& l : ls) record(l);
        },
        nullptr, [](std::function<void()> fn) { fn(); });
    auto bridge = std::make_shared<HostBridge>(core, testing::fakeEnvironment());
    provider = std::make_shared<PacketTunnelProvider>(platform, bridge, rt);
    bool started = false;
    provider->startTunnel({}, [&](platform::SystemErrorRef e) { started = !e; });
    EXPECT_TRUE(started);
    // Out of the window in which a change counts as the echo of the start's own apply.
    advance(10s);
    lines.clear();
  }
  ~Rig() { util::log::setSink(previousSink); }

  void record(std::string l) {
    lines.push_back({std::chrono::duration<double>(clock->now() - begun).count(), std::move(l)});
  }
  void runMain(std::function<void()> fn) {
    mainTasks.push_back(std::move(fn));
    if (inMain) return;
    inMain = true;
    while (!mainTasks.empty()) {
      auto t = std::move(mainTasks.front());
      mainTasks.pop_front();
      t();
    }
    inMain = false;
  }
  void runBlocking() {
    while (!blocking.empty()) {
      auto t = std::move(blocking.front());
      blocking.pop_front();
      t();
    }
  }
  void advance(util::Duration d) { clock->advance(d); }
  double now() const { return std::chrono::duration<double>(clock->now() - begun).count(); }
  void change(const NetworkPath& p = wired("eth1", "10.9.0.1")) { platform->changePath(p); }

  // Lines that begin with `prefix`, with the time each came.
  std::vector<Line> linesWith(const std::string& prefix) const {
    std::vector<Line> out;
    for (const auto& l : lines) {
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> texts(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : linesWith(prefix)) out.push_back(l.text);
    return out;
  }
  std::size_t connects() const { return core->callsStartingWith("connect").size(); }
};

TEST(RedialTest, TheLadderEndsAsItsProbesSay) {
  struct Case {
    const char* name;
    std::deque<std::string> probes;
    bool rebuildFails;
    std::vector<std::pair<double, std::string>> expected;  // seconds after the change, line
  };
  const std::string down =
      "[redial] in-process recovery exhausted after 4 attempts \u2014 every rebuild failed, "
      "tun2socks is DOWN: no traffic until the next network change or a Disconnect -> Connect";
  const std::string kept =
      "[redial] in-process recovery exhausted after 4 attempts \u2014 the rebuilt tunnel is up but "
      "its probe failed; keeping it (fail-closed), the core's liveness supervisor carries on";
  const std::vector<Case> cases = {
      {"no in-core transport",
       {"-1"},
       false,
       {{1.5,
         "[redial] network settled - in-process rebuild (-1s since the last one in this "
         "process)"},
        {1.5, "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify"},
        {4.5,
         "[redial] no in-core transport to probe (plain Vorlane/Shadowsocks) \u2014 keeping "
         "the rebuilt tunnel, stopping the ladder (attempt 0)"},
        {4.5, "[redial] UDP support re-probed on the current tunnel: 1 -> 1"}}},
      {"verified at once",
       {"1"},
       false,
       {{1.5,
         "[redial] network settled - in-process rebuild (-1s since the last one in this "
         "process)"},
        {1.5, "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify"},
        {4.5, "[redial] connectivity VERIFIED \u2014 recovered (attempt 0)"},
        {4.5, "[redial] UDP support re-probed on the current tunnel: 1 -> 1"}}},
      {"slow handshake",
       {"0", "1"},
       false,
       {{1.5,
         "[redial] network settled - in-process rebuild (-1s since the last one in this "
         "process)"},
        {1.5, "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify"},
        {12.5,
         "[redial] connectivity VERIFIED on the second probe (slow handshake) \u2014 "
         "recovered (attempt 0)"},
        {12.5, "[redial] connectivity VERIFIED \u2014 recovered (attempt 0)"},
        {12.5, "[redial] UDP support re-probed on the current tunnel: 1 -> 1"}}},
      {"black-holed four times",
       {"2"},
       false,
       {{1.5,
         "[redial] network settled - in-process rebuild (-1s since the last one in this "
         "process)"},
        {1.5, "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify"},
        {4.5, "[redial] attempt 0 still black-holed \u2014 retrying in 4s"},
        {8.5, "[redial] attempt 1 \u2014 in-process rebuild (fresh box) + verify"},
        {11.5, "[redial] attempt 1 still black-holed \u2014 retrying in 8s"},
        {19.5, "[redial] attempt 2 \u2014 in-process rebuild (fresh box) + verify"},
        {22.5, "[redial] attempt 2 still black-holed \u2014 retrying in 12s"},
        {34.5, "[redial] attempt 3 \u2014 in-process rebuild (fresh box) + verify"},
        {37.5, kept},
        {37.5,
         "[redial] UDP left on, as stored: the rebuilt tunnel was not verified - no UDP "
         "re-probe through it"}}},
      {"every rebuild fails",
       {"1"},
       true,
       {{1.5,
         "[redial] network settled - in-process rebuild (-1s since the last one in this "
         "process)"},
        {1.5, "[redial] attempt 0 \u2014 in-process rebuild (fresh box) + verify"},
        {1.5, "[redial] attempt 0 still black-holed \u2014 retrying in 4s"},
        {5.5, "[redial] attempt 1 \u2014 in-process rebuild (fresh box) + verify"},
        {5.5, "[redial] attempt 1 still black-holed \u2014 retrying in 8s"},
        {13.5, "[redial] attempt 2 \u2014 in-process rebuild (fresh box) + verify"},
        {13.5, "[redial] attempt 2 still black-holed \u2014 retrying in 12s"},
        {25.5, "[redial] attempt 3 \u2014 in-process rebuild (fresh box) + verify"},
        {25.5, down}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.core->livenessAnswers = c.probes;
    if (c.rebuildFails) {
      rig.core->connectError =
          platerrors::NewPlatformError(platerrors::InternalError, "stack is gone");
    }
    const double t0 = rig.now();
    rig.change();
    rig.advance(60s);
    std::vector<std::pair<double, std::string>> got;
    for (const auto& l : rig.linesWith("[redial]")) {
      if (l.text.rfind("[redial] startTun2Socks failed: (ERR_INTERNAL_ERROR) stack is gone \u2014 "
                       "retrying",
                       0) == 0) {
        continue;  // counted below
      }
      got.emplace_back(l.at - t0, l.text);
    }
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(rig.texts("[redial] startTun2Socks failed").size(), c.rebuildFails ? 4u : 0u)
        << c.name;
    // Each attempt asks for a fresh engine instance before it rebuilds.
    EXPECT_EQ(rig.core->callsStartingWith("invoke ClearSingboxReuse").size(),
              c.probes.front() == "2" || c.rebuildFails ? 4u : 1u)
        << c.name;
    EXPECT_TRUE(rig.platform->reasserting.back() == false) << c.name;
  }
}

TEST(RedialTest, ANewerChangeOrAStopSilencesOlderSteps) {
  {
    // Two changes 1 s apart: one rebuild. The second comes within 3 s of the settings the first
    // re-applied, so it counts as their echo and leaves the first ladder running.
    Rig rig;
    rig.core->livenessAnswers = {"-1"};
    const double t0 = rig.now();
    rig.change(wired("eth1", "10.9.0.1"));
    rig.advance(1s);
    rig.change(wired("eth2", "10.8.0.1"));
    rig.advance(30s);
    auto settled = rig.linesWith("[redial] network settled");
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_DOUBLE_EQ(settled[0].at - t0, 1.5);
    EXPECT_EQ(rig.connects(), 2u);  // the start's device and one rebuild
    EXPECT_EQ(rig.texts("[net] path update").back().find("1.0 s after our own settings apply") !=
                  std::string::npos,
              true);
  }
  {
    // A change while the first ladder waits for its second probe: that probe finds a newer
    // generation and is never asked; the new ladder runs to its end.
    Rig rig;
    rig.core->livenessAnswers = {"0", "1"};
    rig.change(wired("eth1", "10.9.0.1"));
    rig.advance(6s);  // attempt 0 applied at 1.5 s, its first probe said 0 at 4.5 s
    rig.change(wired("eth2", "10.8.0.1"));
    rig.advance(30s);
    EXPECT_EQ(rig.texts("[redial] network settled").size(), 2u);
    EXPECT_EQ(rig.texts("[redial] connectivity VERIFIED \u2014").size(), 1u);
    EXPECT_TRUE(rig.texts("[redial] connectivity VERIFIED on the second probe").empty());
    EXPECT_EQ(rig.core->callsStartingWith("invoke TunnelLivenessProbe").size(), 2u);
  }
  {
    // A stop during the 3 s probe wait: nothing after the attempt line.
    Rig rig;
    rig.core->livenessAnswers = {"1"};
    rig.change();
    rig.advance(2s);
    ASSERT_EQ(rig.texts("[redial] attempt 0").size(), 1u);
    rig.provider->stopTunnel(platform::kStopReasonUserInitiated, [] {});
    const auto before = rig.linesWith("[redial]").size();
    rig.advance(60s);
    EXPECT_EQ(rig.linesWith("[redial]").size(), before);
    EXPECT_TRUE(rig.core->callsStartingWith("invoke TunnelLivenessProbe").empty());
  }
  {
    // A change during the retry wait starts a new ladder; the old one never reaches attempt 1.
    Rig rig;
    rig.core->livenessAnswers = {"0"};
    rig.change(wired("eth1", "10.9.0.1"));
    rig.advance(1500ms + 3s + 8s + 1s);  // attempt 0 failed, waiting 4 s
    rig.core->livenessAnswers = {"-1"};
    rig.change(wired("eth2", "10.8.0.1"));
    rig.advance(60s);
    EXPECT_TRUE(rig.texts("[redial] attempt 1").empty());
    EXPECT_EQ(rig.texts("[redial] attempt 0 \u2014").size(), 2u);
    EXPECT_EQ(rig.texts("[redial] no in-core transport").size(), 1u);
  }
}

TEST(RedialTest, PathUpdatesAsThePathLogTellsThem) {
  struct Case {
    const char* name;
    util::Duration sinceApply;  // how long after the last settings apply the change comes
    std::function<void(Rig&)> act;
    bool rebuild;
    std::string pathLine;  // the start of the path log's line
  };
  const std::vector<Case> cases = {
      {"a new gateway", 10s, [](Rig& r) { r.change(wired("veth0", "10.7.0.1")); }, true,
       "[net] path update: satisfied, interfaces unknown - a change (was: unknown), routes "
       "re-applied, re-dial scheduled"},
      {"the echo of our own apply", 2s, [](Rig& r) { r.change(wired("veth0", "10.7.0.1")); }, false,
       "[net] path update: satisfied, interfaces unknown - a change (was: unknown), 2.0 s after "
       "our own settings apply: routes re-applied, no re-dial"},
      {"the same path", 10s, [](Rig& r) { r.change(r.platform->path); }, false,
       "[net] path update: satisfied, interfaces unknown - ignored (the same path), no re-dial"},
      {"an unequal path with the same description", 10s,
       [](Rig& r) {
         auto p = r.platform->path;
         p.interfaceIndex = 42;
         r.change(p);
       },
       false,
       "[net] path update: satisfied, interfaces unknown - ignored (its description is "
       "unchanged), no re-dial"},
      {"no path before", 10s, [](Rig& r) { r.platform->pathObserver(std::nullopt); }, false,
       "[net] path update: satisfied, interfaces unknown - ignored (no previous path), no "
       "re-dial"},
      {"not satisfied", 10s,
       [](Rig& r) {
         r.change(NetworkPath{NetworkPath::Status::kUnsatisfied, ""});
       },
       false,
       "[net] path update: unsatisfied (no default route), interfaces unknown - a change (was: "
       "unknown), not satisfied: the tunnel settings cleared, no re-dial"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.core->livenessAnswers = {"-1"};
    // The rig started 10 s ago; an apply now moves the last apply time.
    if (c.sinceApply < 10s) {
      rig.provider->startRouting(rig.provider->bridge().getTunnelNetworkSettings(),
                                 [](platform::SystemErrorRef) {});
      rig.advance(c.sinceApply);
    }
    const auto appliedBefore = rig.platform->applied.size();
    c.act(rig);
    rig.advance(30s);
    EXPECT_EQ(rig.connects(), c.rebuild ? 2u : 1u) << c.name;
    auto net = rig.texts("[net] path update");
    ASSERT_EQ(net.size(), 1u) << c.name;
    EXPECT_EQ(net[0], c.pathLine) << c.name;
    const bool acted = c.pathLine.find("a change") != std::string::npos;
    const bool cleared = c.pathLine.find("not satisfied") != std::string::npos;
    // A change re-applies the settings (or clears them); an ignored update touches nothing.
    const auto applied = rig.platform->applied.size() - appliedBefore;
    EXPECT_EQ(applied, acted ? (c.rebuild ? 2u : 1u) : 0u) << c.name;
    if (cleared) {
      EXPECT_FALSE(rig.platform->applied.back().has_value()) << c.name;
    }
  }
}

TEST(RedialTest, AChangeBackToSatisfiedAppliesTheSettingsAgain) {
  Rig rig;
  rig.core->livenessAnswers = {"-1"};
  rig.change(NetworkPath{NetworkPath::Status::kUnsatisfied, ""});
  rig.advance(5s);
  ASSERT_FALSE(rig.platform->applied.back().has_value());
  rig.change(wired("eth1", "10.9.0.1"));
  rig.advance(30s);
  EXPECT_TRUE(rig.platform->applied.back().has_value());
  EXPECT_EQ(rig.texts("[redial] attempt 0").size(), 1u);
}

TEST(RedialTest, UdpIsMeasuredAgainWithItsReprobeDelays) {
  {
    // Measured off after the change: one re-probe 15 s later, none after it.
    Rig rig;
    rig.core->livenessAnswers = {
        "2"};  // the ladder keeps failing, which leaves UDP to the reaction
    rig.core->deferredVerdict = "no verdict";
    rig.core->tunnels.back()->udp = false;
    const double t0 = rig.now();
    rig.change();
    auto first = rig.linesWith("UDP support: 1 -> 0");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(rig.provider->isUdpSupported());
    rig.advance(14s);
    // The rebuild at 1.5 s replaced the measured device: the re-probe finds a newer tunnel.
    rig.advance(2s);
    auto skipped = rig.linesWith("[redial] UDP re-probe skipped");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_DOUBLE_EQ(skipped[0].at - t0, 15.0);
  }
  {
    // Giving up with UDP off: a re-probe 5 s later, and one more 15 s after a second "no".
    Rig rig;
    rig.core->livenessAnswers = {"0"};
    rig.core->tunnelUdp = false;
    rig.core->tunnels.back()->udp = false;
    rig.core->deferredVerdict = "udp:unsupported";
    const double t0 = rig.now();
    rig.change();
    rig.advance(120s);
    auto exhausted = rig.linesWith("[redial] in-process recovery exhausted");
    ASSERT_EQ(exhausted.size(), 1u);
    auto reprobes = rig.linesWith("[redial] UDP support re-probed on the current tunnel: 0 -> 0");
    ASSERT_EQ(reprobes.size(), 2u);
    EXPECT_DOUBLE_EQ(reprobes[0].at - exhausted[0].at, 5.0);
    EXPECT_DOUBLE_EQ(reprobes[1].at - reprobes[0].at, 15.0);
    (void)t0;
  }
  {
    // A measurement that ends after a newer change is said when it differs, and never stored.
    Rig rig;
    rig.core->livenessAnswers = {"-1"};
    rig.core->deferredVerdict = "no verdict";
    rig.holdBlocking = true;
    rig.core->tunnels.back()->udp = false;
    rig.change(wired("eth1", "10.9.0.1"));
    auto measurement = std::move(rig.blocking.front());
    rig.blocking.clear();
    // Out of the echo window of the rebuild's own apply (at 1.5 s), so the change is a new one.
    rig.advance(5s);
    rig.blocking.clear();
    rig.change(wired("eth2", "10.8.0.1"));
    rig.blocking.clear();
    measurement();
    EXPECT_EQ(
        rig.texts("UDP support: 0 measured before a newer network change - not stored").size(), 1u);
    EXPECT_TRUE(rig.provider->isUdpSupported());
  }
}

TEST(RedialTest, TheDeferredVerdictSetsTheUdpFlagAtOnce) {
  struct Case {
    std::string verdict;
    bool startsOn;
    bool after;
  };
  const std::vector<Case> cases = {{"udp:supported", false, true},
                                   {"udp:unsupported", true, false},
                                   {"udp:pending", true, false},
                                   {"something else", true, true},
                                   {"something else", false, false}};
  for (const auto& c : cases) {
    Rig rig(c.startsOn);
    rig.holdBlocking = true;  // the measurement would overwrite what the verdict set
    rig.core->deferredVerdict = c.verdict;
    ASSERT_EQ(rig.provider->isUdpSupported(), c.startsOn) << c.verdict;
    rig.change(wired("eth3", "10.3.0.1"));
    EXPECT_EQ(rig.provider->isUdpSupported(), c.after) << c.verdict << " from " << c.startsOn;
  }
}

}  // namespace
}  // namespace host
