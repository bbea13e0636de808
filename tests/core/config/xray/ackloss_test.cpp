// The acknowledgement-loss watch: the streak rules on scripted samples, and the watch's sweep on a
// ManualClock over fake carriers (abort, the redacted line, the one announcement, the timer).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/config/xray/ackloss_watch.h"
#include "util/clock.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;

xrayAcklossSample resent(std::uint64_t segs, std::uint64_t rx = 1000) {
  return xrayAcklossSample{rx, segs, 0, kTcpEstablished};
}

// Samples every 5 s from t = 0; each case says when (if ever) the carrier fires.
TEST(AcklossStep, FiresAtTheFirstCountedTickAfter25sFromTheThirdOn) {
  struct Case {
    const char* name;
    std::function<xrayAcklossSample(int i)> sample;  // the i-th sample
    std::function<std::uint64_t(int i)> progress;
    int firesAt;  // index of the firing sample; -1: never within 40 samples
  };
  auto steady = [](int i) { return resent(100 + static_cast<std::uint64_t>(i)); };
  auto still = [](int) { return std::uint64_t{0}; };
  const Case cases[] = {
      // Priming at 0; counted ticks from 5 s; the streak is older than 25 s at 35 s.
      {"re-sent segments every sweep", steady, still, 7},
      {"nothing comes at all", [](int) { return resent(100); }, still, -1},
      {"new bytes come", [](int i) { return resent(100 + i, 1000 + 500 * i); }, still, -1},
      {"the app reads now and then", steady,
       [](int i) { return static_cast<std::uint64_t>(i / 4); }, -1},
      {"bytes wait to be read at 20 s",
       [](int i) {
         auto s = resent(100 + i);
         if (i == 4) s.nread = 10;
         return s;
       },
       still, 11},
      {"not established at 10 s",
       [](int i) {
         auto s = resent(100 + i);
         if (i == 2) s.state = kTcpFinWait2;
         return s;
       },
       still, 9},
      {"a quiet gap of more than 90 s restarts the streak",
       [](int i) {
         // Two counted ticks (5 s, 10 s), then nothing until 105 s, then re-sends again.
         if (i <= 2) return resent(100 + i);
         if (i < 21) return resent(102);
         return resent(102 + i);
       },
       still, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xrayAcklossState st;
    util::TimePoint t0{};
    int fired = -1;
    for (int i = 0; i < 40 && fired < 0; ++i) {
      if (xrayAcklossStep(st, c.sample(i), c.progress(i), t0 + i * 5s)) fired = i;
    }
    EXPECT_EQ(fired, c.firesAt);
    if (fired >= 0) EXPECT_GE(st.ticks, kXrayAcklossMinTicks);
  }
}

class FakeCarrier final : public net::StreamConn, public net::TCPSocketConn {
 public:
  explicit FakeCarrier(int fd = -1) : fd_(fd) {}
  ~FakeCarrier() override {
    if (fd_ >= 0) ::close(fd_);
  }
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t> buf) override {
    if (closed) co_return util::fail("closed");
    co_return buf.empty() ? 0 : std::size_t{1};
  }
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    co_return util::Result<void>{};
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override { return {}; }
  void Close() override { closed = true; }
  bool withSocket(const std::function<void(int)>& f) const override {
    if (fd_ < 0 || closed) return false;
    f(fd_);
    return true;
  }
  bool closed = false;
  xrayAcklossSample next;

 private:
  int fd_;
};

TEST(AcklossWatch, SweepsEvery5sAbortsTheDeafCarrierAndSaysSoWithoutAddresses) {
  util::ManualClock clock;
  std::vector<std::string> lines, announced;
  auto sample = [](const std::shared_ptr<net::StreamConn>& c) -> util::Result<xrayAcklossSample> {
    auto* w = dynamic_cast<xrayCarrier*>(c.get());
    auto* f = w ? dynamic_cast<FakeCarrier*>(w->TCPConn.get()) : nullptr;
    if (!f) return util::fail("not a carrier");
    return f->next;
  };
  auto watch = std::make_shared<xrayAcklossWatch>(
      clock, sample, [&](const std::string& l) { lines.push_back(l); },
      [&](const std::string& l) { announced.push_back(l); });
  EXPECT_FALSE(watch->armed());

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  auto deaf = std::make_shared<FakeCarrier>(fds[0]);
  auto fine = std::make_shared<FakeCarrier>();
  auto deafC = watch->watch(deaf, "leg-a");
  auto fineC = watch->watch(fine, "");
  EXPECT_TRUE(watch->armed());
  EXPECT_EQ(watch->watched(), 2u);
  // Once per process, however many carriers come.
  const bool firstInProcess = announced.size() == 1;
  EXPECT_LE(announced.size(), 1u);
  if (firstInProcess)
    EXPECT_EQ(announced[0],
              "[xray] uplink guards: TCP_USER_TIMEOUT 30 s on every Xray TCP socket; ACK-loss "
              "watchdog on (a TCP connection that for 25 s receives only data it already has is "
              "closed, its app flows reconnect)");

  // A read that returned data counts as progress on that carrier.
  boost::asio::io_context io;
  std::vector<std::uint8_t> buf(4);
  auto readOnce = [&](std::shared_ptr<xrayCarrier> c) {
    std::optional<util::Result<std::size_t>> got;
    boost::asio::co_spawn(
        io,
        [&]() -> util::Task<void> {
          auto r = c->Read(buf);
          got = co_await std::move(r);
        },
        boost::asio::detached);
    io.restart();
    io.run();
    return *got;
  };
  EXPECT_TRUE(readOnce(fineC));
  EXPECT_EQ(fineC->progress.load(), 1u);

  std::uint64_t segs = 100;
  for (int i = 0; i < 12 && !deaf->closed; ++i) {
    deaf->next = resent(segs++);
    fine->next =
        xrayAcklossSample{5000 + static_cast<std::uint64_t>(i) * 100, segs, 0, kTcpEstablished};
    clock.advance(5s);
  }
  EXPECT_TRUE(deaf->closed);
  EXPECT_FALSE(fine->closed);
  // Primed at 5 s, counted from 10 s, fired at 40 s: 7 ticks over 30 s.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(
                "[xray] uplink of leg-a [local]->[server] closed: its server re-sent data this "
                "device already had (7 times over 30 s) and nothing new came, so it was not "
                "hearing this device on this connection; its app flows reconnect now (fix78 "
                "ACK-loss watchdog, #",
                0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[0].substr(lines[0].size() - 14), " this process)");
  EXPECT_GE(xrayAcklossClosed(), 1u);
  EXPECT_EQ(watch->watched(), 1u);

  // The aborted carrier reads as a reset from now on, so the flows over it are reset.
  auto after = readOnce(deafC);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().hasFlag(util::ErrorFlag::kResetsFlow));

  // The last carrier leaves: the sweep disarms.
  fineC->Close();
  fineC.reset();
  EXPECT_EQ(watch->watched(), 0u);
  clock.advance(5s);
  EXPECT_FALSE(watch->armed());
  EXPECT_EQ(clock.pendingTimers(), 0u);
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace config::xray
