// The xray transport's streams: dialing through the router or a forced leg, the evidence the error
// tracker hands out (first error only, never about background dials, never after data), the
// silence timers, the write stall and the flow record of selector-managed streams.
#include "core/config/xray/stream_conn.h"
#include "util/duration_text.h"

#include <gtest/gtest.h>

#include "core/config/xray/conn_test_support.h"
#include "engines/xray/errors.h"
#include "proto/server_address.h"
#include "test_support.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;
using engines::xray::ErrorKind;
using engines::xray::OutboundScript;
using testing::Failure;
using testing::Suspect;

// Streams are dialed over a scripted engine whose outbounds each fail in one fixed way, and the
// tests read the outcome from the records the host (failures, drained legs, outbound errors) and
// the selector (early notes, suspects) keep. The destination port picks the script: 81 goes to
// dead, 82 to reset, 83 to broken, 84 to slowfail, while port 80 matches no rule and reaches echo.
// Calls run as coroutines whose slot stays empty while they wait, and advance() moves the clock
// behind the timers.
const char* kConfig = R"({"outbounds":[
    {"tag":"echo","protocol":"freedom"},{"tag":"dead","protocol":"freedom"},
    {"tag":"reset","protocol":"freedom"},{"tag":"broken","protocol":"freedom"},
    {"tag":"slowfail","protocol":"freedom"}],
  "routing":{"rules":[
    {"network":"tcp","port":"81","outboundTag":"dead"},
    {"network":"tcp","port":"82","outboundTag":"reset"},
    {"network":"tcp","port":"83","outboundTag":"broken"},
    {"network":"tcp","port":"84","outboundTag":"slowfail"}]}})";

// A connection whose node never takes the uplink: writes wait until it is closed.
class StuckConn final : public net::StreamConn {
 public:
  explicit StuckConn(util::Executor ex) : closed_(util::Signal::make(ex)) {}
  util::Task<util::Result<std::size_t>> Read(std::span<std::uint8_t>) override {
    auto w = closed_->wait();
    co_await std::move(w);
    co_return util::fail("use of closed network connection");
  }
  // Never takes a byte: a caller waits here until Close fires the signal that Read waits on too.
  // The stream therefore has to give up by its own timer.
  util::Task<util::Result<void>> Write(std::span<const std::uint8_t>) override {
    auto w = closed_->wait();
    co_await std::move(w);
    co_return util::fail("write: use of closed network connection");
  }
  util::Result<void> CloseRead() override { return {}; }
  util::Result<void> CloseWrite() override { return {}; }
  void Close() override { closed_->fire(); }

 private:
  std::shared_ptr<util::Signal> closed_;
};

// Hands out a StuckConn at once, so the dial succeeds and the stall shows only at the first write.
// No routing rule names the tag "stuck", so the test reaches it as a forced leg.
class StuckHandler final : public engines::xray::OutboundHandler {
 public:
  explicit StuckHandler(util::Executor ex) : ex_(std::move(ex)) {}
  const std::string& Tag() const override { return tag_; }
  util::Task<util::Result<std::shared_ptr<net::StreamConn>>> Dispatch(
      util::Context, std::shared_ptr<engines::xray::Session>, net::Destination) override {
    co_return std::shared_ptr<net::StreamConn>(std::make_shared<StuckConn>(ex_));
  }
  util::Task<util::Result<std::shared_ptr<net::PacketConn>>> DispatchPacket(
      util::Context, std::shared_ptr<engines::xray::Session>, net::Destination) override {
    co_return util::fail("no udp");
  }

 private:
  std::string tag_ = "stuck";
  util::Executor ex_;
};

class StreamConnTest : public testing::ConnFixture {
 protected:
  // The scripts are set before build() and the plan is attached after it. The plan lists the same
  // five tags as kConfig; echo gets no script and returns what is written to it.
  StreamConnTest() {
    engine_.setScript("dead", {.mode = OutboundScript::Mode::kNeverAnswer});
    engine_.setScript("reset", {.mode = OutboundScript::Mode::kReset});
    engine_.setScript("broken", {.mode = OutboundScript::Mode::kError,
                                 .errorText = "connection refused",
                                 .errorKind = ErrorKind::kRefused});
    engine_.setScript("slowfail", {.mode = OutboundScript::Mode::kError,
                                   .errorText = "handshake timed out",
                                   .errorKind = ErrorKind::kTimeout});
    build(kConfig);
    attachSelector(testing::planOf({{"echo", false, false},
                                    {"dead", true, false},
                                    {"reset", false, false},
                                    {"broken", false, false},
                                    {"slowfail", false, false}}));
  }

  using Dialed = util::Result<std::shared_ptr<xrayStreamConn>>;
  // The slot has three layers: the shared pointer, an optional that is empty while the dial is
  // pending, and a Result with the stream or the error. So **d tells success and ***d is the
  // stream. noSpread marks a background dial, and a non-empty leg forces the dial onto that leg.
  std::shared_ptr<std::optional<Dialed>> dial(std::string dest, std::string leg = "",
                                              bool noSpread = false,
                                              util::Context ctx = util::Context::background()) {
    return start(dialTask(ctx, std::move(dest), std::move(leg), noSpread));
  }
  util::Task<Dialed> dialTask(util::Context ctx, std::string dest, std::string leg, bool bg) {
    auto host = std::shared_ptr<xrayConnHost>(host_);
    auto d = xrayDialAs(ctx, host, std::move(dest), std::move(leg), bg);
    co_return co_await std::move(d);
  }
  // Uses ADD_FAILURE because the fatal ASSERT macros need a function that returns void. A pending
  // or failed dial gives null, so callers check the pointer before they use it.
  std::shared_ptr<xrayStreamConn> dialOK(std::string dest, std::string leg = "",
                                         bool noSpread = false) {
    auto d = dial(std::move(dest), std::move(leg), noSpread);
    if (!d->has_value() || !**d) {
      ADD_FAILURE() << "dial " << (d->has_value() && !**d ? (**d).error().text() : "pending");
      return nullptr;
    }
    return ***d;
  }
  // The text is a by-value parameter so that it lives in the coroutine frame: the span passed to
  // Write points into it and must stay valid until the write ends, which takes 30s in the stall
  // test.
  static util::Task<util::Result<void>> write(std::shared_ptr<xrayStreamConn> s, std::string t) {
    auto w = s->Write(std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()));
    co_return co_await std::move(w);
  }
  // Reads at most 64 bytes in one call. Zero bytes is a success and gives an empty string, which
  // the tests take as the end of the stream.
  static util::Task<util::Result<std::string>> read(std::shared_ptr<xrayStreamConn> s) {
    std::vector<std::uint8_t> buf(64);
    auto r = s->Read(buf);
    auto n = co_await std::move(r);
    if (!n) co_return util::fail(n.error());
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  void writeOK(const std::shared_ptr<xrayStreamConn>& s, std::string t) {
    auto w = start(write(s, std::move(t)));
    ASSERT_TRUE(w->has_value());
    ASSERT_TRUE(**w) << (**w).error().text();
  }
};

TEST_F(StreamConnTest, RefusesBadAddressesClosedTransportsAndRefusedGates) {
  struct Case {
    std::string dest;
    std::string want;
  };
  // The cases are an empty text, no port, no host, the ports 0 and 65536 just outside 1 to 65535,
  // and a host with a space and a quote, which the message has to escape.
  for (const Case& c : std::vector<Case>{
           {"", R"(xray: invalid address "")"},
           {"example.com", R"(xray: invalid address "example.com")"},
           {":443", R"(xray: invalid address ":443")"},
           {"example.com:0", R"(xray: invalid address "example.com:0")"},
           {"example.com:65536", R"(xray: invalid address "example.com:65536")"},
           {"a b\"c:80", R"(xray: invalid address "a b\"c:80")"},
       }) {
    auto d = dial(c.dest);
    ASSERT_TRUE(d->has_value()) << c.dest;
    ASSERT_FALSE(**d) << c.dest;
    EXPECT_EQ((**d).error().text(), c.want);
  }

  auto cancelled = util::Context::withCancel(util::Context::background());
  cancelled.cancel();
  auto d = dial("1.2.3.4:80", "", false, cancelled);
  ASSERT_TRUE(d->has_value() && !**d);
  EXPECT_TRUE((**d).error().is(util::errCanceled()));

  sel_->refuse = util::Error("xray: no leg answers");
  d = dial("1.2.3.4:80");
  ASSERT_TRUE(d->has_value() && !**d);
  EXPECT_EQ((**d).error().text(), "xray: no leg answers");
  // A forced leg does not ask the gate.
  auto gatesBefore = sel_->gates.size();
  // sel_->refuse is still set, so this dial would fail if it asked the gate; the unchanged size of
  // gates shows the same from the selector's side.
  EXPECT_TRUE(dialOK("1.2.3.4:80", "echo"));
  EXPECT_EQ(sel_->gates.size(), gatesBefore);
  sel_->refuse.reset();

  host_->v.inst = nullptr;
  d = dial("1.2.3.4:80");
  ASSERT_TRUE(d->has_value() && !**d);
  EXPECT_EQ((**d).error().text(), "xray: transport closed");
}

TEST_F(StreamConnTest, AnAnsweredStreamCarriesDataAndCountsAsLegSuccess) {
  auto s = dialOK("1.2.3.4:80");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tracker()->leg(), "echo");
  EXPECT_EQ(host_->flows()->count(), 1);
  writeOK(s, "hello");
  auto got = start(read(s));
  ASSERT_TRUE(got->has_value() && **got);
  EXPECT_EQ(***got, "hello");
  EXPECT_TRUE(host_->answered.count("echo"));
  // Ten seconds is past both silence limits, 3s and 6s, so the empty records show that the reply
  // stopped the timers.
  advance(10s);
  EXPECT_TRUE(host_->failures.empty());
  EXPECT_TRUE(sel_->early.empty());
  ASSERT_TRUE(s->CloseWrite());
  ASSERT_TRUE(s->CloseRead());
  settle();
  EXPECT_EQ(host_->flows()->count(), 0);
}

// Follows the silence timers from the first write. By 3s the leg is noted as early, by 6s it is
// booked as a failure of kind "hello". If the leg has answered another stream in the meantime,
// neither is booked: its carriers are drained and one pool line says so.
TEST_F(StreamConnTest, SilenceIsEvidenceOnceUnlessTheLegAnsweredOthers) {
  struct Case {
    const char* name;
    bool answeredOthers;
    std::vector<Failure> failures;
    std::vector<std::string> drained;
    std::size_t poolLines;
  };
  for (const Case& c : std::vector<Case>{
           {"silent leg",
            false,
            {{"dead", "no reply within 6s of the first write", "hello"}},
            {},
            0},
           {"leg answers others", true, {}, {"dead"}, 1},
       }) {
    SCOPED_TRACE(c.name);
    host_->failures.clear();
    host_->drained.clear();
    host_->poolLines.clear();
    host_->answered.clear();
    sel_->early.clear();
    auto s = dialOK("1.2.3.4:81");
    ASSERT_TRUE(s);
    writeOK(s, "GET /");
    advance(2s);
    // Stamped 2s after the write and 1s before the early check, so the answer is newer than the
    // write and in time for both limits.
    if (c.answeredOthers) host_->answered["dead"] = clock_.now();
    advance(1s);
    EXPECT_EQ(sel_->early,
              c.answeredOthers ? std::vector<std::string>{} : std::vector<std::string>{"dead"});
    advance(3s);
    EXPECT_EQ(host_->failures, c.failures);
    EXPECT_EQ(host_->drained, c.drained);
    ASSERT_EQ(host_->poolLines.size(), c.poolLines);
    if (c.poolLines) {
      EXPECT_EQ(host_->poolLines[0],
                "[sel] dead: a connection heard nothing for 6s while the leg answered others — its "
                "carriers drained (not evidence)");
    }
    advance(30s);
    EXPECT_EQ(host_->failures, c.failures) << "evidence is delivered once";
    s->Close();
    settle();
  }
}

TEST_F(StreamConnTest, AWriteTheEngineDoesNotTakeFor30sClosesTheStream) {
  ASSERT_TRUE(inst_->AddHandler(std::make_shared<StuckHandler>(io_.get_executor())));
  auto s = dialOK("1.2.3.4:80", "stuck");
  ASSERT_TRUE(s);
  auto w = start(write(s, "upload"));
  // One second short of the limit the write must still be waiting; the next advance reaches
  // exactly 30s. The caller then sees a deadline error, not the closed-connection text that
  // StuckConn returns.
  advance(29s);
  EXPECT_FALSE(w->has_value());
  advance(1s);
  ASSERT_TRUE(w->has_value());
  ASSERT_FALSE(**w);
  EXPECT_TRUE((**w).error().is(util::errDeadlineExceeded()));
  EXPECT_EQ(host_->outboundErrors,
            std::vector<std::string>{"upstream stopped accepting data for 30s (connection "
                                     "dropped to keep the tunnel responsive)"});
  auto again = start(write(s, "more"));
  ASSERT_TRUE(again->has_value());
  EXPECT_FALSE(**again);
}

// Nothing is written here, so the evidence comes from the dial that fails behind the stream and
// not from a silence timer. The background case uses port 83 like the refused one, so only the
// flag explains its empty record.
TEST_F(StreamConnTest, EngineErrorsAreEvidenceOnlyForForegroundDialsBeforeData) {
  struct Case {
    const char* name;
    std::string dest;
    bool background;
    std::vector<Failure> want;
  };
  for (const Case& c : std::vector<Case>{
           {"refused",
            "1.2.3.4:83",
            false,
            {{"broken", "outbound error: connection refused", "rst"}}},
           {"timeout",
            "1.2.3.4:84",
            false,
            {{"slowfail", "outbound error: handshake timed out", "hello"}}},
           {"background dial", "1.2.3.4:83", true, {}},
       }) {
    SCOPED_TRACE(c.name);
    host_->failures.clear();
    // The stream stands once the flow is routed; its outbound's dial fails behind it, and the
    // first read reports the broken flow with the engine's error.
    auto d = dial(c.dest, "", c.background);
    ASSERT_TRUE(d->has_value() && **d);
    auto got = start(read(***d));
    ASSERT_TRUE(got->has_value());
    ASSERT_FALSE(**got);
    EXPECT_EQ((**got).error().text().rfind("xray outbound: ", 0), 0u) << (**got).error().text();
    EXPECT_TRUE((**got).error().hasFlag(util::ErrorFlag::kResetsFlow));
    EXPECT_EQ(host_->failures, c.want);
    (***d)->Close();
  }
}

// A tracker keeps one error. The reset comes first and is booked as "rst"; the timeout after it
// changes neither the record nor error(). On the second stream even a first error books nothing,
// because its echo has already arrived.
TEST_F(StreamConnTest, OnlyTheFirstErrorCountsAndNoneAfterData) {
  auto s = dialOK("1.2.3.4:81");
  ASSERT_TRUE(s);
  s->tracker()->SubmitError(util::Error("read tcp: connection reset by peer"));
  s->tracker()->SubmitError(util::Error("i/o timeout", util::ErrorFlag::kTimeout));
  EXPECT_EQ(host_->failures,
            (std::vector<Failure>{
                {"dead", "outbound error: read tcp: connection reset by peer", "rst"}}));
  EXPECT_TRUE(s->tracker()->errDone());
  ASSERT_TRUE(s->tracker()->error());
  EXPECT_EQ(s->tracker()->error()->text(), "read tcp: connection reset by peer");

  host_->failures.clear();
  auto e = dialOK("1.2.3.4:80");
  ASSERT_TRUE(e);
  writeOK(e, "x");
  auto got = start(read(e));
  ASSERT_TRUE(got->has_value() && **got);
  e->tracker()->SubmitError(util::Error("connection reset by peer"));
  EXPECT_TRUE(host_->failures.empty());
}

TEST_F(StreamConnTest, EvidenceNeverQuotesTheServerAddress) {
  auto s = dialOK("1.2.3.4:81");
  ASSERT_TRUE(s);
  // atServer ties the error to the address it contains, which lets the evidence put [server] in
  // its place and keep the rest of the text.
  auto err = proto::atServer(util::Error("dial tcp 198.51.100.7:8443: connection refused"),
                             "198.51.100.7:8443");
  s->tracker()->SubmitError(err);
  ASSERT_EQ(host_->failures.size(), 1u);
  EXPECT_EQ(host_->failures[0].why, "outbound error: dial tcp [server]: connection refused");
  ASSERT_EQ(host_->outboundErrors.size(), 1u);
  EXPECT_EQ(host_->outboundErrors[0].find("198.51.100.7"), std::string::npos);
}

TEST_F(StreamConnTest, ALocalNetworkErrorIsALocalSuspectOnce) {
  auto s = dialOK("1.2.3.4:81");
  ASSERT_TRUE(s);
  // The error kind decides here: a local network error is not held against the node, so it goes to
  // the selector as a "local" suspect and the host books no failure.
  s->tracker()->SubmitError(
      engines::xray::engineError(ErrorKind::kLocalNetwork, "connect: network is unreachable"));
  EXPECT_EQ(
      sel_->suspects,
      (std::vector<Suspect>{{"dead", "local", "outbound error: connect: network is unreachable"}}));
  EXPECT_TRUE(host_->failures.empty());
}

TEST_F(StreamConnTest, ErrorsTheOutboundMarksAreJudgedByTheirMark) {
  struct Case {
    const char* name;
    xrayLegErrorClass::Kind kind;
    std::vector<Suspect> suspects;
  };
  for (const Case& c : std::vector<Case>{
           {"not a path failure", xrayLegErrorClass::kNotPath, {}},
           {"awg leg's own abort", xrayLegErrorClass::kAWGAbort, {}},
           {"awg resolve", xrayLegErrorClass::kAWGResolve, {}},
           {"awg leg down",
            xrayLegErrorClass::kAWGDown,
            {{"dead", "probe", "outbound error: awg: no handshake"}}},
       }) {
    SCOPED_TRACE(c.name);
    host_->failures.clear();
    sel_->suspects.clear();
    // Each case needs a new stream, because a tracker acts on its first error only.
    auto s = dialOK("1.2.3.4:81");
    ASSERT_TRUE(s);
    // The text is the same in each case, so only the attached mark can explain the different
    // results. Of the four kinds kAWGDown alone makes a suspect, marked "probe", and none of them
    // is a failure.
    s->tracker()->SubmitError(util::Error("awg: no handshake").attach(xrayLegErrorClass{c.kind}));
    EXPECT_EQ(sel_->suspects, c.suspects);
    EXPECT_TRUE(host_->failures.empty());
    s->Close();
  }
}

// The reset outbound ends a stream before any reply. In the foreground this is booked at the read
// as "rst"; in the background nothing is booked until Close, which then books "hello".
TEST_F(StreamConnTest, AnEndBeforeAnyReplyIsEvidenceExceptForBackgroundStreams) {
  auto s = dialOK("1.2.3.4:82");
  ASSERT_TRUE(s);
  writeOK(s, "hi");
  auto got = start(read(s));
  ASSERT_TRUE(got->has_value());
  ASSERT_FALSE(**got);
  EXPECT_TRUE((**got).error().hasFlag(util::ErrorFlag::kResetsFlow));
  EXPECT_EQ(host_->failures,
            (std::vector<Failure>{
                {"reset", "the proxy side ended the connection before any reply", "rst"}}));

  s->Close();
  EXPECT_EQ(host_->failures.size(), 1u) << "closing a foreground stream books nothing more";

  // A probe stream that ends before any reply books only through Close.
  host_->failures.clear();
  auto p = dialOK("1.2.3.4:82", "reset", true);
  ASSERT_TRUE(p);
  writeOK(p, "probe");
  got = start(read(p));
  ASSERT_TRUE(got->has_value());
  EXPECT_FALSE(**got);
  // Neither an explicit error nor 10s of silence may book anything for a background stream while
  // it is open. The two Close calls that follow make one record, not two.
  p->tracker()->SubmitError(util::Error("connection reset by peer"));
  advance(10s);
  EXPECT_TRUE(host_->failures.empty());
  p->Close();
  p->Close();
  EXPECT_EQ(host_->failures,
            (std::vector<Failure>{
                {"reset", "a background connection through it got no reply", "hello"}}));
  EXPECT_EQ(host_->flows()->count(), 0) << "background streams are not in the flow table";
}

// The counterpart of the probe without a reply: data resets the redial count once, and the Close
// that follows books no failure because a reply was seen.
TEST_F(StreamConnTest, AProbeThatGetsDataRestartsTheRedialCount) {
  auto p = dialOK("1.2.3.4:80", "echo", true);
  ASSERT_TRUE(p);
  writeOK(p, "ping");
  auto got = start(read(p));
  ASSERT_TRUE(got->has_value() && **got);
  EXPECT_EQ(host_->redialResets, 1);
  p->Close();
  EXPECT_TRUE(host_->failures.empty());
}

TEST_F(StreamConnTest, TheFlowTableClosesAStreamWithItsKillError) {
  auto s = dialOK("1.2.3.4:81");
  ASSERT_TRUE(s);
  writeOK(s, "GET /");
  // The read must be pending when the kill arrives, so that the test sees it woken with an error
  // and not with a plain end of stream.
  auto reading = start(read(s));
  EXPECT_FALSE(reading->has_value());
  EXPECT_EQ(host_->flows()->closeAll("dead"), 1);
  settle();
  ASSERT_TRUE(reading->has_value());
  ASSERT_FALSE(**reading);
  EXPECT_TRUE((**reading).error().hasFlag(util::ErrorFlag::kResetsFlow));
  EXPECT_EQ(host_->flows()->count(), 0);
  // The write above started the silence timers; 10s would take them past 3s and 6s if the kill had
  // left them running.
  advance(10s);
  EXPECT_TRUE(host_->failures.empty()) << "a killed flow is no evidence";
  EXPECT_TRUE(sel_->early.empty());
}

TEST_F(StreamConnTest, AStreamClosedBothWaysWhileItsNodeStaysSilentIsFlushedThenReleased) {
  auto s = dialOK("1.2.3.4:81");
  ASSERT_TRUE(s);
  writeOK(s, "GET /");
  ASSERT_TRUE(s->CloseRead());
  ASSERT_TRUE(s->CloseWrite());
  settle();
  // The node took the end of the uplink but the reply is still awaited: a graceful close waits
  // for the first reply within the silence limits, then lets go.
  EXPECT_EQ(host_->flows()->count(), 1);
  // At 7s the 6s silence limit has passed but the flow is still held; by 9s it is gone, so the
  // release falls between the two.
  advance(7s);
  EXPECT_EQ(host_->flows()->count(), 1);
  advance(2s);
  EXPECT_EQ(host_->flows()->count(), 0);
  EXPECT_TRUE(host_->failures.empty()) << "an abandoned stream is no evidence";
  EXPECT_TRUE(sel_->early.empty());
  // Read succeeds with zero bytes, so after a local close the caller sees a normal end and not an
  // error.
  auto r = start(read(s));
  ASSERT_TRUE(r->has_value() && **r);
  EXPECT_EQ(***r, "") << "reads after the close end the stream";
}

TEST_F(StreamConnTest, AMuxedStreamKeepsItsUplinkOpenUntilRelease) {
  for (bool muxed : {false, true}) {
    SCOPED_TRACE(muxed ? "muxed" : "own connection");
    auto plan = testing::planOf({{"echo", false, false}});
    plan->leg("echo")->muxTCP = muxed;
    attachSelector(plan);
    auto s = dialOK("1.2.3.4:80");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->muxed(), muxed);
    writeOK(s, "ab");
    auto got = start(read(s));
    ASSERT_TRUE(got->has_value() && **got);
    ASSERT_TRUE(s->CloseWrite());
    // Only a stream with a connection of its own passes the end on to the node (which echoes it).
    auto end = start(read(s));
    // On its own connection the echoed end finishes this read at once. On a muxed one it is still
    // pending here, and has to be finished when kXrayMuxRelease has passed after CloseRead.
    EXPECT_EQ(end->has_value(), !muxed);
    ASSERT_TRUE(s->CloseRead());
    settle();
    advance(kXrayMuxRelease);
    EXPECT_EQ(host_->flows()->count(), 0);
    ASSERT_TRUE(end->has_value());
    ASSERT_TRUE(**end);
    EXPECT_EQ(***end, "");
  }
}

// One error serves three readers: the text leads with the outbound's cause, is() still matches the
// closed pipe, and the attached mark gives back the tracker's error without the prefix.
TEST(XrayFlowBroken, ReadsAsTheOutboundErrorUnwrapsToThePipeAndResetsTheFlow) {
  util::Error pipe("io: read/write on closed pipe");
  auto e = xrayFlowBroken(util::Error("handshake refused"), pipe);
  EXPECT_EQ(e.text(), "xray outbound: handshake refused: io: read/write on closed pipe");
  EXPECT_TRUE(e.is(pipe));
  EXPECT_TRUE(e.hasFlag(util::ErrorFlag::kResetsFlow));
  ASSERT_NE(e.as<xrayFlowBrokenMark>(), nullptr);
  EXPECT_EQ(e.as<xrayFlowBrokenMark>()->trackerErr.text(), "handshake refused");
}

// Whole seconds carry no fraction, 8500ms becomes 8.5s, and 250ms, being less than a second, stays
// in milliseconds.
TEST(XrayDurText, WritesDurationsAsThePoolLogDoes) {
  EXPECT_EQ(util::formatDurationText(6s), "6s");
  EXPECT_EQ(util::formatDurationText(30s), "30s");
  EXPECT_EQ(util::formatDurationText(8500ms), "8.5s");
  EXPECT_EQ(util::formatDurationText(250ms), "250ms");
}

}  // namespace
}  // namespace config::xray
