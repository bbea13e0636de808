// FakeEngine: the engine's interfaces over scripted outbounds, deterministic on ManualClock. Also
// the instance's own behaviour that does not depend on protocols: forced outbounds, the error
// sink, handlers added at run time, features closed with the instance, UDP sessions.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engines/xray/fake_engine.h"
#include "test_support.h"

namespace engines::xray {
namespace {

using namespace std::chrono_literals;
using testing_support::dest;

const char* kConfig = R"({"outbounds":[
    {"tag":"slow","protocol":"freedom"},{"tag":"dead","protocol":"freedom"},{"tag":"broken","protocol":"freedom"},
    {"tag":"reset","protocol":"freedom"},{"tag":"trickle","protocol":"freedom"}],
  "routing":{"rules":[{"network":"tcp","port":"443","balancerTag":"pool"}],
    "balancers":[{"tag":"pool","selector":["slow","dead"],"strategy":{"type":"leastPing"},"fallbackTag":"broken"}]}})";

class FakeEngineTest : public ::testing::Test {
 protected:
  FakeEngineTest() {
    engine_.setScript("slow", {.mode = OutboundScript::Mode::kAnswer, .after = 200ms});
    engine_.setScript("dead", {.mode = OutboundScript::Mode::kNeverAnswer, .udpAnswers = false});
    engine_.setScript("broken", {.mode = OutboundScript::Mode::kError,
                                 .errorText = "handshake refused",
                                 .errorKind = ErrorKind::kAuthRefused});
    engine_.setScript("reset", {.mode = OutboundScript::Mode::kReset});
    engine_.setScript("trickle",
                      {.mode = OutboundScript::Mode::kSilentAfter, .silentAfterBytes = 3});
    InstanceOptions o;
    o.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    auto inst = engine_.CreateInstance(kConfig, o);
    if (!inst) throw std::runtime_error(inst.error().text());
    inst_ = *inst;
    if (auto r = inst_->Start(); !r) throw std::runtime_error(r.error().text());
  }

  // Starts `task` and runs what is ready; the result arrives only once the task finishes.
  template <typename T>
  std::shared_ptr<std::optional<T>> start(util::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    io_.restart();
    io_.poll();
    return out;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

  util::Task<util::Result<std::shared_ptr<Link>>> dispatch(std::shared_ptr<Session> s,
                                                           net::Destination d) {
    auto t = inst_->Dispatch(util::Context::background(), std::move(s), std::move(d));
    co_return co_await std::move(t);
  }
  static util::Task<util::Result<std::string>> echo(std::shared_ptr<Link> link, std::string text) {
    auto w =
        link->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (auto ok = co_await std::move(w); !ok) co_return util::fail(ok.error());
    std::vector<std::uint8_t> buf(64);
    auto r = link->Read(buf);
    auto n = co_await std::move(r);
    if (!n) co_return util::fail(n.error());
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  FakeEngine engine_;
  std::shared_ptr<Instance> inst_;
};

// The link stands once the flow is routed; what is written during the dial waits, counted as
// queued, and the answer comes only when time moves.
TEST_F(FakeEngineTest, AnOutboundThatAnswersLateAnswersOnlyWhenTimeMoves) {
  engine_.setMembers({{"dead", true, 50, 0}, {"slow", true, 80, 0}});
  auto s = std::make_shared<Session>();
  s->forcedOutbound = "slow";
  auto link = start(dispatch(s, dest("1.2.3.4:443")));
  ASSERT_TRUE(link->has_value());
  ASSERT_TRUE(**link);
  EXPECT_EQ((***link)->outboundTag(), "slow");
  auto got = start(echo(***link, "ping"));
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ((***link)->uplinkQueued(), 4u);
  EXPECT_EQ((***link)->bytesTaken(), 0u);
  clock_.advance(199ms);
  settle();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ((***link)->uplinkQueued(), 4u);
  clock_.advance(1ms);
  settle();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(***got, "ping");
  EXPECT_EQ((***link)->uplinkQueued(), 0u);
  EXPECT_EQ((***link)->bytesTaken(), 4u);
  EXPECT_EQ(s->outboundChain(), std::vector<std::string>{"slow"});
  EXPECT_EQ(s->instance, inst_->id());
}

// A failed dial shows on the link as a broken pipe; its cause is the dial's error.
util::Error dialCause(const util::Result<std::string>& r) {
  if (r) return util::Error("the flow did not fail");
  return r.error().cause().value_or(util::Error("no cause"));
}

TEST_F(FakeEngineTest, ADialSlowerThanThePolicysHandshakeTimeEndsAsAnEngineTimeout) {
  engine_.setScript("slow", {.mode = OutboundScript::Mode::kAnswer, .after = 10s});
  auto s = std::make_shared<Session>();
  s->forcedOutbound = "slow";
  std::string reported;
  s->errorSink = [&reported](const util::Error& e) { reported = e.text(); };
  auto link = start(dispatch(s, dest("1.2.3.4:443")));
  ASSERT_TRUE(link->has_value() && **link);
  auto got = start(echo(***link, "x"));
  clock_.advance(3999ms);
  settle();
  EXPECT_FALSE(got->has_value());
  clock_.advance(1ms);
  settle();
  ASSERT_TRUE(got->has_value());
  ASSERT_FALSE(**got);
  EXPECT_EQ(kindOf((**got).error()), ErrorKind::kClosed);
  EXPECT_EQ(kindOf(dialCause(**got)), ErrorKind::kTimeout);
  EXPECT_EQ(reported, "xray-schema engine: handshake timed out after 4s");
}

TEST_F(FakeEngineTest, TheRouterPicksTheFastestMemberUntilAnOverrideAndFallsBackWhenNoneIsAlive) {
  engine_.setMembers({{"slow", true, 300, 0}, {"dead", true, 40, 0}});
  EXPECT_EQ(*inst_->PickTag(net::Network::kTcp, 443), "dead");
  ASSERT_TRUE(inst_->SetOverrideTarget("pool", "slow"));
  EXPECT_EQ(*inst_->PickTag(net::Network::kTcp, 443), "slow");
  ASSERT_TRUE(inst_->SetOverrideTarget("pool", ""));
  engine_.setMembers({{"slow", false, 0, 2}, {"dead", false, 0, 5}});
  EXPECT_EQ(*inst_->PickTag(net::Network::kTcp, 443), "broken");
  EXPECT_EQ(*inst_->PickTag(net::Network::kTcp, 80), "");
  auto members = inst_->ObservatoryMembers();
  ASSERT_EQ(members.size(), 2u);
}

TEST_F(FakeEngineTest, AFailedDialReportsItsFirstErrorToTheSessionOnce) {
  engine_.setMembers({});
  int reports = 0;
  std::string reported;
  auto s = std::make_shared<Session>();
  s->errorSink = [&](const util::Error& e) {
    ++reports;
    reported = e.text();
  };
  auto link = start(dispatch(s, dest("1.2.3.4:443")));  // no member alive: the fallback, broken
  ASSERT_TRUE(link->has_value() && **link);
  EXPECT_EQ((***link)->outboundTag(), "broken");
  auto got = start(echo(***link, "x"));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(dialCause(**got).text(), "handshake refused");
  EXPECT_EQ(kindOf(dialCause(**got)), ErrorKind::kAuthRefused);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(reported, "handshake refused");
  s->SubmitError(util::Error("later"));
  EXPECT_EQ(reports, 1);
}

TEST_F(FakeEngineTest, SilentResetAndTrickleOutboundsBehaveAsScripted) {
  auto forced = [](const char* tag) {
    auto s = std::make_shared<Session>();
    s->forcedOutbound = tag;
    return s;
  };
  auto dead = start(dispatch(forced("dead"), dest("1.2.3.4:80")));
  ASSERT_TRUE(dead->has_value() && **dead);
  auto silent = start(echo(***dead, "hello"));
  clock_.advance(299s);  // within the policy's connIdle
  settle();
  EXPECT_FALSE(silent->has_value());
  (***dead)->Close();
  settle();
  ASSERT_TRUE(silent->has_value());
  EXPECT_FALSE(**silent);

  auto reset = start(dispatch(forced("reset"), dest("1.2.3.4:80")));
  auto broke = start(echo(***reset, "x"));
  ASSERT_TRUE(broke->has_value());
  ASSERT_FALSE(**broke);
  EXPECT_TRUE((**broke).error().hasFlag(util::ErrorFlag::kResetsFlow));

  auto trickle = start(dispatch(forced("trickle"), dest("1.2.3.4:80")));
  auto first = start(echo(***trickle, "abcdef"));
  ASSERT_TRUE(first->has_value() && **first);
  EXPECT_EQ(***first, "abc");
  auto more = start(echo(***trickle, "ghi"));
  EXPECT_FALSE(more->has_value());
  (***trickle)->Close();
  settle();

  auto unknown = start(dispatch(forced("nope"), dest("1.2.3.4:80")));
  ASSERT_TRUE(unknown->has_value());
  ASSERT_FALSE(**unknown);
  EXPECT_EQ((**unknown).error().text(),
            "xray-schema engine: the forced outbound nope does not exist");
}

TEST_F(FakeEngineTest, UdpAnswersCarryTheirSourceAndASilentOutboundAnswersNothing) {
  std::vector<std::pair<std::string, std::string>> answers;
  auto s = std::make_shared<Session>();
  s->forcedOutbound = "slow";
  auto udp = inst_->NewUDPDispatcher(
      util::Context::background(), s,
      [&](std::span<const std::uint8_t> p, const net::Destination& from) {
        answers.emplace_back(std::string(p.begin(), p.end()), from.hostPort());
      });
  udp->Dispatch(dest("9.9.9.9:53", net::Network::kUdp), {'q', '1'});
  udp->Dispatch(dest("8.8.8.8:53", net::Network::kUdp), {'q', '2'});
  settle();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::pair<std::string, std::string>{"q1", "9.9.9.9:53"}));
  EXPECT_EQ(answers[1], (std::pair<std::string, std::string>{"q2", "8.8.8.8:53"}));
  udp->RemoveRay();
  udp->Dispatch(dest("9.9.9.9:53", net::Network::kUdp), {'q', '3'});
  settle();
  EXPECT_EQ(answers.size(), 2u);

  auto quiet = std::make_shared<Session>();
  quiet->forcedOutbound = "dead";
  std::size_t heard = 0;
  auto silent = inst_->NewUDPDispatcher(
      util::Context::background(), quiet,
      [&](std::span<const std::uint8_t>, const net::Destination&) { ++heard; });
  silent->Dispatch(dest("9.9.9.9:53", net::Network::kUdp), {'q'});
  settle();
  clock_.advance(10s);
  settle();
  EXPECT_EQ(heard, 0u);
  silent->RemoveRay();
  settle();
}

class CountingFeature final : public Feature {
 public:
  void Close() override { ++closes; }
  int closes = 0;
};

class FixedHandler final : public OutboundHandler {
 public:
  const std::string& Tag() const override { return tag_; }
  util::Result<void> Start() override {
    ++starts;
    return {};
  }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(util::Context,
                                                                      std::shared_ptr<Session> s,
                                                                      net::Destination) override {
    s->pushOutbound(tag_);
    co_return util::fail("added handler dialed");
  }
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context, std::shared_ptr<Session>, net::Destination) override {
    co_return util::fail("no udp");
  }
  int starts = 0;

 private:
  std::string tag_ = "awg-leg";
};

TEST_F(FakeEngineTest, HandlersAddedAtRunTimeServeAndFeaturesEndWithTheInstance) {
  auto handler = std::make_shared<FixedHandler>();
  ASSERT_TRUE(inst_->AddHandler(handler));
  EXPECT_EQ(handler->starts, 1);  // added to a running instance: started at once
  EXPECT_FALSE(inst_->AddHandler(handler));
  auto s = std::make_shared<Session>();
  s->forcedOutbound = "awg-leg";
  auto link = start(dispatch(s, dest("1.2.3.4:80")));
  ASSERT_TRUE(link->has_value() && **link);
  auto got = start(echo(***link, "x"));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(dialCause(**got).text(), "added handler dialed");
  EXPECT_EQ(inst_->GetHandler("awg-leg"), handler);

  auto feature = std::make_shared<CountingFeature>();
  inst_->AddFeature(feature);
  inst_->Close();
  inst_->Close();
  EXPECT_EQ(feature->closes, 0);  // closing runs on the executor, not in the caller
  settle();
  EXPECT_EQ(feature->closes, 1);
  EXPECT_TRUE(inst_->closed());
  auto late = start(dispatch(std::make_shared<Session>(), dest("1.2.3.4:80")));
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(kindOf((**late).error()), ErrorKind::kClosed);
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

TEST(FakeEngineLogTest, EachInstanceLogsToItsOwnHandlerFromItsOwnLevelWithoutAddresses) {
  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector protector;
  FakeEngine engine;
  engine.setScript("out", {.mode = OutboundScript::Mode::kError,
                           .errorText = "dial tcp 203.0.113.9:443: refused"});
  auto make = [&](std::vector<std::string>& lines, std::optional<LogLevel> level) {
    InstanceOptions o;
    o.env = net::Env{io.get_executor(), &clock, &protector, nullptr};
    o.log = [&lines](LogLevel, std::string_view line) { lines.emplace_back(line); };
    o.logLevel = level;
    auto inst = engine.CreateInstance(R"({"outbounds":[{"tag":"out","protocol":"freedom"}]})", o);
    if (!inst) throw std::runtime_error(inst.error().text());
    if (auto r = (*inst)->Start(); !r) throw std::runtime_error(r.error().text());
    return *inst;
  };
  std::vector<std::string> chatty, quiet;
  auto a = make(chatty, LogLevel::kInfo);
  auto b = make(quiet, LogLevel::kError);
  for (const auto& inst : {a, b}) {
    auto task = inst->Dispatch(util::Context::background(), std::make_shared<Session>(),
                               testing_support::dest("203.0.113.9:443"));
    auto r = testing_support::run(io, std::move(task));
    ASSERT_TRUE(r);
    std::vector<std::uint8_t> buf(16);
    auto reading = (*r)->Read(buf);
    auto got = testing_support::run(io, std::move(reading));
    EXPECT_FALSE(got);
  }
  ASSERT_EQ(chatty.size(), 2u);
  EXPECT_EQ(chatty[0], "xray-schema engine: instance started with 1 outbound(s)");
  EXPECT_EQ(chatty[1], "xray-schema engine: outbound out failed to dial (other)");
  EXPECT_TRUE(quiet.empty());
  EXPECT_NE(a->id(), b->id());
}

}  // namespace
}  // namespace engines::xray

namespace engines::xray {
namespace {

// The instance runs its flows' relays on the configuration's policy level: a quiet flow closes
// after connIdle, and the relay buffer holds bufferSize during the dial.
TEST(FakeEnginePolicyTest, TheRelaysKeepThePolicyLevelAndTheUplinkWatch) {
  boost::asio::io_context io;
  util::ManualClock clock;
  net::SocketProtector protector;
  FakeEngine engine;
  engine.setScript("quiet", {.mode = OutboundScript::Mode::kNeverAnswer});
  engine.setScript("late", {.mode = OutboundScript::Mode::kAnswer, .after = 1s});
  InstanceOptions o;
  o.env = net::Env{io.get_executor(), &clock, &protector, nullptr};
  auto inst = engine.CreateInstance(
      R"({"outbounds":[{"tag":"quiet","protocol":"freedom"},{"tag":"late","protocol":"freedom"}],
          "policy":{"levels":{"0":{"connIdle":7,"uplinkOnly":300,"bufferSize":1}}}})",
      o);
  ASSERT_TRUE(inst) << inst.error().text();
  ASSERT_TRUE((*inst)->Start());
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  auto linkTo = [&](const char* tag) {
    auto s = std::make_shared<Session>();
    s->forcedOutbound = tag;
    auto task =
        (*inst)->Dispatch(util::Context::background(), s, testing_support::dest("1.2.3.4:80"));
    auto r = testing_support::run(io, std::move(task));
    if (!r) throw std::runtime_error(r.error().text());
    return *r;
  };
  auto spawnRead = [&](std::shared_ptr<Link> l,
                       std::shared_ptr<std::optional<util::Result<std::size_t>>> out) {
    auto buf = std::make_shared<std::vector<std::uint8_t>>(64);
    auto body = [](std::shared_ptr<Link> l, std::shared_ptr<std::vector<std::uint8_t>> buf)
        -> util::Task<util::Result<std::size_t>> {
      auto r = l->Read(*buf);
      co_return co_await std::move(r);
    };
    boost::asio::co_spawn(io, body(l, buf),
                          [out](std::exception_ptr e, util::Result<std::size_t> v) {
                            if (!e) out->emplace(std::move(v));
                          });
    settle();
  };

  auto quiet = linkTo("quiet");
  auto reading = std::make_shared<std::optional<util::Result<std::size_t>>>();
  spawnRead(quiet, reading);
  clock.advance(6999ms);
  settle();
  EXPECT_FALSE(reading->has_value());
  clock.advance(1ms);
  settle();
  ASSERT_TRUE(reading->has_value());
  ASSERT_FALSE(**reading);
  ASSERT_TRUE((**reading).error().cause());
  EXPECT_EQ((**reading).error().cause()->text(),
            "xray-schema engine: the relay was idle for 7s (connIdle)");

  // bufferSize is in KiB: 1024 bytes wait for the dial, the rest of the write waits with them.
  auto late = linkTo("late");
  std::vector<std::uint8_t> big(3000, 'b');
  auto writing = std::make_shared<std::optional<util::Result<void>>>();
  auto writeBody = [](std::shared_ptr<Link> l,
                      std::vector<std::uint8_t> data) -> util::Task<util::Result<void>> {
    auto w = l->Write(data);
    co_return co_await std::move(w);
  };
  boost::asio::co_spawn(io, writeBody(late, big),
                        [writing](std::exception_ptr e, util::Result<void> v) {
                          if (!e) writing->emplace(std::move(v));
                        });
  settle();
  EXPECT_FALSE(writing->has_value());
  EXPECT_EQ(late->uplinkQueued(), 1024u);
  clock.advance(1s);
  settle();
  ASSERT_TRUE(writing->has_value());
  EXPECT_TRUE(**writing);
  EXPECT_EQ(late->bytesTaken(), 3000u);
  (*inst)->Close();
  settle();
}

}  // namespace
}  // namespace engines::xray
