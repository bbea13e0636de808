// The stage words: where an open or finished probe stopped, as one short line for the route log.
#include "core/config/legsel/stage_words.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

namespace config::legsel {
namespace {

using namespace std::chrono_literals;

// --- stage words ---------------------------------------------------------------------------------

class FixedStager : public legConnStager {
 public:
  // The stage is fixed when the stager is built. With `throws` set it is never returned, because
  // legStage() throws first, so one class serves both the word tables and the unreadable-stage
  // checks.
  explicit FixedStager(legConnStage s, bool throws = false) : s_(s), throws_(throws) {}
  legConnStage legStage() const override {
    // The exception must not leave legLiveStage() or legEndStage(); both have to turn it into the
    // words "stage unreadable".
    if (throws_) throw std::runtime_error("stage gone");
    return s_;
  }

 private:
  legConnStage s_;
  bool throws_;
};

// The words depend on the kind and on which stage flags are set together. With own and tcp alone,
// "vless" reads as a missing ServerHello while "ss" reads as an unanswered handshake. A taken
// request outranks the handshake words, and a mux or xhttp carrier is reported as not visible
// instead of being guessed at.
TEST(LegStageWords, LiveWords) {
  struct Case {
    const char* kind;
    legConnStage s;
    const char* want;
  };
  // Flags a row does not name keep their defaults. The waits flag is paired with waitKnown in
  // these rows: known and waiting means no ACK, known and not waiting means acked but unanswered,
  // and unknown gives the plainer words. A received count replaces both, as in "stopped after 7 B
  // back".
  const std::vector<Case> cases = {
      {"vless",
       {.own = true, .tcp = true, .taken = true, .waitKnown = true, .waits = true},
       "sent: the request got no ACK"},
      {"trojan",
       {.own = true, .tcp = true, .taken = true},
       "probe: the leg took the request, no reply"},
      {"trojan",
       {.own = true, .tcp = true, .muxed = true, .taken = true},
       "mux: no reply (carrier state not visible)"},
      {"mux", {.own = true}, "mux: no reply (carrier state not visible)"},
      {"xhttp", {.own = true, .taken = true}, "xhttp: no reply (carrier state not visible)"},
      {"hy2", {}, "quic: QUIC handshake / auth not completed"},
      {"awg", {}, "awg: no connection through the tunnel yet"},
      {"vless", {.tcp = true}, "no reply (carrier state not visible)"},
      {"vless", {.own = true, .hop = true}, "chain: first hop TCP up, no answer"},
      {"vless",
       {.own = true, .hop = true, .waitKnown = true},
       "chain: first hop TCP up, no answer through the chain"},
      {"vless",
       {.own = true, .hop = true, .waitKnown = true, .waits = true},
       "chain: first hop TCP up, nothing back after its data"},
      {"vless", {.own = true}, "dial: TCP connect not completed"},
      {"vless", {.own = true, .tcp = true}, "tls: TCP up, no ServerHello"},
      {"ss", {.own = true, .tcp = true}, "handshake: TCP up, no answer"},
      {"vision",
       {.own = true, .tcp = true, .waitKnown = true, .waits = true},
       "tls: TCP up, nothing back after the ClientHello (no ACK)"},
      {"ss",
       {.own = true, .tcp = true, .waitKnown = true, .waits = true},
       // 61 characters: the line keeps 59 and the ellipsis.
       "handshake: TCP up, nothing back after its first data (no AC…"},
      {"vless",
       {.own = true, .tcp = true, .waitKnown = true, .rx = 517},
       "tls: handshake stopped after 517 B back"},
      {"ss",
       {.own = true, .tcp = true, .waitKnown = true, .rx = 7},
       "handshake: stopped after 7 B back"},
      {"vless",
       {.own = true, .tcp = true, .waitKnown = true},
       "tls: TCP up, ClientHello acked, no ServerHello"},
      {"ss",
       {.own = true, .tcp = true, .waitKnown = true},
       "handshake: TCP up, data acked, no answer"},
  };
  for (const auto& c : cases) {
    // A fresh trace for each row keeps the connection of one row from answering for the next.
    legProbeTrace trace;
    // The temporary pointer is gone after this statement, so the trace itself has to keep what it
    // needs of the stager.
    trace.setConn(std::make_shared<FixedStager>(c.s));
    EXPECT_EQ(legLiveStage(c.kind, &trace), c.want) << c.kind << " / " << c.want;
  }
  // A trace without a connection and no trace at all give the same fallback words, so callers may
  // pass null.
  legProbeTrace empty;
  EXPECT_EQ(legLiveStage("vless", &empty), "no reply");
  EXPECT_EQ(legLiveStage("vless", nullptr), "no reply");
  legProbeTrace broken;
  broken.setConn(std::make_shared<FixedStager>(legConnStage{}, true));
  EXPECT_EQ(legLiveStage("vless", &broken), "stage unreadable");
  // An empty result has no flag and no error text to go by, so the end words fall through to the
  // connection's stage and meet the same exception.
  EXPECT_EQ(legEndStage("vless", &broken, legProbeResult{}), "stage unreadable");
}

TEST(LegStageWords, EndWords) {
  // Only the error text is set here. The flags stay at their defaults, so a row built by this
  // helper alone is worded from its text.
  auto failure = [](std::string text) {
    legProbeResult r;
    r.err = util::Error(std::move(text));
    return r;
  };
  struct Case {
    legProbeResult r;
    const char* want;
  };
  legProbeResult ok;
  ok.ok = true;
  // The flag gives the "local:" prefix and the text only picks the detail. A known text keeps its
  // reason, while an unknown one, as in localOther, becomes a general phrase without the raw
  // error.
  auto local = failure("dial tcp 10.0.0.1:443: connect: network is unreachable");
  local.local = true;
  auto localOther = failure("socket: operation not permitted");
  localOther.local = true;
  auto cancelled = failure("context canceled");
  cancelled.cancelled = true;
  auto notEv = failure("carrier retired");
  notEv.notEvidence = true;
  auto olderConn = failure("timeout: no recent network activity");
  // The time to first byte is what tells this row from the one with the same text further down:
  // with 1s set the timeout belongs to an older connection, without it the connection "went
  // silent".
  olderConn.ttfb = 1s;
  // Several texts fit more than one rule, so the order of the checks matters. "dial tcp …: i/o
  // timeout" must read as a dial timeout, while "read tcp: i/o timeout" is a plain one, and the
  // awg connect timeout must not end as "timeout: timed out". Matching ignores case, as
  // "Connection refused" shows.
  const std::vector<Case> cases = {
      {ok, "ok"},
      {local, "local: network is unreachable"},
      {localOther, "local: local network error"},
      {cancelled, "cancelled"},
      {notEv, "not leg evidence: carrier retired"},
      {olderConn, "quic: an older connection timed out < 3s into the probe"},
      {failure("Timeout: no recent network activity (roundtrip err)"),
       "quic: no reply to the QUIC handshake (idle timeout)"},
      {failure("timeout: no recent network activity"),
       "quic: the QUIC connection went silent (idle timeout)"},
      {failure("hy2: timeout: handshake did not complete in time"),
       "quic: QUIC handshake did not complete in time"},
      {failure("hysteria: Auth failed"), "auth: the server refused the auth"},
      {failure("REALITY: processed invalid connection"),
       "reality: a real certificate came back (not our server)"},
      {failure("awg leg a: cooling down for 20s"), "awg: cooling down after an earlier failure"},
      {failure("awg leg a: unusable config"), "awg: the device could not be built"},
      {failure("awg leg a: connect timed out"), "awg: connect through the tunnel timed out"},
      {failure("awg leg a: did not resolve"), "awg: the probe name did not resolve in the tunnel"},
      {failure("awg leg a: in use with another config"),
       "awg: its key is in use with another config"},
      {failure("awg leg a: something odd"), "awg: awg leg a: something odd"},
      {failure("reality: bad short id"), "reality: reality: bad short id"},
      {failure("connect: Connection refused"), "refused: TCP connect refused"},
      {failure("read: connection reset by peer"), "reset: connection reset"},
      {failure("write: broken pipe"), "reset: broken pipe"},
      {failure("dial tcp 1.2.3.4:443: i/o timeout"), "dial: TCP connect timed out"},
      {failure("dial tcp 1.2.3.4:443: operation was canceled"), "dial: TCP connect not completed"},
      {failure("read tcp: i/o timeout"), "timeout: i/o timeout"},
      {failure("context deadline exceeded"), "timeout: deadline exceeded"},
      {failure("handshake timed out"), "timeout: timed out"},
      {failure("unexpected reply to the probe (5 bytes, no HTTP status line)"),
       "unexpected reply to the probe (5 bytes, no HTTP status line)"},
  };
  // The kind is "vless" and the trace null for every row, so the quic and awg words can come only
  // from the error text.
  for (const auto& c : cases) EXPECT_EQ(legEndStage("vless", nullptr, c.r), c.want) << c.want;

  // Otherwise the words of the connection's stage, and the raw error counts too.
  legProbeTrace trace;
  trace.setConn(std::make_shared<FixedStager>(legConnStage{.own = true, .tcp = true}));
  EXPECT_EQ(legEndStage("vless", &trace, failure(kProbeNoReply)), "tls: TCP up, no ServerHello");
  // An error noted on the trace outranks the stage words: the result and the connection are the
  // same as in the check above, and only this note changes the answer.
  trace.noteErr(util::Error("read: connection reset by peer"));
  EXPECT_EQ(legEndStage("vless", &trace, failure(kProbeNoReply)), "reset: connection reset");
}

TEST(LegStageWords, OneLineOfAtMostSixtyCharacters) {
  // A semicolon becomes a comma and a line break becomes a space, so the result stays one line
  // without semicolons.
  EXPECT_EQ(legStageLine("a; b\nc"), "a, b c");
  // Sixty characters is the longest text kept whole. At 61 the line keeps 59 and adds the
  // ellipsis, which makes 60 again.
  std::string sixty(60, 'x');
  EXPECT_EQ(legStageLine(sixty), sixty);
  std::string longer = sixty + "y";
  auto cut = legStageLine(longer);
  EXPECT_EQ(cut, std::string(59, 'x') + "…");
  // Characters, not bytes: a cut never splits "—".
  std::string dashes;
  // Each dash takes three bytes in UTF-8, so 70 of them are 210 bytes. Cutting by bytes would keep
  // far fewer than the 59 expected here.
  for (int i = 0; i < 70; ++i) dashes += "—";
  auto cutDashes = legStageLine(dashes);
  std::string want;
  for (int i = 0; i < 59; ++i) want += "—";
  EXPECT_EQ(cutDashes, want + "…");
  auto r = legProbeResult{};
  // An error text that matches no rule is passed on raw, but still through the same limit: 81
  // characters go in, and the closing semicolon falls in the part cut off.
  r.err = util::Error(std::string(80, 'e') + ";");
  EXPECT_EQ(legEndStage("ss", nullptr, r), std::string(59, 'e') + "…");
}

}  // namespace
}  // namespace config::legsel
