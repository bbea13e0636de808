// The relay of a dispatched flow on ManualClock: what is written while the outbound dials waits
// (counted as queued, capped by the relay buffer) and goes out first; a failed dial breaks the
// pipe with its cause; the policy's connIdle, uplinkOnly and downlinkOnly and the instance's
// uplink watch after the node's end close the relay when their direction goes quiet.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engines/xray/dispatch_link.h"
#include "engines/xray/errors.h"
#include "util/async.h"

namespace engines::xray {
namespace {

using namespace std::chrono_literals;

// The outbound's stream: records what it is given; its reads wait until the node ends its side
// (`endNode`) or the stream closes.
class NodeConn final : public net::StreamConn {
 public:
  explicit NodeConn(util::Executor ex) : ended_(util::Signal::make(ex)) {}
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    auto e = ended_;
    auto waited = e->wait();
    auto err = co_await std::move(waited);
    if (closed) co_return util::fail(util::Error("use of closed network connection"));
    co_return std::size_t{0};
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t> data) override {
    if (closed) co_return util::fail(util::Error("use of closed network connection"));
    written.append(data.begin(), data.end());
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override {
    finSeen = true;
    return {};
  }
  void Close() override {
    closed = true;
    ended_->fire();
  }
  void endNode() { ended_->fire(); }

  std::string written;
  bool finSeen = false;
  bool closed = false;

 private:
  std::shared_ptr<util::Signal> ended_;
};

class RelayTest : public ::testing::Test {
 protected:
  template <typename T>
  std::shared_ptr<std::optional<T>> start(util::Task<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    boost::asio::co_spawn(io_, std::move(task), [out](std::exception_ptr e, T v) {
      if (!e) out->emplace(std::move(v));
    });
    settle();
    return out;
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  void advance(util::Duration d) {
    clock_.advance(d);
    settle();
  }
  std::shared_ptr<DispatchLink> link(RelayPolicy p) {
    return std::make_shared<DispatchLink>(io_.get_executor(), &clock_, "out", p,
                                          util::Context::background());
  }
  static util::Task<util::Result<void>> write(std::shared_ptr<DispatchLink> l, std::string text) {
    auto w = l->Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_return co_await std::move(w);
  }
  static util::Task<util::Result<std::size_t>> read(std::shared_ptr<DispatchLink> l) {
    std::vector<std::uint8_t> buf(64);
    auto r = l->Read(buf);
    co_return co_await std::move(r);
  }
  void attach(const std::shared_ptr<DispatchLink>& l,
              util::Result<std::shared_ptr<net::StreamConn>> c) {
    boost::asio::co_spawn(io_, l->attach(std::move(c)), [](std::exception_ptr) {});
    settle();
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
};

TEST_F(RelayTest, WritesDuringTheDialAreQueuedCappedByTheBufferAndGoOutFirst) {
  RelayPolicy p;
  p.bufferBytes = 8;
  auto l = link(p);
  auto first = start(write(l, "hello"));
  ASSERT_TRUE(first->has_value() && **first);  // it fits the buffer: taken at once
  EXPECT_EQ(l->uplinkQueued(), 5u);
  EXPECT_EQ(l->bytesTaken(), 0u);
  auto second = start(write(l, "world!"));  // 3 fit, the rest waits for the dial
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(l->uplinkQueued(), 8u);
  ASSERT_TRUE(l->CloseWrite());
  EXPECT_FALSE(l->uplinkEnded());  // asked, but nothing of it was taken yet
  EXPECT_FALSE(l->finTaken());

  auto node = std::make_shared<NodeConn>(io_.get_executor());
  attach(l, node);
  ASSERT_TRUE(second->has_value() && **second);
  EXPECT_EQ(node->written, "helloworld!");
  EXPECT_EQ(l->uplinkQueued(), 0u);
  EXPECT_EQ(l->bytesTaken(), 11u);
  EXPECT_TRUE(node->finSeen);  // the end followed the data
  EXPECT_TRUE(l->uplinkEnded());
  EXPECT_TRUE(l->finTaken());
}

TEST_F(RelayTest, AFailedDialBreaksThePipeWithItsCauseAndDropsWhatWaited) {
  auto l = link(RelayPolicy{});
  ASSERT_TRUE((*start(write(l, "lost")))->has_value());
  auto reading = start(read(l));
  EXPECT_FALSE(reading->has_value());
  attach(l, util::fail(engineError(ErrorKind::kAuthRefused, "handshake refused")));
  ASSERT_TRUE(reading->has_value());
  ASSERT_FALSE(**reading);
  const util::Error& e = (**reading).error();
  EXPECT_EQ(kindOf(e), ErrorKind::kClosed);
  EXPECT_TRUE(e.hasFlag(util::ErrorFlag::kResetsFlow));
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(e.cause()->text(), "handshake refused");
  EXPECT_EQ(kindOf(*e.cause()), ErrorKind::kAuthRefused);
  EXPECT_EQ(l->uplinkQueued(), 0u);
  auto late = start(write(l, "more"));
  ASSERT_TRUE(late->has_value());
  EXPECT_FALSE(**late);
}

TEST_F(RelayTest, ClosingWhileTheDialRunsClosesTheStreamItLaterMakes) {
  auto l = link(RelayPolicy{});
  l->Close();
  auto node = std::make_shared<NodeConn>(io_.get_executor());
  attach(l, node);
  EXPECT_TRUE(node->closed);
}

// Each case: the policy, what ends first, and when the quiet relay must close.
TEST_F(RelayTest, EachDirectionsTimeoutClosesTheRelayWhenItGoesQuiet) {
  struct Case {
    const char* name;
    util::Duration uplinkWatch;
    enum { kNone, kCallerEnds, kNodeEnds } end;
    util::Duration closesAfter;
    const char* why;
  };
  const Case cases[] = {
      {"both open: connIdle", 0s, Case::kNone, 10s, "(connIdle)"},
      {"the caller ended: downlinkOnly", 0s, Case::kCallerEnds, 3s, "(downlinkOnly)"},
      {"the node ended: uplinkOnly", 0s, Case::kNodeEnds, 5s, "(uplinkOnly)"},
      {"the node ended, a shorter watch", 2s, Case::kNodeEnds, 2s, "after the node's end)"},
      {"the node ended, a longer watch keeps uplinkOnly", 9s, Case::kNodeEnds, 5s, "(uplinkOnly)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPolicy p;
    p.connIdle = 10s;
    p.uplinkOnly = 5s;
    p.downlinkOnly = 3s;
    p.uplinkWatch = c.uplinkWatch;
    auto l = link(p);
    auto node = std::make_shared<NodeConn>(io_.get_executor());
    attach(l, node);
    // Traffic moves the idle watch on: 8 s in, a write, then the quiet starts.
    advance(8s);
    ASSERT_TRUE((*start(write(l, "x")))->has_value());
    std::shared_ptr<std::optional<util::Result<std::size_t>>> reading;
    if (c.end == Case::kCallerEnds) ASSERT_TRUE(l->CloseWrite());
    if (c.end == Case::kNodeEnds) {
      node->endNode();
      auto eof = start(read(l));
      ASSERT_TRUE(eof->has_value() && **eof);
      EXPECT_EQ(***eof, 0u);
    } else {
      reading = start(read(l));
    }
    advance(c.closesAfter - 1ms);
    EXPECT_FALSE(node->closed);
    advance(1ms);
    EXPECT_TRUE(node->closed);
    if (reading) {
      ASSERT_TRUE(reading->has_value());
      ASSERT_FALSE(**reading);
      ASSERT_TRUE((**reading).error().cause());
      EXPECT_NE((**reading).error().cause()->text().find(c.why), std::string::npos)
          << (**reading).error().cause()->text();
    }
    auto after = start(write(l, "y"));
    ASSERT_TRUE(after->has_value());
    EXPECT_FALSE(**after);
  }
}

TEST_F(RelayTest, WithBothDirectionsEndedNothingTimesOut) {
  RelayPolicy p;
  p.connIdle = 10s;
  p.uplinkOnly = 1s;
  p.downlinkOnly = 1s;
  auto l = link(p);
  auto node = std::make_shared<NodeConn>(io_.get_executor());
  attach(l, node);
  ASSERT_TRUE(l->CloseWrite());
  node->endNode();
  ASSERT_TRUE((*start(read(l)))->has_value());
  advance(1h);
  EXPECT_FALSE(node->closed);
}

}  // namespace
}  // namespace engines::xray
