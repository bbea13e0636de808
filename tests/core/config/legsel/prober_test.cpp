/*
 * Checks the leg prober from its smallest helpers up to whole probes, without touching a real
 * network. Packet builders, reply checks, verdicts and the bulk judge are called directly and
 * compared with exact bytes, flags and texts. Whole probes run through drive on a manual clock,
 * with scripted dial or listen callbacks placed in legProbeDeps before the deps are moved into the
 * prober. The tests keep apart a hard failure, silence, a cancelled probe and an inconclusive one,
 * since these are separate flags on the result.
 */
#include "core/config/legsel/prober.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <regex>
#include <set>

#include "core/config/legsel/bulk_probe.h"
#include "core/config/legsel/full_check.h"
#include "core/config/legsel/probe_classify.h"
#include "core/config/legsel/probe_packets.h"
#include "core/config/legsel/prober_test_support.h"
#include "core/config/legsel/stage_words.h"

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
using legsel_test::drive;
using legsel_test::FakePacketConn;
using legsel_test::Reply;

// Reads a big-endian 16-bit field, high byte first: 0x04 0x9C gives 1180. The caller must make
// sure that at + 1 lies inside the buffer.
std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// --- datagrams -----------------------------------------------------------------------------------

TEST(LegProbePackets, DNSQueryIsTheAQueryForCom) {
  // The query is compared as a whole, all 21 bytes, so a change to any field shows up here.
  const std::vector<std::uint8_t> want = {0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'c',
                                          'o',  'm',  0x00, 0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(kLegProbeDNSQuery.begin(), kLegProbeDNSQuery.end()), want);
}

// A request is a 20-byte STUN header, a 4-byte attribute header and a zero-filled value that
// brings it to the wanted size.
TEST(LegProbePackets, STUNRequestLayoutAcrossSizes) {
  struct Case {
    std::size_t asked, got;
  };
  // Sizes round down to a multiple of four, the alignment STUN needs, and never go below the 24
  // bytes of the two headers: 1003 gives 1000, 27 gives 24 and 10 is raised to 24.
  for (Case c : {Case{1000, 1000}, Case{1200, 1200}, Case{24, 24}, Case{10, 24}, Case{1003, 1000},
                 Case{27, 24}}) {
    SCOPED_TRACE(c.asked);
    auto r = legProbeSTUNRequest(c.asked);
    ASSERT_EQ(r.bytes.size(), c.got);
    EXPECT_EQ(be16(r.bytes, 0), 0x0001);
    // The STUN length field leaves out the 20-byte header, so a 1200-byte request carries 1180
    // here.
    EXPECT_EQ(be16(r.bytes, 2), c.got - 20);
    // These four bytes are STUN's fixed magic cookie, which a reply must repeat before its
    // transaction id is believed.
    EXPECT_EQ(std::vector<std::uint8_t>(r.bytes.begin() + 4, r.bytes.begin() + 8),
              (std::vector<std::uint8_t>{0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(r.tid.begin(), r.tid.end(), r.bytes.begin() + 8));
    EXPECT_EQ(be16(r.bytes, 20), 0x0026);
    // The attribute's length leaves out its own 4-byte header as well: 1200 - 24 = 1176.
    EXPECT_EQ(be16(r.bytes, 22), c.got - 24);
    EXPECT_TRUE(std::all_of(r.bytes.begin() + 24, r.bytes.end(), [](auto b) { return b == 0; }));
  }
  // Transaction ids are random: a handful never repeat.
  std::set<legSTUNTxID> ids;
  // A set drops duplicates, so 16 entries mean that 16 different ids were drawn.
  for (int i = 0; i < 16; ++i) ids.insert(legProbeSTUNRequest(24).tid);
  EXPECT_EQ(ids.size(), 16u);
}

// The replies are made from our own request by rewriting the message type, so the cookie and id
// stay valid and each check turns on one difference.
TEST(LegProbePackets, STUNReplyIDOnlyFromResponsesWithTheCookie) {
  auto req = legProbeSTUNRequest(24);
  auto success = req.bytes;
  // 0x0101 is the success response and 0x0111 below the error response. Either proves that the
  // datagram made the round trip, so both yield the id.
  success[0] = 0x01, success[1] = 0x01;
  auto error = req.bytes;
  error[0] = 0x01, error[1] = 0x11;
  auto noCookie = success;
  noCookie[4] = 0;
  EXPECT_EQ(legProbeSTUNReplyID(success), req.tid);
  EXPECT_EQ(legProbeSTUNReplyID(error), req.tid);
  EXPECT_FALSE(legProbeSTUNReplyID(req.bytes)) << "our own request looped back";
  EXPECT_FALSE(legProbeSTUNReplyID(noCookie));
  // 19 bytes is one short of a full STUN header, so there is no complete id to return.
  EXPECT_FALSE(legProbeSTUNReplyID(std::span(success).first(19)));
}

// Builds the answer a QUIC server would give to p. The server addresses the client by the client's
// own source id, so scid comes first and dcid second. The zero version after the first byte marks
// the packet as a version negotiation. The low seven bits of the first byte are arbitrary in such
// a packet, hence the 0x2a.
std::vector<std::uint8_t> versionNegotiation(const legQUICPacket& p) {
  std::vector<std::uint8_t> vn = {0x80 | 0x2a, 0, 0, 0, 0, 8};
  vn.insert(vn.end(), p.scid.begin(), p.scid.end());
  vn.push_back(8);
  vn.insert(vn.end(), p.dcid.begin(), p.dcid.end());
  vn.insert(vn.end(), {0x00, 0x00, 0x00, 0x01});  // QUIC v1 offered
  return vn;
}

// The header is 1 type byte, 4 version bytes and two ids of 8 bytes, each behind a length byte: 1
// + 4 + 9 + 9 = 23. Everything after it is zero padding.
TEST(LegProbePackets, QUICPacketLayout) {
  auto p = legProbeQUICPacket(1200);
  ASSERT_EQ(p.bytes.size(), 1200u);
  // The top two bits are the long-header flag and QUIC's fixed bit; the other bits of this byte
  // are not checked.
  EXPECT_EQ(p.bytes[0] & 0xC0, 0xC0);
  // This version has the form QUIC reserves for forcing version negotiation, so a server answers
  // with the list that legProbeQUICVNOK looks for.
  EXPECT_EQ(std::vector<std::uint8_t>(p.bytes.begin() + 1, p.bytes.begin() + 5),
            (std::vector<std::uint8_t>{0x1A, 0x2A, 0x3A, 0x4A}));
  EXPECT_EQ(p.bytes[5], 8);
  EXPECT_TRUE(std::equal(p.dcid.begin(), p.dcid.end(), p.bytes.begin() + 6));
  EXPECT_EQ(p.bytes[14], 8);
  EXPECT_TRUE(std::equal(p.scid.begin(), p.scid.end(), p.bytes.begin() + 15));
  EXPECT_TRUE(std::all_of(p.bytes.begin() + 23, p.bytes.end(), [](auto b) { return b == 0; }));
  // A size below the header is raised to the bare 23 bytes, so the ids are never cut.
  EXPECT_EQ(legProbeQUICPacket(5).bytes.size(), 23u);
  // The ids are drawn anew for each packet, which keeps a late answer to one from passing as an
  // answer to another.
  EXPECT_NE(p.dcid, legProbeQUICPacket(1200).dcid);
}

TEST(LegProbePackets, VersionNegotiationCheck) {
  auto p = legProbeQUICPacket(1200);
  auto good = versionNegotiation(p);
  EXPECT_TRUE(legProbeQUICVNOK(good, p.dcid, p.scid));

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  };
  // The offsets follow versionNegotiation: zero version at 1 to 4, first id length at 5 and id at
  // 6 to 13, second length at 14 and id at 15 to 22. Cutting to 20 bytes therefore ends inside the
  // second id, and cutting to 6 leaves a length with no id behind it.
  const std::vector<Case> cases = {
      {"short header", [](auto& b) { b[0] &= 0x7F; }},
      {"a version, not a negotiation", [](auto& b) { b[4] = 1; }},
      {"source id length", [](auto& b) { b[5] = 7; }},
      {"source id bytes", [](auto& b) { b[6] ^= 0xFF; }},
      {"destination id length", [](auto& b) { b[14] = 9; }},
      {"destination id bytes", [](auto& b) { b[22] ^= 0xFF; }},
      {"cut inside the destination id", [](auto& b) { b.resize(20); }},
      {"six bytes", [](auto& b) { b.resize(6); }},
  };
  for (const auto& c : cases) {
    // Each case spoils its own copy, so a rejection comes from that one change and not from an
    // earlier one.
    auto b = good;
    c.spoil(b);
    EXPECT_FALSE(legProbeQUICVNOK(b, p.dcid, p.scid)) << c.name;
  }
  // The ids the other way round are our own packet's order, not the server's answer.
  std::vector<std::uint8_t> swapped = {0x80, 0, 0, 0, 0, 8};
  swapped.insert(swapped.end(), p.dcid.begin(), p.dcid.end());
  swapped.push_back(8);
  swapped.insert(swapped.end(), p.scid.begin(), p.scid.end());
  EXPECT_FALSE(legProbeQUICVNOK(swapped, p.dcid, p.scid));
}

// One try bundles a 1000-byte STUN control, two 1200-byte STUN requests and, when asked for, a
// 1200-byte QUIC packet. The control tells a leg that drops big datagrams from one that drops STUN
// altogether.
TEST(LegProbePackets, FullTryHoldsItsRequests) {
  auto t = newLegFullTry(true);
  EXPECT_EQ(t.ctl.size(), 1000u);
  // The stored id must be the one in the datagram. Turning a copy of the control into a success
  // response lets the reply parser read it back.
  EXPECT_EQ(legProbeSTUNReplyID([&] {
              auto b = t.ctl;
              b[0] = 0x01, b[1] = 0x01;
              return b;
            }()),
            t.ctlTID);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.full[i].size(), 1200u);
    EXPECT_TRUE(std::equal(t.fullTID[i].begin(), t.fullTID[i].end(), t.full[i].begin() + 8));
  }
  // With different ids, a reply can be matched to the one request it answers.
  EXPECT_NE(t.fullTID[0], t.fullTID[1]);
  EXPECT_EQ(t.quic.size(), 1200u);
  EXPECT_TRUE(newLegFullTry(false).quic.empty());
}

// --- classification ------------------------------------------------------------------------------

struct ClassifyCase {
  const char* name;
  // Empty stands for a probe that ended without any error to report.
  std::optional<util::Error> err;
  // The state of the probe's context when the error is judged. An ended context outweighs the
  // error itself: the same refusal is hard while the context is alive, cancelled after a cancel,
  // and silent once the deadline has passed.
  enum class Ctx { kAlive, kCancelled, kDeadlinePassed } ctx = Ctx::kAlive;
  const char* want;  // "ok", "hard", "local", "cancelled", "silent"
};

// Turns the flags into one word for the table. The first flag found in this order decides, and a
// result with none of them set counts as silence.
const char* outcomeOf(const legProbeResult& r) {
  if (r.ok) return "ok";
  if (r.cancelled) return "cancelled";
  if (r.local) return "local";
  if (r.hard) return "hard";
  return "silent";
}

// The same meaning can arrive as a flag, an error code or plain text, and may be wrapped, so the
// table tries these forms separately. No elapsed time is passed to failed(), so the QUIC handshake
// text is silent here; the rule for early time-outs has its own test below.
TEST(LegProbeClassify, ErrorKindsTable) {
  util::ManualClock clock;
  legProbeDeps deps;
  deps.clock = &clock;
  // What counts as a local network error is left to this callback. Here it is the flag carried by
  // the "local network" row.
  deps.localNetErr = [](const util::Error& e) { return e.hasFlag(util::ErrorFlag::kLocalNetwork); };
  legProberImpl prober(std::move(deps));
  using C = ClassifyCase::Ctx;
  const std::vector<ClassifyCase> cases = {
      {"no error is silence", std::nullopt, C::kAlive, "silent"},
      {"cancellation", util::errCanceled(), C::kAlive, "cancelled"},
      {"cancel flag down the chain",
       util::Error::wrap("dial", util::Error("stopped", util::ErrorFlag::kCanceled)), C::kAlive,
       "cancelled"},
      {"operation aborted code",
       util::Error::fromCode(std::make_error_code(std::errc::operation_canceled)), C::kAlive,
       "cancelled"},
      {"selector closed", util::Error(kLegSelectorClosed), C::kAlive, "cancelled"},
      {"transport closed", util::Error("xray: transport closed"), C::kAlive, "cancelled"},
      {"local network", util::Error("connect: no route", util::ErrorFlag::kLocalNetwork), C::kAlive,
       "local"},
      {"refused", util::Error::fromCode(std::make_error_code(std::errc::connection_refused)),
       C::kAlive, "hard"},
      {"reset text", util::Error("read: connection reset by peer"), C::kAlive, "hard"},
      {"deadline error", util::errDeadlineExceeded(), C::kAlive, "silent"},
      {"timeout flag", util::Error("handshake", util::ErrorFlag::kTimeout), C::kAlive, "silent"},
      {"timed out code", util::Error::fromCode(std::make_error_code(std::errc::timed_out)),
       C::kAlive, "silent"},
      {"i/o timeout text", util::Error("read tcp: i/o timeout"), C::kAlive, "silent"},
      {"no reply text", util::Error(kProbeNoReply), C::kAlive, "silent"},
      {"QUIC idle text", util::Error("timeout: no recent network activity"), C::kAlive, "silent"},
      {"QUIC handshake text", util::Error("timeout: handshake did not complete in time"), C::kAlive,
       "silent"},
      {"refused after the context was cancelled",
       util::Error::fromCode(std::make_error_code(std::errc::connection_refused)), C::kCancelled,
       "cancelled"},
      {"refused after the deadline passed",
       util::Error::fromCode(std::make_error_code(std::errc::connection_refused)),
       C::kDeadlinePassed, "silent"},
  };
  for (const auto& c : cases) {
    auto ctx = util::Context::withCancel(util::Context::background());
    if (c.ctx == C::kCancelled) ctx.cancel();
    // Cancelling with the deadline error gives a context that looks timed out, without moving the
    // clock.
    if (c.ctx == C::kDeadlinePassed) ctx.cancel(util::errDeadlineExceeded());
    auto r = prober.failed(ctx, c.err);
    EXPECT_STREQ(outcomeOf(r), c.want) << c.name;
    // A failed result must carry an error even when none was passed in. The text is then
    // kProbeNoReply, so callers can print it without a check.
    ASSERT_TRUE(r.err) << c.name;
    if (!c.err) {
      EXPECT_EQ(r.err->text(), kProbeNoReply);
    }
  }
}

TEST(LegProbeClassify, NotEvidenceIsTheTransportsWord) {
  util::ManualClock clock;
  legProbeDeps deps;
  deps.clock = &clock;
  // The prober hands the error to this callback and records the answer in the result, so the
  // transport decides which failures say nothing about the leg.
  deps.notEvidence = [](const util::Error& e) {
    return e.text().find("retired") != std::string::npos;
  };
  legProberImpl prober(std::move(deps));
  auto ctx = util::Context::background();
  EXPECT_TRUE(prober.failed(ctx, util::Error("carrier retired")).notEvidence);
  EXPECT_FALSE(prober.failed(ctx, util::Error("connection refused")).notEvidence);
}

// The deadline test is the narrower one. A QUIC idle time-out counts as a timeout but not as a
// deadline, while an expired context is recognised by its text and through a wrapper.
TEST(LegProbeClassify, TimeoutPredicates) {
  EXPECT_TRUE(legProbeIsDeadline(util::Error("context deadline exceeded")));
  EXPECT_TRUE(legProbeIsDeadline(util::Error::wrap("read", util::errDeadlineExceeded())));
  EXPECT_FALSE(legProbeIsDeadline(util::Error("timeout: no recent network activity")));
  EXPECT_TRUE(legProbeIsTimeout(util::Error("timeout: no recent network activity")));
  EXPECT_FALSE(legProbeIsTimeout(util::Error("connection refused")));
}

// A light probe whose leg reports a QUIC handshake time-out after `after`: early, the leg
// answered with a failure (hard); late, it is the probe's own silence.
legProbeResult lightWithQUICTimeoutAfter(util::Duration after) {
  boost::asio::io_context io;
  util::ManualClock clock;
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  deps.dial = [&clock, after](
                  util::Context ctx, net::Destination,
                  std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
    // The sleep runs on the manual clock, so the probe sees exactly this delay. If the context
    // ends first, that error is passed on instead of the handshake text.
    auto slept = co_await clock.sleep(ctx, after);
    if (!slept) co_return util::fail(slept.error());
    co_return util::fail("dial: timeout: handshake did not complete in time");
  };
  legProberImpl prober(std::move(deps));
  auto ctx = util::Context::background();
  return drive(io, clock, prober.probe(ctx, "hy2-a", kProbeLight, 1), 100ms);
}

// The leg's error text is the same in both runs and only its timing differs. After 1 s it lies
// under the 3 s limit and must come from a handshake begun before this probe, so it is hard. After
// 5 s it can be the probe's own wait, so it is silence.
TEST(LegProbeClassify, QUICTimeoutEarlyIsHardLateIsSilence) {
  auto early = lightWithQUICTimeoutAfter(1s);
  EXPECT_TRUE(early.hard);
  // With no trace to consult, the stage text comes from the leg type and the result alone.
  EXPECT_EQ(legEndStage("hy2", nullptr, early),
            "quic: an older handshake timed out < 3s into the probe");
  auto late = lightWithQUICTimeoutAfter(5s);
  EXPECT_FALSE(late.hard);
  EXPECT_TRUE(late.isSilence());
  EXPECT_EQ(legEndStage("hy2", nullptr, late), "quic: QUIC handshake did not complete in time");
}

// A probe that could not be made says nothing about the leg. A missing dialer or listener
// therefore comes back as cancelled and a missing bulk URL as inconclusive, and neither counts as
// a hard failure.
TEST(LegProbe, EndedContextAndMissingDependencies) {
  boost::asio::io_context io;
  util::ManualClock clock;
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  legProberImpl prober(std::move(deps));

  auto ended = util::Context::withCancel(util::Context::background());
  ended.cancel();
  auto r = drive(io, clock, prober.probe(ended, "a", kProbeLight, 1));
  EXPECT_TRUE(r.cancelled);

  auto ctx = util::Context::background();
  r = drive(io, clock, prober.probe(ctx, "a", kProbeLight, 1));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errText(), "leg prober: no dialer");
  r = drive(io, clock, prober.probe(ctx, "a", kProbeUDP, 1));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errText(), "leg prober: no packet listener");
  r = drive(io, clock, prober.probe(ctx, "a", kProbeBulk, 1));
  EXPECT_TRUE(r.inconclusive);
  EXPECT_EQ(r.errText(), "bulk probe is off");
}

TEST(LegProbe, AFaultBecomesACancelledResult) {
  boost::asio::io_context io;
  util::ManualClock clock;
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  deps.dial = [](util::Context, net::Destination,
                 std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
    // With no co_await or co_return in its body this lambda is a plain function, so it throws at
    // the call itself, before any task exists. The probe must catch that too and put the message
    // in its result.
    throw std::runtime_error("boom");
  };
  legProberImpl prober(std::move(deps));
  auto r = drive(io, clock, prober.probe(util::Context::background(), "a", kProbeLight, 1));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.errText(), "probe panicked: boom");
}

// --- the full-size verdict -----------------------------------------------------------------------

legProbeResult dnsOK() {
  // The successful DNS result that legFullVerdict starts from. The verdict may keep it, keep it
  // with a note in full, or turn it into a failure.
  legProbeResult r;
  r.ok = true;
  r.ttfb = 40ms;
  return r;
}

// Only a settled loss overturns the DNS success. Doubtful outcomes leave ok set and put their
// reason in full, so a blocked STUN server alone cannot fail a leg.
TEST(LegFullVerdict, Texts) {
  legFullOutcome ok;
  ok.ok = true;
  ok.via = "stun";
  auto kept = legFullVerdict(dnsOK(), ok);
  EXPECT_TRUE(kept.ok);
  EXPECT_EQ(kept.full, "");

  legFullOutcome lost;
  // Two tries settled: in each the 1000-byte control came back and nothing of 1200 bytes did. That
  // is enough to call the size lost.
  lost.lost = true, lost.control = true, lost.settled = 2, lost.tries = 2, lost.quicSent = true;
  auto failed = legFullVerdict(dnsOK(), lost);
  EXPECT_FALSE(failed.ok);
  ASSERT_TRUE(failed.err);
  // Callers can recognise this failure by identity, so the wording may change without breaking
  // them.
  EXPECT_TRUE(failed.err->is(errLegFullLost()));
  EXPECT_EQ(failed.errText(),
            "full-size datagrams lost on the leg: no reply to 1200 B (STUN and QUIC) in 2 tries "
            "whose 1000 B STUN control came back");
  // Without a QUIC packet sent, the text must not claim that QUIC went unanswered.
  lost.quicSent = false;
  EXPECT_EQ(legFullVerdict(dnsOK(), lost).errText(),
            "full-size datagrams lost on the leg: no reply to 1200 B (STUN) in 2 tries whose 1000 "
            "B STUN control came back");

  legFullOutcome control;
  // A single settled try out of four is too few, so the result stays ok and only the note changes.
  control.control = true, control.settled = 1, control.tries = 4;
  auto inconclusive = legFullVerdict(dnsOK(), control);
  EXPECT_TRUE(inconclusive.ok);
  EXPECT_EQ(inconclusive.full,
            "inconclusive: no reply to 1200 B (STUN), the 1000 B STUN control answered, 1 of 4 "
            "tries settled — too few to call it lost");

  legFullOutcome none;
  // With the control unanswered as well, the silence cannot be blamed on size.
  none.tries = 4;
  EXPECT_EQ(legFullVerdict(dnsOK(), none).full,
            "inconclusive: no reply to 1200 B (STUN), none to the 1000 B STUN control either");
  // An error met on the way is added in brackets and does not change the verdict.
  none.err = util::Error("bad STUN target \"nope\"");
  auto withErr = legFullVerdict(dnsOK(), none);
  EXPECT_TRUE(withErr.ok);
  EXPECT_EQ(withErr.full,
            "inconclusive: no reply to 1200 B (STUN), none to the 1000 B STUN control either (bad "
            "STUN target \"nope\")");
}

// The wait is three times the DNS reply time, held between 500 ms and 1 s: 10 ms gives 30 ms and
// is raised to 500 ms, 200 ms gives 600 ms as it stands, and 2 s gives 6 s and is cut to 1 s.
TEST(LegFullVerdict, JudgeWaitIsThreeDNSTimesWithinHalfASecondToOne) {
  EXPECT_EQ(legFullJudgeWait(10ms), 500ms);
  EXPECT_EQ(legFullJudgeWait(200ms), 600ms);
  EXPECT_EQ(legFullJudgeWait(2s), 1s);
}

// --- the UDP probe on a scripted path ------------------------------------------------------------

const net::UdpEndpoint kResolver{boost::asio::ip::make_address_v4("192.0.2.53"), 53};
// This must stay the same endpoint as the default stunTarget in Path; otherwise the scripted path
// finds no match for the probe's STUN datagrams and drops them.
const net::UdpEndpoint kStun{boost::asio::ip::make_address_v4("192.0.2.78"), 3478};

// Keeps the request's 20-byte header, and with it the cookie and transaction id, then marks it as
// a success response with an empty body. The request must hold at least 20 bytes.
std::vector<std::uint8_t> stunAnswer(std::span<const std::uint8_t> req) {
  std::vector<std::uint8_t> b(req.begin(), req.begin() + 20);
  b[0] = 0x01, b[1] = 0x01, b[2] = 0, b[3] = 0;
  return b;
}

// Describes what a scripted leg lets through. The defaults give a clean path, so a test names just
// the part it breaks.
struct Path {
  // When false, the DNS answer still arrives but from another address, which the probe must not
  // accept.
  bool dnsFromResolver = true;
  bool dns = true;
  bool stunSmall = true;  // the 1000-byte control gets through
  bool stunFull = true;   // 1200-byte datagrams get through
  std::string stunTarget = "192.0.2.78:3478";
};

struct UDPRun {
  legProbeResult result;
  // Counts what the probe sent, whether or not it got through. The 1000-byte control falls outside
  // the count.
  int datagramsOver1000 = 0;
};

// Runs one UDP probe over the given path. Answers depend on the destination and size of each
// datagram, and an empty list of replies means the datagram was lost.
UDPRun udpProbeOn(Path path) {
  boost::asio::io_context io;
  util::ManualClock clock;
  // Shared, because the listen and answer lambdas each hold their own copy of the pointer while
  // the total is read here after the run.
  auto counted = std::make_shared<int>(0);
  legProbeDeps deps;
  deps.clock = &clock;
  deps.executor = io.get_executor();
  deps.fullSize = true;
  // Keeps QUIC out of the tries, so the datagrams over 1000 bytes are all STUN and the texts say
  // STUN alone.
  deps.quicOK = [](const std::string&) { return false; };
  deps.endpoints.dnsResolver = kResolver;
  deps.endpoints.stunServer = path.stunTarget;
  deps.listen = [&io, &clock, path, counted](
                    util::Context,
                    std::string) -> util::Task<util::Result<std::shared_ptr<net::PacketConn>>> {
    auto answer = [path, counted](std::span<const std::uint8_t> d,
                                  const net::Destination& to) -> std::vector<Reply> {
      if (d.size() > 1000) ++*counted;
      if (to == net::Destination::udp(kResolver)) {
        if (!path.dns) return {};
        std::vector<std::uint8_t> reply(d.begin(), d.end());
        // Setting the top bit of the DNS flags turns the echoed query into a response with the
        // same id and question.
        reply[2] |= 0x80;
        auto from =
            path.dnsFromResolver
                ? net::Destination::udp(kResolver)
                : net::Destination::udp({boost::asio::ip::make_address_v4("192.0.2.99"), 53});
        return {Reply{reply, from}};
      }
      if (to == net::Destination::udp(kStun)) {
        // The limit is inclusive: the 1000-byte control goes by stunSmall and the 1200-byte
        // requests by stunFull.
        bool pass = d.size() <= 1000 ? path.stunSmall : path.stunFull;
        if (pass) return {Reply{stunAnswer(d), net::Destination::udp(kStun)}};
      }
      return {};
    };
    co_return std::make_shared<FakePacketConn>(io.get_executor(), clock, answer);
  };
  // The listen lambda is a coroutine, and its captures live in the lambda object rather than in
  // the coroutine frame. The prober that holds it must therefore outlive the run.
  legProberImpl prober(std::move(deps));
  UDPRun run;
  run.result = drive(io, clock, prober.probe(util::Context::background(), "a", kProbeUDP, 1));
  run.datagramsOver1000 = *counted;
  return run;
}

TEST(LegUDPProbe, ScriptedPaths) {
  auto clean = udpProbeOn({});
  EXPECT_TRUE(clean.result.ok) << clean.result.errText();
  EXPECT_EQ(clean.result.full, "");

  // The control passes and 1200 bytes do not. The probe stops after two such tries, so 2 x 2 = 4
  // large datagrams go out.
  auto lost = udpProbeOn({.stunFull = false});
  EXPECT_FALSE(lost.result.ok);
  EXPECT_TRUE(lost.result.isSilence());
  ASSERT_TRUE(lost.result.err);
  EXPECT_TRUE(lost.result.err->is(errLegFullLost()));
  EXPECT_EQ(
      lost.result.errText(),
      "full-size datagrams lost on the leg: no reply to 1200 B (STUN) in 2 tries whose 1000 B "
      "STUN control came back");
  EXPECT_EQ(lost.datagramsOver1000, 4) << "two tries of two full-size requests";

  // Nothing comes back from STUN, so no try settles and all four are used up: 4 x 2 = 8 large
  // datagrams. The DNS answer still keeps the leg ok.
  auto blackHole = udpProbeOn({.stunSmall = false, .stunFull = false});
  EXPECT_TRUE(blackHole.result.ok);
  EXPECT_EQ(blackHole.result.full,
            "inconclusive: no reply to 1200 B (STUN), none to the 1000 B STUN control either");
  EXPECT_EQ(blackHole.datagramsOver1000, 8) << "all four tries went out";

  auto stranger = udpProbeOn({.dnsFromResolver = false});
  EXPECT_FALSE(stranger.result.ok);
  EXPECT_TRUE(stranger.result.isSilence());
  EXPECT_EQ(stranger.result.errText(), kProbeNoReply);

  // A STUN target that cannot be parsed is a matter of configuration, so it ends up in the note
  // and the leg stays ok.
  auto badTarget = udpProbeOn({.stunTarget = "no port here"});
  EXPECT_TRUE(badTarget.result.ok);
  EXPECT_EQ(badTarget.result.full,
            "inconclusive: no reply to 1200 B (STUN), none to the 1000 B STUN control either (bad "
            "STUN target \"no port here\")");

  // The DNS exchange carries the basic verdict. Without its answer the probe is silent, even
  // though STUN would have worked.
  auto noDNS = udpProbeOn({.dns = false});
  EXPECT_TRUE(noDNS.result.isSilence());
  EXPECT_EQ(noDNS.result.errText(), kProbeNoReply);
}

// --- the bulk probe's edges on a scripted leg ----------------------------------------------------

TEST(LegBulkURL, OnlyWhenOnAndTheHostIsUsable) {
  EXPECT_EQ(legBulkURL(false, "api.example.com"), "");
  EXPECT_EQ(legBulkURL(true, ""), "");
  // In turn: a space and a path, a name without a dot, an empty port, a six-digit port, a port
  // that is not a number, and an underscore. Each gives an empty URL, the same as having the probe
  // off.
  for (const char* bad : {"bad host/x", "localhost", "api.example.com:", "api.example.com:123456",
                          "203.0.113.9:x", "api_example.com"}) {
    EXPECT_EQ(legBulkURL(true, bad), "") << bad;
  }
  // Surrounding spaces are trimmed and the name is put in lower case, while a valid port is kept.
  EXPECT_TRUE(legBulkURL(true, " API.Example.com:8443 ")
                  .starts_with("https://api.example.com:8443/app/v1/server/16kb?id="));
  auto url = legBulkURL(true, "api.example.com");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      url, m,
      std::regex(R"(https://api\.example\.com/app/v1/server/16kb\?id=(\d+)&raw=1&n=32768)")))
      << url;
  // The largest signed 64-bit number has 19 digits. The stoll call below also rejects a 19-digit
  // id that is above it.
  EXPECT_LE(m[1].str().size(), 19u);
  EXPECT_NO_THROW((void)std::stoll(m[1].str())) << "a non-negative 63-bit id";
  // A new id on each call makes every URL different.
  EXPECT_NE(url, legBulkURL(true, "api.example.com"));
  // The host is replaced wherever it occurs in the text, and the port is left in place.
  EXPECT_EQ(legRedactHost("dial api.example.com:443 (api.example.com)", "api.example.com"),
            "dial <host>:443 (<host>)");
}

// The judge is a plain function of a snapshot, so limits can be tested at their exact edge without
// running a transfer.
TEST(LegBulkJudge, ThresholdsAndTexts) {
  struct Case {
    const char* name;
    legBulkView v;
    std::optional<std::string> want;  // the error text; "" for a pass; nullopt: go on
    bool frozen = false, inconclusive = false, silent = false;
  };
  // Builds a healthy view: TLS finished, the request written at the start, and response headers
  // complete as soon as any byte has arrived. Each row then changes just what it is about.
  auto at = [](util::Duration elapsed, std::int64_t rx, std::int64_t body) {
    legBulkView v;
    v.elapsed = elapsed, v.idle = 0s, v.rx = rx, v.body = body;
    v.tls = v.connected = v.tlsDone = true;
    v.sinceWritten = elapsed;
    v.begun = v.headersDone = rx > 0;
    return v;
  };
  // Takes the view by value, so the change stays within one row of the table.
  auto with = [](legBulkView v, auto change) {
    change(v);
    return v;
  };
  // Rows come in pairs around a limit. With the body complete, 24576 B on the wire passes and
  // 24575 B goes on waiting. A stall is called at 10240 B after 4 s of quiet, but not after 3.9 s,
  // nor at 4095 B with the same 4 s.
  const std::vector<Case> cases = {
      {"pass", at(1s, 24576, 32768), ""},
      {"enough body, not enough wire", at(1s, 24575, 32768), std::nullopt},
      {"a bad status", with(at(1s, 300, 0), [](auto& v) { v.finished = true, v.status = 403; }),
       "HTTP 403", false, true},
      {"a short body", with(at(1s, 2000, 1024), [](auto& v) { v.finished = true, v.status = 200; }),
       "a short complete body (1024 B; 2000 B on the wire)", false, true},
      {"frozen at 10 KiB", with(at(6s, 10240, 8000), [](auto& v) { v.idle = 4s; }),
       "stalled after 10240 B (8000 B of the body)", true},
      {"quiet, not yet frozen", with(at(6s, 10240, 8000), [](auto& v) { v.idle = 3900ms; }),
       std::nullopt},
      {"too little for a stall", with(at(6s, 4095, 3000), [](auto& v) { v.idle = 4s; }),
       std::nullopt},
      {"an early probe hears nothing",
       with(at(5s, 0, 0), [](auto& v) { v.early = true, v.tlsDone = false, v.idle = 5s; }),
       "nothing came back through the leg in 5s", false, true, true},
      {"TLS stopped at the deadline",
       with(at(5s, 1200, 0),
            [](auto& v) { v.tlsDone = false, v.begun = false, v.sinceWritten.reset(); }),
       "the TLS handshake stopped after 1200 B at the 5s deadline"},
      {"TLS stopped, quiet",
       with(at(4s, 1200, 0),
            [](auto& v) {
              // Here 3 s of quiet ends the handshake before the 5 s deadline, so the text leaves
              // the deadline out. Nothing was written yet, hence the empty sinceWritten.
              v.tlsDone = false, v.begun = false, v.sinceWritten.reset(), v.idle = 3s;
            }),
       "the TLS handshake stopped after 1200 B"},
      {"no answer to the request",
       with(at(4s, 3000, 0), [](auto& v) { v.begun = false, v.sinceWritten = 3200ms; }),
       "no answer to the request in 3.2s (3000 B so far)"},
      {"stopped inside the headers",
       with(at(4s, 3100, 0), [](auto& v) { v.headersDone = false, v.idle = 3s; }),
       "the response stopped inside its headers after 3100 B (nothing for 3s)"},
      {"no verdict, headers incomplete",
       with(at(8s, 3100, 0), [](auto& v) { v.headersDone = false, v.idle = 2s; }),
       "no verdict in 8s (3100 B so far, nothing for 2s, request written, response begun, headers "
       "incomplete)",
       false, true},
      {"no verdict, slow body", with(at(8s, 20000, 18000), [](auto& v) { v.idle = 1s; }),
       "no verdict in 8s (20000 B so far, nothing for 1s, request written, response begun)", false,
       true},
  };
  for (const auto& c : cases) {
    auto r = legBulkJudge(c.v);
    // An empty want means the judge must give no verdict yet and let the transfer run on.
    if (!c.want) {
      EXPECT_FALSE(r) << c.name << ": " << (r ? r->errText() : "");
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    // An empty error text is how the table marks a pass, so it has to agree with ok.
    EXPECT_EQ(r->ok, c.want->empty()) << c.name;
    EXPECT_EQ(r->errText(), *c.want) << c.name;
    EXPECT_EQ(r->frozen, c.frozen) << c.name;
    EXPECT_EQ(r->inconclusive, c.inconclusive) << c.name;
    EXPECT_EQ(r->silent, c.silent) << c.name;
    // The judge sees byte counts and times but no dial error, and none of its verdicts here is
    // hard. A refused dial gets that flag in the test below.
    EXPECT_FALSE(r->hard) << c.name;
  }
}

struct BulkCase {
  const char* name;
  bool early;
  // How the leg's dial ends: an error text, or nothing (it hangs until the probe gives up).
  std::optional<std::string> dialErr;
  // The full error text, which also shows that the host was kept out of it.
  const char* wantErr;
  bool hard, inconclusive, silent;
  bool cancelled = false;
  bool throws = false;
};

TEST(LegBulkProbe, ScriptedLegs) {
  const std::vector<BulkCase> cases = {
      {"refused, the host kept out of the text", false,
       "dial tcp api.example.com:443: connection refused",
       "dial tcp <host>:443: connection refused", true, false, false},
      {"an early probe hears nothing", true, std::nullopt,
       "nothing came back through the leg in 5s", false, true, true},
      {"no verdict in time", false, std::nullopt,
       "no verdict in 8s (0 B so far, nothing for 8s, request not written)", false, true, true},
      {"a fault in the exchange", false, std::nullopt, "bulk probe panicked: boom", false, false,
       false, true, true},
  };
  // Each case gets its own clock and context, so times such as 5s and 8s in the texts count from
  // zero.
  for (const auto& c : cases) {
    boost::asio::io_context io;
    util::ManualClock clock;
    legProbeDeps deps;
    deps.clock = &clock;
    deps.executor = io.get_executor();
    // A fixed URL in place of legBulkURL's random id; the probe takes its dial target from it, and
    // https without a port means 443.
    deps.bulkURL = [] { return std::string("https://api.example.com/app/v1/server/16kb?id=1"); };
    deps.dial = [&clock, err = c.dialErr, throws = c.throws](
                    util::Context ctx, net::Destination dest,
                    std::string) -> util::Task<util::Result<std::shared_ptr<net::StreamConn>>> {
      EXPECT_EQ(dest.hostPort(), "api.example.com:443");
      // The co_return below makes this lambda a coroutine, so the exception passes through the
      // task rather than leaving the call directly. It must still end up as a cancelled result.
      if (throws) throw std::runtime_error("boom");
      if (err) co_return util::fail(*err);
      // An hour is far beyond the probe's own limits, so the probe gives up first: after 5 s when
      // early, after 8 s otherwise. Should the sleep ever run its course, "woke" would appear in
      // the error text and fail the case.
      auto slept = co_await clock.sleep(ctx, std::chrono::hours(1));
      co_return util::fail(slept ? util::Error("woke") : slept.error());
    };
    legProberImpl prober(std::move(deps));
    // The early mode reaches the probe through the context, since probe() has no parameter for it.
    auto ctx = util::Context::withValue(util::Context::background(), legBulkEarlyKey, c.early);
    auto r = drive(io, clock, prober.probe(ctx, "a", kProbeBulk, 1), 50ms);
    EXPECT_EQ(r.errText(), c.wantErr) << c.name;
    EXPECT_EQ(r.hard, c.hard) << c.name;
    // A leg that says nothing for the whole time is both inconclusive and silent, whereas a
    // refusal is hard and neither of these.
    EXPECT_EQ(r.inconclusive, c.inconclusive) << c.name;
    EXPECT_EQ(r.silent, c.silent) << c.name;
    EXPECT_EQ(r.cancelled, c.cancelled) << c.name;
    EXPECT_FALSE(r.ok) << c.name;
  }
}

}  // namespace
}  // namespace config::legsel
