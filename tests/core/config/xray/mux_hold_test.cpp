// The retired-worker hold on Mux.Cool workers over fake carriers with scripted kernel states, on a
// ManualClock, and the worker's side of it: a retired worker without sessions asks the hold and
// stays open while it answers true.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/xray/drains.h"
#include "core/config/xray/mux_hold.h"
#include "fake_carrier.h"
#include "net/tcp_socket.h"
#include "proto/mux/worker.h"
#include "util/clock.h"

namespace config::xray {
namespace {

using testing_carriers::FakeCarrier;
using testing_carriers::fakeState;

using namespace std::chrono_literals;

xrayCarrierSend queued(std::uint64_t bytes, std::uint64_t sent) {
  xrayCarrierSend s;
  s.key[0] = kTcpEstablished;
  s.bytes[0] = bytes;
  s.bytes[1] = sent;
  s.empty = bytes == 0;
  s.waitKnown = true;
  s.waits = bytes > 0;
  return s;
}

xrayCarrierSend acked() {
  xrayCarrierSend s;
  s.key[0] = kTcpTimeWait;
  s.acked = s.empty = true;
  return s;
}

// Workers of one retired instance whose event loop never runs: the hold only asks them.
class MuxHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xrayMuxHeld(), 0);
    ASSERT_EQ(endFlowDrains(nullptr), 0);
    drains = std::make_shared<xrayInstDrains>([this] { return epoch.load(); });
    drains->bind(4);
    drains->retired.store(true);
    env.clock = &clock;
    env.state = fakeState;
    env.log = [this](const std::string& l) { lines.push_back(l); };
    env.drainsOf = [this](std::uint64_t id) {
      return id == kInstance ? drains : std::shared_ptr<xrayInstDrains>();
    };
  }
  void TearDown() override {
    endFlowDrains(nullptr);
    for (auto& w : workers) w->release();
    workers.clear();
    // Records of closed workers end with the next sweep.
    xrayMuxRetiredHold(newWorker(std::make_shared<FakeCarrier>(), 0), false, env);
    EXPECT_EQ(xrayMuxHeld(), 0);
  }

  std::shared_ptr<proto::mux::Worker> newWorker(std::shared_ptr<FakeCarrier> c,
                                                std::uint64_t owner = kInstance) {
    proto::mux::WorkerOptions o;
    o.owner = owner;
    o.keepAlive = util::Duration::zero();
    auto w = std::make_shared<proto::mux::Worker>(io.get_executor(), clock, c, o);
    return w;
  }
  std::shared_ptr<proto::mux::Worker> held(xrayCarrierSend st) {
    auto c = std::make_shared<FakeCarrier>();
    c->state = st;
    carriers.push_back(c);
    workers.push_back(newWorker(c));
    return workers.back();
  }

  static constexpr std::uint64_t kInstance = 77;
  boost::asio::io_context io;
  util::ManualClock clock;
  std::atomic<std::int64_t> epoch{4};
  std::shared_ptr<xrayInstDrains> drains;
  xrayMuxHoldEnv env;
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<FakeCarrier>> carriers;
  std::vector<std::shared_ptr<proto::mux::Worker>> workers;
};

// Each case asks the hold every 100 ms with a scripted carrier until it answers false.
TEST_F(MuxHoldTest, KeepsWhileTheQueueMovesAndClosesByItsRules) {
  struct Case {
    const char* name;
    std::function<xrayCarrierSend(util::Duration t)> state;
    std::function<bool(util::Duration t)> busy;
    util::Duration closesAt;
    std::string line;
  };
  const std::string pre = "[xray] a retired instance's Mux.Cool / XUDP connection was closed ";
  auto sending = [](util::Duration t) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return queued(500000, static_cast<std::uint64_t>(ms) * 100);
  };
  const Case cases[] = {
      {"took nothing for 1.5 s", [](util::Duration) { return queued(9000, 0); },
       [](util::Duration) { return false; }, 1500ms,
       pre + "as before: its path took nothing for 1.5s (fix147)"},
      {"nothing held, uplink idle", [](util::Duration) { return queued(0, 100); },
       [](util::Duration) { return false; }, 0ms, ""},
      {"a busy uplink is kept, then nothing held", [](util::Duration) { return queued(0, 100); },
       [](util::Duration t) { return t < 4s; }, 4s, ""},
      {"moving, then drained by its acknowledgement",
       [&](util::Duration t) { return t < 2s ? sending(t) : acked(); },
       [](util::Duration) { return false; }, 2s, ""},
      {"busy, moved, then nothing acknowledged for 30 s",
       [&](util::Duration t) { return sending(std::min<util::Duration>(t, 1s)); },
       [](util::Duration) { return true; }, 31s,
       pre + "before it sent what it took: nothing acknowledged for 30s (fix140)"},
      {"still sending at 300 s", sending, [](util::Duration) { return true; }, 300s,
       pre + "still sending after 5m0s (fix140)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    auto w = held(c.state(0ms));
    const auto start = clock.now();
    bool keep = true;
    for (int i = 0; i < 4000; ++i) {
      carriers.back()->state = c.state(clock.now() - start);
      keep = xrayMuxRetiredHold(w, c.busy(clock.now() - start), env);
      if (!keep) break;
      EXPECT_EQ(xrayMuxHeld(), 1);
      clock.advance(100ms);
    }
    ASSERT_FALSE(keep);
    EXPECT_EQ(clock.now() - start, c.closesAt);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
    EXPECT_EQ(xrayMuxHeld(), 0);
    EXPECT_EQ(flowDrainCount(), 0);
    // Over is over.
    EXPECT_FALSE(xrayMuxRetiredHold(w, true, env));
  }
}

TEST_F(MuxHoldTest, TheNinthIsClosedAtOnceWithTheCapLine) {
  for (int i = 0; i < kXrayMuxHeldMax; ++i)
    EXPECT_TRUE(xrayMuxRetiredHold(held(queued(9000, 0)), false, env));
  EXPECT_EQ(xrayMuxHeld(), 8);
  const auto before = xrayMuxHoldRefusals();
  EXPECT_FALSE(xrayMuxRetiredHold(held(queued(9000, 0)), false, env));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[xray] a retired instance's Mux.Cool / XUDP connection was closed without waiting for "
            "its send queue: 8 are held already (fix140); what it still held may be lost; " +
                std::to_string(before + 1) + " times since the start (fix142)");
  // A worker that closed frees its place at the next hold.
  workers.front()->release();
  EXPECT_TRUE(xrayMuxRetiredHold(held(queued(9000, 0)), false, env));
  EXPECT_EQ(xrayMuxHeld(), 8);
}

TEST_F(MuxHoldTest, TheSessionEndStopsHoldsAndAnInstanceNotRetiredHoldsNothing) {
  auto a = held(queued(9000, 0));
  auto b = held(queued(9000, 0));
  EXPECT_TRUE(xrayMuxRetiredHold(a, true, env));
  EXPECT_TRUE(xrayMuxRetiredHold(b, true, env));
  EXPECT_EQ(flowDrainCount(), 2);
  // The session ends: the holds' stop functions close the workers.
  epoch = 5;
  drains->Close();
  EXPECT_TRUE(a->closed());
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(xrayMuxHeld(), 0);
  EXPECT_FALSE(xrayMuxRetiredHold(a, true, env));

  // A live (not retired) instance, or a worker of no known instance: closed at once.
  auto live = std::make_shared<xrayInstDrains>([this] { return epoch.load(); });
  live->bind(5);
  env.drainsOf = [live](std::uint64_t) { return live; };
  EXPECT_FALSE(xrayMuxRetiredHold(held(queued(9000, 0)), true, env));
  env.drainsOf = nullptr;
  EXPECT_FALSE(xrayMuxRetiredHold(held(queued(9000, 0)), true, env));
  EXPECT_EQ(xrayMuxHeld(), 0);
  EXPECT_TRUE(lines.empty());
}

// The worker asks the hold only once it is retired and empty, keeps asking while it answers true.
TEST(MuxWorkerHold, ARetiredEmptyWorkerStaysWhileTheHoldAnswersTrue) {
  boost::asio::io_context io;
  util::ManualClock clock;
  auto carrier = std::make_shared<FakeCarrier>();
  int asked = 0;
  bool keep = true;
  proto::mux::WorkerOptions o;
  o.keepAlive = 16s;
  o.owner = 9;
  o.retiredHold = [&](const std::shared_ptr<proto::mux::Worker>& w, bool busy) {
    ++asked;
    EXPECT_EQ(w->owner(), 9u);
    // Nothing waits to be written until the keep-alive check queues a ping (its writer never runs
    // here).
    if (asked <= 2) EXPECT_FALSE(busy);
    return keep;
  };
  auto w = proto::mux::Worker::start(io.get_executor(), clock, carrier, o);
  w->retire();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(w->closed());
  clock.advance(100ms);
  EXPECT_EQ(asked, 2);
  // The idle keep-alive check leaves a held worker alone.
  clock.advance(20s);
  EXPECT_FALSE(w->closed());
  keep = false;
  clock.advance(100ms);
  EXPECT_TRUE(w->closed());
  const int total = asked;
  clock.advance(1s);
  EXPECT_EQ(asked, total);
  EXPECT_TRUE(carrier->closed);
  io.poll();
}

}  // namespace
}  // namespace config::xray
