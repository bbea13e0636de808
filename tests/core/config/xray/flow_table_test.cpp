// The flow table: per-flow and per-leg accounting, the dead-leg marks and their reply watch, the
// stall scans and the closes the leg selector asks for. Time is a ManualClock throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/config/xray/flow_table.h"
#include "util/clock.h"
#include "util/log.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;

// Flows are closed for different reasons, and the tests tell these apart by the exact text that
// reaches the abort callback.
const std::string kDeadText =
    "xray: connection closed: its route stopped "
    "answering and traffic moved to another one";
const std::string kUnpinText = "xray: connection closed: its route is no longer in use";
const std::string kStallText =
    "xray: connection closed: it waited on a carrier that stopped answering; a "
    "new connection "
    "gets a fresh one";

// What the stream behind a flow saw.
struct Peer {
  std::vector<std::string> aborts;
  // Turns false as soon as one abort arrives without the reset flag. It starts as true, so it says
  // something only after an abort.
  bool resets = true;
  // What the flow's pending callback reports as uplink bytes still queued; a test changes it to
  // fake a full or a drained queue.
  std::int64_t pending = 0;
};

// Holds the flow handle, and letting go of that handle ends the flow. So a test has to keep its
// Added for as long as the flow should stay in the table.
struct Added {
  std::shared_ptr<xrayFlow> flow;
  std::shared_ptr<Peer> peer;
  // Judged by what the stream was told and not by the flow's own state, so a flow that ended
  // without an abort is not closed in this sense.
  bool closed() const { return !peer->aborts.empty(); }
};

class FlowTableTest : public ::testing::Test {
 public:
  // Flows start a second after the table's origin, so that their times are not clamped to it.
  FlowTableTest() { clock.advance(1s); }

  util::ManualClock clock;
  // Built from the clock and therefore declared after it. Some tests put a fresh table here so
  // that nothing is left from an earlier case.
  std::shared_ptr<xrayFlowTable> ft = xrayFlowTable::create(clock);

  // The callbacks share ownership of the peer, so it stays valid for them even after the caller
  // has dropped its Added.
  Added add(const std::string& leg, const std::string& dest = "example.com:443", bool udp = false) {
    auto peer = std::make_shared<Peer>();
    auto f = ft->add(
        leg, dest, udp, [peer] { return peer->pending; },
        [peer](const util::Error& e) {
          peer->aborts.push_back(e.text());
          peer->resets = peer->resets && e.hasFlag(util::ErrorFlag::kResetsFlow);
        });
    return {f, peer};
  }
  util::TimePoint now() const { return clock.now(); }
};

// The head always promises bodyLen bytes, but with whole set to false only half of them follow:
// httpReply(20000, false) carries 10000 and leaves the reply open.
std::string httpReply(std::size_t bodyLen, bool whole = true) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bodyLen) + "\r\n\r\n";
  r.append(whole ? bodyLen : bodyLen / 2, 'b');
  return r;
}

// Hands over the bytes themselves, which the reply reader needs. noteRx passes only a count, so
// flows fed through it never have a recognised reply.
void rxData(xrayFlow& f, const std::string& data) {
  f.noteRxData(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                             data.size()));
}

// The leg's stamp is coarse: a receive 49ms after the last stamp leaves it alone, one at 50ms
// moves it. TCP and UDP receives have separate stamps.
TEST_F(FlowTableTest, LegReceiveStampsMoveAtMostEveryGrainAndClearIsStampedOnce) {
  auto a = add("L");
  auto u = add("L", "1.1.1.1:53", true);
  const auto start = now();
  a.flow->noteRx(100);
  EXPECT_EQ(ft->tcpRxAt("L"), start);
  clock.advance(49ms);
  a.flow->noteRx(100);
  EXPECT_EQ(ft->tcpRxAt("L"), start) << "moved inside the grain";
  clock.advance(1ms);
  a.flow->noteRx(100);
  EXPECT_EQ(ft->tcpRxAt("L"), now());
  EXPECT_EQ(ft->udpRxAt("L"), util::TimePoint{}) << "TCP receives are not UDP receives";
  u.flow->noteRx(40);
  EXPECT_EQ(ft->udpRxAt("L"), now());

  // Exactly 32768 bytes in one read: the flow leaves the band once and its receives are deep.
  auto b = add("L");
  clock.advance(1s);
  b.flow->noteRx(kFlowBandClear);
  // The atomic fields hold nanoseconds on the table's own scale, so a time has to go through toNs
  // before the two are compared.
  const auto crossed = ft->toNs(now());
  EXPECT_EQ(b.flow->legStat->clearAt.load(), crossed);
  EXPECT_EQ(b.flow->legStat->tcpDeepRxAt.load(), crossed);
  clock.advance(1s);
  b.flow->noteRx(10);
  EXPECT_EQ(b.flow->legStat->clearAt.load(), crossed) << "clearAt is stamped on the crossing only";
  EXPECT_EQ(b.flow->legStat->tcpDeepRxAt.load(), ft->toNs(now()));
  a.flow->noteRx(10);  // a small flow's receive is not deep
  clock.advance(1s);
  a.flow->noteRx(10);
  EXPECT_EQ(ft->tcpRxAt("L"), now());
  // The small flow's two receives moved the leg's plain stamp but not the deep one, which still
  // shows the big flow's last receive, one second after the crossing.
  EXPECT_EQ(b.flow->legStat->tcpDeepRxAt.load(), crossed + std::chrono::nanoseconds(1s).count());
}

// Counting starts at the reply, so 5000 bytes sent before it do not help the 99 after it. Before a
// first reply no amount sent starts a wait. Small writes add up: 40 + 40 + 20 reaches 100.
TEST_F(FlowTableTest, ANewRequestStartsAWaitFromTheHundredthByteAfterAReply) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> before;  // writes before the reply
    bool reply;
    std::vector<std::int64_t> after;  // writes after it
    bool waits;
  } cases[] = {
      {"99 bytes after the reply", {}, true, {99}, false},
      {"100 bytes after the reply", {}, true, {100}, true},
      {"100 bytes in small writes", {}, true, {40, 40, 20}, true},
      {"writes before the reply do not count", {5000}, true, {99}, false},
      {"no reply yet", {}, false, {5000, 5000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = add("L");
    for (auto n : c.before) a.flow->noteTx(n);
    clock.advance(10ms);
    if (c.reply) a.flow->noteRx(300);
    clock.advance(10ms);
    for (auto n : c.after) a.flow->noteTx(n);
    EXPECT_EQ(a.flow->waitAt.load() != 0, c.waits);
    if (c.waits) {
      EXPECT_EQ(a.flow->waitAt.load(), ft->toNs(now()));
    }
  }
  // A wait runs from its first request until the next receive.
  auto b = add("L");
  b.flow->noteRx(300);
  clock.advance(1s);
  b.flow->noteTx(200);
  const auto waiting = b.flow->waitAt.load();
  clock.advance(1s);
  b.flow->noteTx(200);
  // More writes do not move the start of a wait; otherwise a client that keeps asking would never
  // appear to have waited long.
  EXPECT_EQ(b.flow->waitAt.load(), waiting);
  // The receive ends the wait, so the next request gets a new start time of its own.
  b.flow->noteRx(10);
  clock.advance(1s);
  b.flow->noteTx(200);
  EXPECT_EQ(b.flow->waitAt.load(), ft->toNs(now()));
}

// An upload needs two chunk crossings at most 6s apart; 6s exactly still counts and 6.1s does not.
TEST_F(FlowTableTest, TwoUploadChunksWithinTheWindowMarkAnUpload) {
  struct Case {
    util::Duration gap;
    bool upload;
  } cases[] = {{6s, true}, {6100ms, false}, {1s, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ns between the crossings");
    // A table of its own for each case, because the upload time is kept per leg and would carry
    // over.
    auto table = xrayFlowTable::create(clock);
    auto f = table->add("L", "d:443", false, nullptr, nullptr);
    // One byte fixes the time of the first send. The first crossing must come well after it, since
    // a crossing right at the first send already counts as an upload.
    f->noteTx(1);
    clock.advance(7s);
    // Together with the single byte this makes exactly one chunk, the smallest amount that
    // crosses.
    f->noteTx(kFlowUpChunk - 1);  // first crossing, 7 s after the first send
    EXPECT_EQ(table->uplinkAt("L"), util::TimePoint{});
    clock.advance(c.gap);
    f->noteTx(kFlowUpChunk);  // second crossing
    EXPECT_EQ(table->uplinkAt("L") != util::TimePoint{}, c.upload);
    EXPECT_EQ(f->upAt.load() != 0, c.upload);
  }
}

// Marking alone closes nothing. The first write after the mark starts a 6s wait for a reply, and
// the flow is closed when it runs out, unless the flow hears something, the leg is unmarked, or a
// flow opened after the mark hears its server.
TEST_F(FlowTableTest, AMarkedFlowThatSendsAndHearsNothingForSixSecondsIsClosed) {
  struct Case {
    std::string name;
    std::function<void(FlowTableTest&)> beforeMark;
    std::function<void(FlowTableTest&, Added&)> whileWaiting;
    bool closed;
  } cases[] = {
      {"silence", nullptr, nullptr, true},
      {"a receive clears the mark", nullptr, [](FlowTableTest&, Added& a) { a.flow->noteRx(1); },
       false},
      {"unmark heals the leg", nullptr, [](FlowTableTest& t, Added&) { t.ft->unmark("L"); }, false},
      {"a flow opened after the mark hears its server", nullptr,
       [](FlowTableTest& t, Added&) {
         auto fresh = t.add("L");
         fresh.flow->noteRx(10);
       },
       false},
      {"a receive on another leg heals nothing", nullptr,
       [](FlowTableTest& t, Added&) {
         auto other = t.add("M");
         other.flow->noteRx(10);
       },
       true},
      {"abortWaiting with a zero time: markDead marks nothing",
       [](FlowTableTest& t) { t.ft->abortWaiting("L", util::TimePoint{}); }, nullptr, false},
      {"cut-off after the last receive marks it",
       [](FlowTableTest& t) { t.ft->abortWaiting("L", t.now() - 500ms); }, nullptr, true},
      {"cut-off before the last receive spares it",
       [](FlowTableTest& t) { t.ft->abortWaiting("L", t.now() - 1500ms); }, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = add("L");
    auto older = add("L");  // marked too; its own receive must not heal the leg
    a.flow->noteRx(500);
    clock.advance(1s);
    // The flow last heard something one second ago, so the cut-offs at 500ms and 1500ms lie on
    // either side of that receive. A cut-off before it shows the flow was still being served then,
    // and markDead leaves it unmarked.
    if (c.beforeMark) c.beforeMark(*this);
    ft->markDead("L");
    clock.advance(10ms);
    // This write starts the wait: 3s and 2999ms later it is 1ms short, and the next step reaches
    // 6s exactly.
    a.flow->noteTx(200);
    clock.advance(3s);
    // The older flow was open before the mark, so its receive may only be a late answer and proves
    // nothing about the leg now.
    older.flow->noteRx(10);
    if (c.whileWaiting) c.whileWaiting(*this, a);
    clock.advance(2999ms);
    EXPECT_FALSE(a.closed()) << "closed before the reply wait ran out";
    clock.advance(1ms);
    EXPECT_EQ(a.closed(), c.closed);
    if (c.closed) {
      EXPECT_EQ(a.peer->aborts, std::vector<std::string>{kDeadText});
      EXPECT_TRUE(a.peer->resets);
      EXPECT_EQ(a.flow->kill.load(), kFlowDeadLeg);
    }
    // The cases share one table, so flows and the leg's mark must be gone before the next case
    // begins.
    ft->closeAll("L");
    ft->closeAll("M");
    ft->unmark("L");
  }
}

// A flow that is uploading gets no mark, since silence from the server is normal while it takes in
// data.
TEST_F(FlowTableTest, MarksSkipUploadsAndUnmarkStopsArmedTimers) {
  auto up = add("L");
  up.flow->noteRx(100);
  clock.advance(1s);
  up.flow->noteTx(kFlowUpChunk);  // first crossing right at the first send: an upload
  auto plain = add("L");
  plain.flow->noteRx(100);
  clock.advance(1s);
  ft->markDead("L");
  EXPECT_EQ(up.flow->mark.load(), 0) << "a flow with an upload is not marked";
  EXPECT_NE(plain.flow->mark.load(), 0);
  // The write arms the timer that would close the flow; unmark must take it away at once and not
  // merely leave it to fire without effect.
  plain.flow->noteTx(200);
  EXPECT_EQ(clock.pendingTimers(), 1u);
  ft->unmark("L");
  EXPECT_EQ(clock.pendingTimers(), 0u);
  plain.flow->noteTx(200);
  EXPECT_EQ(clock.pendingTimers(), 0u) << "a healed mark arms nothing";
  clock.advance(10s);
  EXPECT_FALSE(plain.closed());
}

// A flow is closed if it is UDP, if it never received anything, or if it sent after its last
// receive and that receive lies before the cut-off. Uploads are spared.
TEST_F(FlowTableTest, AbortWaitingClosesFlowsThatCannotBeWaitingForTheLeg) {
  auto udp = add("L", "8.8.8.8:53", true);
  auto neverRx = add("L");
  auto idle = add("L");
  auto old = add("L");       // heard, asked again, silent since before the cut-off
  auto upload = add("L");    // same, but uploading
  auto answered = add("L");  // its last receive came after its last send
  auto recent = add("L");    // heard again after the cut-off
  auto late = add("L");      // heard after the cut-off, then asked
  auto otherLeg = add("M");
  clock.advance(1s);  // t1
  neverRx.flow->noteTx(10);
  answered.flow->noteTx(200);
  otherLeg.flow->noteTx(10);
  clock.advance(1s);  // t2
  // For the flow named answered this receive comes after its send at t1, so it owes nothing and is
  // merely idle.
  for (auto* a : {&old, &upload, &answered, &recent}) a->flow->noteRx(500);
  clock.advance(1s);  // t3
  old.flow->noteTx(200);
  upload.flow->noteTx(kFlowUpChunk);
  recent.flow->noteTx(200);
  clock.advance(1s);  // t4: the cut-off
  const auto cut = now();
  clock.advance(1s);  // t5
  late.flow->noteRx(500);
  clock.advance(1s);  // t6
  late.flow->noteTx(200);
  recent.flow->noteRx(10);
  udp.flow->noteTx(40);
  udp.flow->noteRx(40);
  clock.advance(1s);

  // The four are udp, neverRx, idle and old. The UDP flow goes although it received just now,
  // after the cut-off.
  EXPECT_EQ(ft->abortWaiting("L", cut), 4);
  for (auto* a : {&udp, &neverRx, &idle, &old}) {
    EXPECT_EQ(a->peer->aborts, std::vector<std::string>{kDeadText}) << a->flow->openedAt;
  }
  for (auto* a : {&upload, &answered, &recent, &late, &otherLeg}) EXPECT_FALSE(a->closed());
  EXPECT_EQ(ft->abortWaiting("L", cut), 0) << "closed flows are not closed twice";
  // Nine flows were opened and four closed, the one on the other leg being among those left.
  EXPECT_EQ(ft->count(), 5);
}

// Reporting and closing are two steps: stalledReply finds the waits, commit records them as
// reported, and abortStalled closes only what has been recorded.
TEST_F(FlowTableTest, StalledReplyReportsAWaitOnceAndAbortStalledClosesWhatWasReported) {
  auto a = add("L");
  auto writeClosed = add("L");
  for (auto* f : {&a, &writeClosed}) f->flow->noteRx(1000);
  clock.advance(1s);
  for (auto* f : {&a, &writeClosed}) f->flow->noteTx(200);
  // A flow whose write side is closed is left out of the report and of the close, though it has
  // waited just as long.
  writeClosed.flow->wclosed.store(true);
  const auto waitAt = now();

  clock.advance(5s);
  auto early = ft->stalledReply("L", now(), true, false);
  EXPECT_EQ(early.flows, 0);
  // After 5s nothing is stalled yet, and due names the moment the wait reaches 6s, so the caller
  // knows when to look again.
  EXPECT_EQ(early.due, waitAt + 6s);

  clock.advance(1s);
  EXPECT_EQ(ft->stalledReply("L", now(), false, false).flows, 0) << "no kind asked";
  EXPECT_EQ(ft->abortStalled("L"), 0) << "nothing reported yet";
  auto st = ft->stalledReply("L", now(), true, false);
  EXPECT_EQ(st.flows, 1);
  EXPECT_EQ(st.deep, 0);
  EXPECT_FALSE(st.freeze);
  EXPECT_EQ(st.since, waitAt);
  EXPECT_EQ(ft->stalledReply("L", now(), true, false).flows, 1) << "reported only on commit";
  // Without this call the same stall would be reported again at the next scan, as the line above
  // shows.
  st.commit();
  EXPECT_EQ(ft->stalledReply("L", now(), true, false).flows, 0);

  EXPECT_EQ(ft->abortStalled("L"), 1);
  EXPECT_EQ(a.peer->aborts, std::vector<std::string>{kStallText});
  EXPECT_FALSE(writeClosed.closed());
}

// The leg's stamp can lag the true last receive by up to one grain. Here the wait begins 30ms
// after the stamp, still inside the 50ms grain, so the start of the stall is moved to just past
// it.
TEST_F(FlowTableTest, AStallOfASilentLegBeginsNoEarlierThanItsLastReceiveCouldHaveBeen) {
  auto first = add("L");
  auto second = add("L");
  first.flow->noteRx(500);  // stamps the leg
  const auto stamped = now();
  clock.advance(20ms);
  second.flow->noteRx(500);  // inside the grain: the leg's stamp stays
  clock.advance(10ms);
  second.flow->noteTx(200);
  clock.advance(10s);
  auto st = ft->stalledReply("L", now(), true, false);
  EXPECT_EQ(st.flows, 1);
  EXPECT_EQ(st.since, stamped + kFlowRxGrain + 1ns);
}

// A leg that hears nothing at all is silent, and its waiting flows are plain stalls. If another
// flow still gets replies, only deep flows count, and freeze is set. 30000 received bytes make a
// flow deep, 20000 do not. Bytes still queued on the uplink rule a flow out, as the server may not
// have the request yet.
TEST_F(FlowTableTest, StalledReplyTellsASilentLegFromAFreeze) {
  struct Case {
    std::string name;
    std::int64_t carried;  // what the stalled flow had received
    bool legAnswers;       // another flow keeps receiving small replies
    std::int64_t pending;
    bool plain, deep;
    int flows, deepFlows;
    bool freeze;
    bool due;  // a later due time is handed out
  } cases[] = {
      {"silent leg, plain", 1000, false, 0, true, false, 1, 0, false, false},
      {"silent leg, deep flow counted in both", 30000, false, 0, true, true, 1, 1, false, false},
      {"silent leg, only deep asked", 1000, false, 0, false, true, 0, 0, false, false},
      {"answering leg is no plain stall", 1000, true, 0, true, false, 0, 0, true, true},
      {"answering leg, deep flow", 30000, true, 0, true, true, 1, 1, true, false},
      {"answering leg, deep not asked", 30000, true, 0, true, false, 0, 0, true, true},
      {"answering leg, small flow", 20000, true, 0, true, true, 0, 0, true, true},
      {"uplink still pending", 30000, true, 10, true, true, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = xrayFlowTable::create(clock);
    // Captured by reference below, so it is declared before the flow handle and outlives it.
    Peer peer;
    peer.pending = c.pending;
    auto f = table->add(
        "L", "d:443", false, [&peer] { return peer.pending; }, nullptr);
    auto chatty = table->add("L", "e:443", false, nullptr, nullptr);
    f->noteRx(c.carried);
    clock.advance(1s);
    f->noteTx(200);
    const auto waitAt = clock.now();
    // Seven seconds pass the 6s limit of a stall. The other flow's replies total only 700 bytes,
    // so it never becomes deep itself.
    for (int i = 0; i < 7; ++i) {
      clock.advance(1s);
      if (c.legAnswers) chatty->noteRx(100);
    }
    auto st = table->stalledReply("L", clock.now(), c.plain, c.deep);
    EXPECT_EQ(st.flows, c.flows);
    EXPECT_EQ(st.deep, c.deepFlows);
    EXPECT_EQ(st.freeze, c.freeze);
    if (c.flows > 0) {
      EXPECT_EQ(st.since, waitAt);
    }
    EXPECT_EQ(st.due != util::TimePoint{}, c.due);
    // A due time goes with flows that are waiting but do not count as stalled yet; it must lie in
    // the future or the caller would ask again at once.
    if (c.due) {
      EXPECT_GT(st.due, clock.now());
    }
  }
}

// The upload time is given out as long as the queue may still be full. It fades only when the
// window is over and a newly opened flow got a quick reply.
TEST_F(FlowTableTest, StalledReplyUploadTimeFadesAfterTheWindowOnceTheQueueDrained) {
  auto a = add("L");
  a.flow->noteTx(kFlowUpChunk);  // an upload at once
  const auto upAt = now();
  EXPECT_EQ(ft->stalledReply("L", now(), true, false).upAt, upAt);
  // One second past the 6s window, so age alone is shown not to be enough.
  clock.advance(7s);
  EXPECT_EQ(ft->stalledReply("L", now(), true, false).upAt, upAt) << "no drain seen yet";
  auto b = add("L");
  clock.advance(1s);
  b.flow->noteRx(10);  // a reply within 3 s of opening: the queue is drained
  EXPECT_EQ(ft->stalledReply("L", now(), true, false).upAt, util::TimePoint{});
}

// The band covers flows that received 4096 to 24575 bytes and have been silent for 6s to 30s, with
// both ends included. The cases step over each edge by one byte or one nanosecond.
TEST_F(FlowTableTest, StallBandCountsFlowsThatStoppedInsideAResponse) {
  struct Case {
    std::string name;
    std::function<void(FlowTableTest&, Added&)> setup;  // ends at the evaluation time
    int count;
  } cases[] = {
      {"4096 B, silent 6 s",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(4096);
         t.clock.advance(6s);
       },
       1},
      {"4095 B is below the band",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(4095);
         t.clock.advance(6s);
       },
       0},
      {"24575 B, silent 30 s",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(24575);
         t.clock.advance(30s);
       },
       1},
      {"24576 B is above the band",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(24576);
         t.clock.advance(10s);
       },
       0},
      {"silent for more than 30 s",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(5000);
         t.clock.advance(30s + 1ns);
       },
       0},
      {"silent for less than 6 s",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(5000);
         t.clock.advance(6s - 1ns);
       },
       0},
      {"out of the band by its graceful close",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(5000);
         // The flag takes the flow out of the band even though its byte count and its silence
         // would both fit.
         a.flow->bandOff.store(true);
         t.clock.advance(10s);
       },
       0},
      {"another flow of the leg cleared the band later",
       [](FlowTableTest& t, Added& a) {
         a.flow->noteRx(5000);
         t.clock.advance(1s);
         auto big = t.add("L");
         // One flow getting 32768 bytes through after the other fell silent shows that the leg can
         // carry a long reply, so the earlier silence is not held against it.
         big.flow->noteRx(kFlowBandClear);
         t.clock.advance(9s);
       },
       0},
      {"a complete reply is no stall",
       [](FlowTableTest& t, Added& a) {
         // Head and body come to just over 5000 bytes, inside the band, but the reader has seen
         // the end of the reply, so the silence is natural.
         rxData(*a.flow, httpReply(5000));
         t.clock.advance(10s);
       },
       0},
      {"a complete reply, then a request left unanswered",
       [](FlowTableTest& t, Added& a) {
         rxData(*a.flow, httpReply(5000));
         t.clock.advance(1s);
         // With the reply finished, a stall can only be an unanswered request: here 300 bytes that
         // have waited for the full 6s.
         a.flow->noteTx(300);
         t.clock.advance(6s);
       },
       1},
      {"a complete reply, then a request written less than 2 s ago",
       [](FlowTableTest& t, Added& a) {
         rxData(*a.flow, httpReply(5000));
         t.clock.advance(1s);
         a.flow->noteTx(100);
         t.clock.advance(5s);
         // The wait is 6s old by the end, but the last write is only 1s old, and the server gets
         // time to answer it.
         a.flow->noteTx(100);
         t.clock.advance(1s);
       },
       0},
      {"a complete reply, then a request of 99 bytes",
       [](FlowTableTest& t, Added& a) {
         rxData(*a.flow, httpReply(5000));
         t.clock.advance(1s);
         // One byte short of what counts as a request, so no wait begins however long the silence
         // lasts.
         a.flow->noteTx(99);
         t.clock.advance(10s);
       },
       0},
      {"an unfinished reply counts from its last receive",
       [](FlowTableTest& t, Added& a) {
         // About 5000 of the 10000 promised bytes arrive, so the flow stopped in the middle of a
         // reply, and no further request is needed to count it.
         rxData(*a.flow, httpReply(10000, false));
         t.clock.advance(7s);
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, since a band cleared in one would affect the next. The extra
    // second again keeps the flow's times off the table's origin.
    ft = xrayFlowTable::create(clock);
    clock.advance(1s);
    auto a = add("L");
    c.setup(*this, a);
    const auto [count, dests] = ft->stallBand("L", now());
    EXPECT_EQ(count, c.count);
    // A case has one flow to judge, so the number of destinations equals the number of flows, 0 or
    // 1.
    EXPECT_EQ(dests, c.count);
  }
}

// stallBand counts silent flows over the whole leg and the destinations they belong to.
// stallBandOne gives the count for a single destination and asks for more: a recognised unfinished
// reply, nothing pending on the uplink, and a last receive not older than since.
TEST_F(FlowTableTest, StallBandCountsDestinationsAndTheOneDestinationBandNeedsAnOpenReply) {
  auto a1 = add("L", "a:443");
  auto a2 = add("L", "a:443");
  auto a3 = add("L", "a:443");  // uplink still pending
  auto b1 = add("L", "b:443");
  auto plain = add("L", "a:443");   // not a recognised reply
  auto before = add("L", "a:443");  // silent since before `since`
  rxData(*before.flow, httpReply(20000, false));
  clock.advance(2s);
  const auto since = now();
  clock.advance(1s);
  for (auto* a : {&a1, &a2, &a3, &b1}) rxData(*a->flow, httpReply(20000, false));
  plain.flow->noteRx(5000);
  a3.peer->pending = 1;
  clock.advance(7s);

  // All six flows qualify, and their destinations are a and b; neither the pending uplink nor the
  // unrecognised reply matters here.
  EXPECT_EQ(ft->stallBand("L", now()), (std::pair<int, int>{6, 2}));
  // a1 and a2 remain: a3 still has a byte queued, plain was never read as a reply, before fell
  // silent too early, and b1 belongs to the other destination.
  EXPECT_EQ(ft->stallBandOne("L", now(), since), 2);
  // A zero since sets no lower limit, so the flow named before joins the two.
  EXPECT_EQ(ft->stallBandOne("L", now(), util::TimePoint{}), 3);
  a3.peer->pending = 0;
  EXPECT_EQ(ft->stallBandOne("L", now(), since), 3);
  EXPECT_EQ(ft->stallBandOne("M", now(), since), 0);
}

// respRead says that the reader has recognised a reply, and respIdle that this reply is complete.
// Byte counts are kept either way.
TEST_F(FlowTableTest, ReplyReaderFollowsTheFirstBytesOnlyAndOnlyOnTCP) {
  auto small = add("L");
  rxData(*small.flow, httpReply(100));
  EXPECT_TRUE(small.flow->respIdle.load());
  EXPECT_TRUE(small.flow->respRead.load());
  EXPECT_EQ(small.flow->rx.load(), static_cast<std::int64_t>(httpReply(100).size()));

  // The reader stops at 24 KiB: a reply that would complete later is never seen complete.
  auto big = add("L");
  const auto reply = httpReply(30000);
  // Three pieces of 8192 bytes make 24 KiB, where the reader stops with the body still open.
  for (std::size_t i = 0; i < reply.size(); i += 8192) rxData(*big.flow, reply.substr(i, 8192));
  EXPECT_TRUE(big.flow->respRead.load());
  EXPECT_FALSE(big.flow->respIdle.load());

  // A UDP flow's bytes are counted but never given to the reader, even if they look like HTTP.
  auto udp = add("L", "1.1.1.1:53", true);
  rxData(*udp.flow, httpReply(10));
  EXPECT_FALSE(udp.flow->respRead.load());
  EXPECT_EQ(udp.flow->rx.load(), static_cast<std::int64_t>(httpReply(10).size()));
}

// The pair is the number closed inside the band and the number closed past it. Inside, a flow goes
// without a look at its last receive; past it, it must also be silent with nothing queued. Uploads
// and UDP flows stay.
TEST_F(FlowTableTest, AbortFrozenClosesInsideTheBandAndSilentFlowsPastIt) {
  auto inBand = add("L");
  auto fresh = add("L");  // never received: still inside the band
  auto pastSilent = add("L");
  auto pastRecent = add("L");
  auto pastPending = add("L");
  auto uploading = add("L");
  auto udp = add("L", "1.1.1.1:443", true);
  inBand.flow->noteRx(5000);
  for (auto* a : {&pastSilent, &pastRecent, &pastPending}) a->flow->noteRx(kFlowBandClear);
  pastPending.peer->pending = 100;
  clock.advance(7s);
  uploading.flow->noteTx(kFlowUpChunk);
  // Leaves this flow only 1s of silence at the call, while pastSilent reaches 8s.
  pastRecent.flow->noteRx(10);
  clock.advance(1s);

  // Inside the band are inBand and the never-served fresh; past it only pastSilent qualifies.
  EXPECT_EQ(ft->abortFrozen("L"), (std::pair<int, int>{2, 1}));
  for (auto* a : {&inBand, &fresh, &pastSilent}) {
    EXPECT_EQ(a->peer->aborts, std::vector<std::string>{kDeadText});
  }
  for (auto* a : {&pastRecent, &pastPending, &uploading, &udp}) EXPECT_FALSE(a->closed());
}

// Looks only at flows opened in a given window. The pair is how many were closed and how many of
// the window's flows were spared.
TEST_F(FlowTableTest, AbortFrozenFreshClosesSilentFlowsOpenedInTheWindow) {
  auto beforeWindow = add("L");
  clock.advance(1s);
  // No time passes before the next flow opens, so silent starts exactly at since and shows that
  // the lower end is included.
  const auto since = now();
  auto silent = add("L");
  auto heard = add("L");
  auto pending = add("L");
  auto uploading = add("L");
  auto heardLongAgo = add("L");
  heardLongAgo.flow->noteRx(10);
  clock.advance(1s);
  // afterWindow opens at this very instant and must survive the bounded call, so the upper end is
  // excluded.
  const auto until = now();
  auto afterWindow = add("L");
  clock.advance(1s);
  pending.peer->pending = 5;
  uploading.flow->noteTx(kFlowUpChunk);
  clock.advance(500ms);
  heard.flow->noteRx(10);
  clock.advance(1s);

  // A zero lower end means that there is no window, and nothing is closed or counted.
  EXPECT_EQ(ft->abortFrozenFresh("L", util::TimePoint{}, until), (std::pair<int, int>{0, 0}));
  // silent and heardLongAgo are closed. The three spared are heard with a receive 1s ago, pending
  // with bytes queued, and uploading.
  EXPECT_EQ(ft->abortFrozenFresh("L", since, until), (std::pair<int, int>{2, 3}));
  for (auto* a : {&silent, &heardLongAgo}) {
    EXPECT_EQ(a->peer->aborts, std::vector<std::string>{kDeadText});
  }
  for (auto* a : {&beforeWindow, &heard, &pending, &uploading, &afterWindow}) {
    EXPECT_FALSE(a->closed());
  }
  // Without an upper end the window runs to now.
  EXPECT_EQ(ft->abortFrozenFresh("L", since, util::TimePoint{}), (std::pair<int, int>{1, 3}));
  EXPECT_TRUE(afterWindow.closed());
}

// closeUDP takes only the UDP flow, so closeAll finds two left and a repeat finds none. The other
// leg is not touched.
TEST_F(FlowTableTest, CloseAllAndCloseUDPUnpinOneLegOnce) {
  auto t1 = add("L");
  auto t2 = add("L");
  auto u1 = add("L", "9.9.9.9:53", true);
  auto other = add("M");
  EXPECT_TRUE(ft->active());
  EXPECT_EQ(ft->closeUDP("L"), 1);
  EXPECT_EQ(u1.peer->aborts, std::vector<std::string>{kUnpinText});
  EXPECT_EQ(ft->closeAll("L"), 2);
  EXPECT_EQ(ft->closeAll("L"), 0);
  for (auto* a : {&t1, &t2, &u1}) {
    EXPECT_EQ(a->peer->aborts.size(), 1u);
    EXPECT_TRUE(a->peer->resets);
    EXPECT_TRUE(a->flow->gone.load());
  }
  EXPECT_FALSE(other.closed());
  EXPECT_TRUE(ft->active());
  EXPECT_EQ(ft->count(), 1);
  // A flow that already has a kind is not closed again with another.
  EXPECT_FALSE(t1.flow->close(kFlowStall, xrayFlowKillError(kFlowStall)));
  EXPECT_EQ(t1.flow->kill.load(), kFlowUnpin);
}

// A flow that ends by itself, through done or by losing its last handle, leaves the table without
// its abort callback being called.
TEST_F(FlowTableTest, DroppingTheHandleEndsTheFlowAndADoneFlowIsNeverAborted) {
  auto a = add("L");
  auto b = add("L");
  b.flow->done();
  EXPECT_EQ(ft->count(), 1);
  a.flow.reset();
  EXPECT_EQ(ft->count(), 0);
  EXPECT_FALSE(ft->active());
  EXPECT_EQ(ft->closeAll("L"), 0);
  // The handle is still held here, so the refusal comes from done and not from a vanished flow.
  EXPECT_FALSE(b.flow->close(kFlowUnpin, xrayFlowKillError(kFlowUnpin)));
  EXPECT_FALSE(a.closed());
  EXPECT_FALSE(b.closed());
}

// Callbacks belong to the streams and may throw. One that does must not keep the rest of the leg
// from being closed or leave its own flow in the table.
TEST_F(FlowTableTest, AThrowingCallbackIsContainedAndTheTableGoesOn) {
  std::vector<std::string> logged;
  std::mutex logMu;
  // The sink refers to locals of this test, so the saved one is put back before the test ends.
  auto saved = util::log::setSink(
      [&](util::log::Level, std::string_view m, const std::vector<util::log::Attr>&) {
        std::lock_guard lock(logMu);
        logged.emplace_back(m);
      });
  int calls = 0;
  auto boom = ft->add(
      "L", "d:443", false, [] { return std::int64_t{1}; },
      [&](const util::Error&) {
        ++calls;
        throw std::runtime_error("abort failed");
      });
  auto weird = ft->add(
      "L", "d:443", false, []() -> std::int64_t { throw 7; },
      [&](const util::Error&) {
        ++calls;
        // Throws an int, which a handler for std::exception alone would let through.
        throw 42;
      });
  auto fine = add("L");
  // Counts the flows that were closed, including the two whose callback threw.
  EXPECT_EQ(ft->closeAll("L"), 3);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(fine.closed());
  EXPECT_EQ(ft->count(), 0);
  EXPECT_TRUE(boom->gone.load());
  EXPECT_TRUE(weird->gone.load());

  // A pending callback that throws counts as nothing pending.
  auto p = ft->add(
      "L", "d:443", false, []() -> std::int64_t { throw std::logic_error("no"); }, nullptr);
  p->noteRx(kFlowBandClear);
  clock.advance(7s);
  // The flow is past the band and silent for 7s, so it can be closed only if the throwing callback
  // is taken as zero bytes pending.
  EXPECT_EQ(ft->abortFrozen("L"), (std::pair<int, int>{0, 1}));
  util::log::setSink(saved);
  std::lock_guard lock(logMu);
  // One message for each abort that threw; the flow closed without trouble adds none.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "xray flow table: abort of a unpin close"), 2)
      << ::testing::PrintToString(logged);
}

// Returns the number of live flows, which here is 4, while the list receives only those with
// enough bytes queued and no progress for the given time.
TEST_F(FlowTableTest, CandidatesListIdleFlowsWithUplinkStillQueued) {
  auto stuck = add("L");
  auto busy = add("L");
  auto empty = add("M");
  auto small = add("M");
  stuck.peer->pending = 5000;
  busy.peer->pending = 5000;
  small.peer->pending = 10;
  clock.advance(3s);
  busy.flow->noteTx(10);
  std::vector<xrayFlowCand> got;
  EXPECT_EQ(ft->candidates(got, 100, 2s, now()), 4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].flow.get(), stuck.flow.get());
  EXPECT_EQ(got[0].pending, 5000);
  // This flow never sent or received, so its last progress is its opening, 3s ago.
  EXPECT_EQ(got[0].lastProgress, now() - 3s);
  got.clear();
  // stuck and small qualify now. The flow with nothing queued stays out even at a minimum of 0,
  // and busy is still too recent.
  ft->candidates(got, 0, 2s, now());
  EXPECT_EQ(got.size(), 2u) << "a minimum of 0 still asks for a byte";
}

// Callers may ask about a leg that never had a flow. Every call has to answer with zeros and leave
// the flows of the other leg alone.
TEST_F(FlowTableTest, AnUnknownLegGivesZeroValues) {
  auto a = add("L");
  a.flow->noteRx(5000);
  clock.advance(10s);
  const std::string tag = "nope";
  EXPECT_EQ(ft->closeAll(tag), 0);
  EXPECT_EQ(ft->closeUDP(tag), 0);
  ft->markDead(tag);
  ft->unmark(tag);
  EXPECT_EQ(ft->abortWaiting(tag, now()), 0);
  EXPECT_EQ(ft->abortFrozen(tag), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(ft->abortFrozenFresh(tag, now() - 20s, now()), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(ft->abortStalled(tag), 0);
  auto st = ft->stalledReply(tag, now(), true, true);
  EXPECT_EQ(st.flows, 0);
  EXPECT_EQ(st.due, util::TimePoint{});
  // Committing a report that found nothing must be harmless.
  st.commit();
  EXPECT_EQ(ft->stallBand(tag, now()), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(ft->stallBandOne(tag, now(), util::TimePoint{}), 0);
  EXPECT_EQ(ft->tcpRxAt(tag), util::TimePoint{});
  EXPECT_EQ(ft->uplinkAt(tag), util::TimePoint{});
  EXPECT_EQ(ft->udpRxAt(tag), util::TimePoint{});
  EXPECT_FALSE(a.closed());
  // The flow on L still counts as stalled, so none of the calls above changed its state.
  EXPECT_EQ(ft->stallBand("L", now()), (std::pair<int, int>{1, 1}));
}

// Sends, receives, marks and closes run against each other from several threads. The end state
// must be an empty table with no flow aborted twice.
TEST_F(FlowTableTest, RacingClosesAndReleasesAbortEachFlowAtMostOnce) {
  constexpr int kFlows = 300;
  std::vector<std::shared_ptr<xrayFlow>> handles;
  // Sized once at the start: the callbacks hold references to the counters, and atomics cannot be
  // moved into a larger vector.
  std::vector<std::atomic<int>> aborts(kFlows);
  for (int i = 0; i < kFlows; ++i) {
    // Seven destinations are shared by all flows, and one flow in five is UDP, so closeUDP and
    // abortFrozen work on different flows.
    handles.push_back(ft->add("L", "d" + std::to_string(i % 7), i % 5 == 0, nullptr,
                              [&aborts, i](const util::Error&) { aborts[i].fetch_add(1); }));
  }
  // These copies share ownership, so resetting them in one thread leaves the flows valid for the
  // thread that still sends through handles.
  std::vector<std::shared_ptr<xrayFlow>> released = handles;
  std::thread traffic([&] {
    for (int round = 0; round < 20; ++round) {
      for (auto& f : handles) {
        // Both amounts are above the 100 bytes that begin a wait, so waits start and end while the
        // closer is scanning.
        f->noteTx(150);
        f->noteRx(150);
      }
    }
  });
  std::thread closer([&] {
    for (int round = 0; round < 20; ++round) {
      ft->markDead("L");
      ft->abortFrozen("L");
      ft->closeUDP("L");
    }
  });
  std::thread releaser([&] {
    for (auto& f : released) f.reset();
  });
  traffic.join();
  closer.join();
  releaser.join();
  // Closes whatever the closer left over; after that the handles can go, and the count has to be
  // zero.
  ft->closeAll("L");
  handles.clear();
  EXPECT_EQ(ft->count(), 0);
  EXPECT_FALSE(ft->active());
  for (int i = 0; i < kFlows; ++i) EXPECT_LE(aborts[i].load(), 1) << i;
}

}  // namespace
}  // namespace config::xray
