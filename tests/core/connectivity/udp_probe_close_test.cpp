// The probe's packet connection is closed on every way out: an answer, silence, and a fault in
// the middle of a read.
#include <gtest/gtest.h>

#include "core/connectivity/drive.h"
#include "core/connectivity/udp_probe.h"

namespace {

using namespace std::chrono_literals;

enum class Reply { kAnswer, kSilence, kFault };

// A packet connection that answers from the resolver, times out at its deadline, or throws.
class ScriptedConn final : public net::PacketConn {
 public:
  ScriptedConn(Reply reply, util::ManualClock& clock, net::UdpEndpoint resolver)
      : reply_(reply), clock_(clock), resolver_(resolver) {}
  net::Task<net::Result<net::Datagram>> ReadFrom(std::span<std::uint8_t>) override {
    if (reply_ == Reply::kFault) throw std::runtime_error("reader broke");
    if (reply_ == Reply::kAnswer) co_return net::Datagram{12, resolver_};
    auto s = clock_.sleepUntil(util::Context::background(), deadline_.value_or(clock_.now()));
    co_await std::move(s);
    co_return util::fail(util::errDeadlineExceeded());
  }
  net::Task<net::Result<std::size_t>> WriteTo(std::span<const std::uint8_t> d,
                                              net::Destination) override {
    co_return d.size();
  }
  void SetReadDeadline(std::optional<util::TimePoint> when) override { deadline_ = when; }
  void Close() override { ++closes; }
  int closes = 0;

 private:
  Reply reply_;
  util::ManualClock& clock_;
  net::UdpEndpoint resolver_;
  std::optional<util::TimePoint> deadline_;
};

class ScriptedListener final : public net::PacketListener {
 public:
  explicit ScriptedListener(std::shared_ptr<ScriptedConn> c) : conn(std::move(c)) {}
  net::Task<net::Result<std::shared_ptr<net::PacketConn>>> ListenPacket(net::Context) override {
    std::shared_ptr<net::PacketConn> c = conn;
    co_return c;
  }
  std::shared_ptr<ScriptedConn> conn;
};

TEST(UdpProbeClose, ConnectionIsClosedOnEveryWayOut) {
  const net::UdpEndpoint resolver(boost::asio::ip::make_address_v4("192.0.2.53"), 53);
  const auto saved = connectivity::probeResolver();
  connectivity::setProbeResolver(resolver);
  struct Case {
    Reply reply;
    const char* verdict;  // empty: supported
  };
  for (const Case c :
       {Case{Reply::kAnswer, ""},
        Case{Reply::kSilence, "UDP connectivity check timed out (nil-addr reads: 0 of 4 attempts)"},
        Case{Reply::kFault, "panic in the UDP connectivity check"}}) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    boost::asio::io_context io;
    util::ManualClock clock;
    auto conn = std::make_shared<ScriptedConn>(c.reply, clock, resolver);
    auto ch = connectivity::startUDPProbe(io.get_executor(), clock,
                                          std::make_shared<ScriptedListener>(conn));
    conntest::advanceUntil(
        io, clock, [&] { return ch->poll().has_value(); }, 10s);
    auto got = ch->poll();
    ASSERT_TRUE(got);
    if (*c.verdict == '\0') {
      EXPECT_FALSE(got->error) << got->error->Error();
    } else {
      ASSERT_TRUE(got->error);
      EXPECT_EQ(got->error->Message, c.verdict);
    }
    EXPECT_EQ(conn->closes, 1);
  }
  connectivity::setProbeResolver(saved);
}

}  // namespace
