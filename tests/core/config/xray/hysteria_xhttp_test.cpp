/*
 * Small JSON proxy configs are run through one migration or guard step with runStep, or through
 * the whole chain with normalize, and the resulting JSON and notes are compared with expected
 * text. The config is re-encoded with sorted keys, so expected strings list members alphabetically
 * whatever order the input used. Notes are compared as whole vectors, which makes their wording,
 * order, counts and outbound labels part of the contract. The hysteria half covers the move of old
 * keys, numeric limits and conflicts between features; the XHTTP half covers upload sizes, mux,
 * per-leg TLS settings and warnings that leave the config as it was.
 */
#include <gtest/gtest.h>

#include "core/config/xray/keys.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// Builds one outbound by splicing raw text, so stream has to be a complete JSON value and extra
// has to be whole members ending in a comma, such as "mux":{"enabled":true}, because it lands just
// before streamSettings. The caller supplies the surrounding array and the commas between
// outbounds.
std::string hy(const std::string& tag, const std::string& stream, const std::string& extra = "") {
  return R"({"protocol":"hysteria","tag":")" + tag + R"(",)" + extra + R"("streamSettings":)" +
         stream + "}";
}

// The first outbound mixes the three outcomes for an old key: moved under a new name (up becomes
// brutalUp), moved with its value replaced (cubic becomes reno), and dropped because the target is
// already set. The second has a finalmask that is a string, so there is no object to move into and
// its down key has to stay where it was.
TEST(XrayHysteriaTest, LegacyKeysMoveIntoQuicParams) {
  auto out = runStep(xrayMigrateHysteriaSettings, R"({"outbounds":[
      {"tag":"h","streamSettings":{"network":"Hysteria","hysteriaSettings":{"version":2,
        "Congestion":"cubic","up":"50 mbps","udphop":{"port":"20000-30000","interval":"10"},
        "keepAlivePeriod":15,"maxIdleTimeout":30},
        "finalmask":{"quicParams":{"maxIdleTimeout":60}}}},
      {"streamSettings":{"network":"hysteria","hysteriaSettings":{"down":1},"finalmask":"bad"}}]})");
  // The served maxIdleTimeout of 60 in quicParams beats the old 30. Inside the hop object port
  // also turns into ports, while version stays behind in hysteriaSettings. The network value is
  // matched without regard to case but keeps its spelling "Hysteria".
  EXPECT_EQ(
      out.json,
      R"({"outbounds":[{"streamSettings":{"finalmask":{"quicParams":{"brutalUp":"50 mbps",)"
      R"("congestion":"reno","keepAlivePeriod":15,"maxIdleTimeout":60,)"
      R"("udpHop":{"interval":"10","ports":"20000-30000"}}},"hysteriaSettings":{"version":2},)"
      R"("network":"Hysteria"},"tag":"h"},)"
      R"({"streamSettings":{"finalmask":"bad","hysteriaSettings":{"down":1},"network":"hysteria"}}]})");
  // The value replacement is reported before the move, and the dropped keys come last. Keys appear
  // in their lower-camel form even where the input wrote "Congestion". The outbound with the
  // unusable finalmask yields no note, so leaving it alone is silent.
  std::vector<std::string> want{
      "outbound \"h\": legacy hysteriaSettings.congestion \"cubic\" is not a congestion control "
      "Xray knows; using reno, as Xray 26.2.6 did",
      "outbound \"h\": moved legacy hysteriaSettings key(s) into finalmask.quicParams "
      "(congestion->congestion, up->brutalUp, udphop->udpHop, keepAlivePeriod->keepAlivePeriod) "
      "\u2014 Xray >= 26.3.23 no longer reads them there",
      "outbound \"h\": dropped legacy hysteriaSettings key(s) maxIdleTimeout: "
      "finalmask.quicParams already sets them"};
  EXPECT_EQ(out.notes, want);
}

// Covers the shared rule for whole-number settings: clamp a positive value into the range, drop a
// negative one, and treat zero, null or a missing key as unset. Strings, fractions and numbers too
// large for an integer, such as 1e300, pass through unchanged with both flags false.
TEST(XrayHysteriaTest, IntegerKnobRule) {
  struct Case {
    const char* in;
    // Both ends are accepted values, and an out-of-range number lands on the nearer one: with
    // 2..60, 1 becomes 2 and 90 becomes 60.
    std::int64_t lo, hi;
    // Without a default, an unset value is left as served, which is why maxIdleTimeout 0 stays 0
    // with no flag raised, whereas keepAlivePeriod 0 turns into 10.
    std::optional<std::int64_t> def;
    // This is re-encoded text, so 1e300 comes back as 1e+300 although the value itself was not
    // touched.
    const char* out;
    // The flags are independent. Repaired means a served value was clamped or removed; defaulted
    // means the default was filled in. A value of -3 raises both, since it is first dropped and
    // then replaced by 10, while a plain 0 raises defaulted alone.
    bool repaired, defaulted;
  } cases[] = {
      {R"({"keepAlivePeriod":0})", 2, 60, 10, R"({"keepAlivePeriod":10})", false, true},
      {"{}", 2, 60, 10, R"({"keepAlivePeriod":10})", false, true},
      {R"({"keepAlivePeriod":1})", 2, 60, 10, R"({"keepAlivePeriod":2})", true, false},
      {R"({"keepAlivePeriod":-3})", 2, 60, 10, R"({"keepAlivePeriod":10})", true, true},
      {R"({"KeepAlivePeriod":null,"keepAlivePeriod":90})", 2, 60, 10, R"({"keepAlivePeriod":60})",
       true, false},
      {R"({"keepAlivePeriod":"15"})", 2, 60, 10, R"({"keepAlivePeriod":"15"})", false, false},
      {R"({"keepAlivePeriod":1.5})", 2, 60, 10, R"({"keepAlivePeriod":1.5})", false, false},
      {R"({"keepAlivePeriod":1e300})", 2, 60, 10, R"({"keepAlivePeriod":1e+300})", false, false},
      {R"({"maxIdleTimeout":500})", 4, 120, std::nullopt, R"({"maxIdleTimeout":120})", true, false},
      {R"({"maxIdleTimeout":0})", 4, 120, std::nullopt, R"({"maxIdleTimeout":0})", false, false},
      {R"({"maxIdleTimeout":0,"MAXIDLETIMEOUT":30})", 4, 120, std::nullopt,
       R"({"MAXIDLETIMEOUT":30})", true, false},
  };
  for (const auto& c : cases) {
    Json obj = parseJSON(c.in);
    // The key to guard is derived from the input text, with keepAlivePeriod as the fallback that
    // "{}" relies on. The search is case-sensitive, so the all-capitals spelling needs its own
    // test.
    std::string name = std::string(c.in).find("Idle") != std::string::npos ||
                               std::string(c.in).find("IDLE") != std::string::npos
                           ? "maxIdleTimeout"
                           : "keepAlivePeriod";
    // The object is changed in place and the return value carries just the flags. When two
    // spellings of a key are present, the unset one is removed even if it is the canonical one:
    // maxIdleTimeout 0 goes and MAXIDLETIMEOUT 30 stays under its own spelling.
    auto change = xrayGuardIntKnob(obj, name, c.lo, c.hi, c.def);
    EXPECT_EQ(xrayJSONEncode(obj), c.out) << c.in;
    EXPECT_EQ(change.repaired, c.repaired) << c.in;
    EXPECT_EQ(change.defaulted, c.defaulted) << c.in;
  }
}

TEST(XrayHysteriaTest, Int32RangeReader) {
  struct Case {
    const char* in;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {"7", std::pair{7, 7}},
      {"\"7\"", std::pair{7, 7}},
      {"\"10-3\"", std::pair{3, 10}},
      {"\"-5-3\"", std::pair{-5, 3}},
      {"\" 2 - 9 \"", std::pair{2, 9}},
      {"\"-4\"", std::pair{-4, -4}},
      {"2147483648", std::nullopt},
      {"1.5", std::nullopt},
      {"\"a-b\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"[1]", std::nullopt},
      {"\"1-2-3\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = xrayInt32Range(parseJSON(c.in));
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      // The assertion has to stop the test here, because the next two lines dereference the
      // optional and that is undefined when it is empty.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(got->first, c.want->first) << c.in;
      EXPECT_EQ(got->second, c.want->second) << c.in;
    }
  }
}

// Five outbounds go through one call so that the grouped notes can be checked as well. Outbound a
// has mux and bad timers, b hops ports while dialling through a, c has values below their minimum
// plus an explicit MTU choice, d has a null finalmask, and e has a hop interval with a negative
// lower bound.
TEST(XrayHysteriaTest, GuardRepairsKnobsHopsMuxAndSalamander) {
  std::string config =
      "{\"outbounds\":[" +
      hy("a",
         R"({"network":"hysteria","finalmask":{"quicParams":{"keepAlivePeriod":0,"maxIdleTimeout":500}}})",
         R"("mux":{"enabled":true},)") +
      "," +
      hy("b",
         R"({"network":"hysteria","sockopt":{"dialerProxy":"a"},"finalmask":{"udp":[{"type":"Salamander"}],)"
         R"("quicParams":{"keepAlivePeriod":20,"udpHop":{"ports":"1000-2000","interval":1}}}})") +
      "," +
      hy("c",
         R"({"network":"hysteria","finalmask":{"quicParams":{"keepAlivePeriod":30,"udpHop":{"interval":"2-8"},)"
         R"("initStreamReceiveWindow":100,"disablePathMTUDiscovery":false},"udp":[{"type":"salamander"}]}})") +
      "," + hy("d", R"({"network":"hysteria","finalmask":null})") + "," +
      hy("e",
         R"({"network":"hysteria","finalmask":{"quicParams":{"keepAlivePeriod":30,"udpHop":{"interval":"-1-10"}}}})") +
      "]}";
  auto out = runStep(xrayGuardHysteria, config);
  Json root = parseJSON(out.json);
  auto qp = [&](int i) {
    return xrayJSONEncode(root["outbounds"][i]["streamSettings"]["finalmask"]["quicParams"]);
  };
  EXPECT_FALSE(root["outbounds"][0].contains("mux"));
  EXPECT_EQ(qp(0), R"({"keepAlivePeriod":10,"maxIdleTimeout":120})");
  // The hop settings are gone because b dials through another outbound, and path MTU discovery is
  // switched off because of its mask, whose type "Salamander" is matched without regard to case.
  EXPECT_EQ(qp(1), R"({"disablePathMTUDiscovery":true,"keepAlivePeriod":20})");
  // The interval "2-8" has just its lower bound raised, giving "5-8", and the window of 100 is
  // lifted to 16384. The served false for disablePathMTUDiscovery is an explicit choice, so the
  // mask does not override it.
  EXPECT_EQ(
      qp(2),
      R"({"disablePathMTUDiscovery":false,"initStreamReceiveWindow":16384,"keepAlivePeriod":30,"udpHop":{"interval":"5-8"}})");
  // A null finalmask counts as absent, so the object is created to hold the default keep-alive.
  // The array form in the next test is left alone instead.
  EXPECT_EQ(xrayJSONEncode(root["outbounds"][3]["streamSettings"]),
            R"({"finalmask":{"quicParams":{"keepAlivePeriod":10}},"network":"hysteria"})");
  // "-1-10" reads as -1..10. Its negative lower bound means the interval is dropped, not raised to
  // 5, and the emptied udpHop object remains.
  EXPECT_EQ(qp(4), R"({"keepAlivePeriod":30,"udpHop":{}})");
  // Outbound a is listed under both the keep-alive default and the repairs, since its 0 was filled
  // in and its 500 was clamped. Outbound b is missing from the repairs although its interval of 1
  // is below 5: removing the hop settings takes precedence over repairing them.
  std::vector<std::string> want{
      "dropped mux on 1 hysteria outbound(s) (a): Xray's mux rides a stream to a reserved "
      "pseudo-destination name, which a Hysteria2 server of another implementation dials as a "
      "real host, so every multiplexed flow of the leg failed; QUIC multiplexes the streams itself",
      "dropped finalmask.quicParams.udpHop on 1 hysteria outbound(s) (b): the outbound dials "
      "through another outbound, where Xray refuses to hop (\"udphop requires being at the "
      "outermost level\") and every dial of the leg failed",
      "set finalmask.quicParams.keepAlivePeriod to 10 s on 2 hysteria outbound(s) (a, d) that "
      "served none: Xray sends no QUIC keep-alive by default, so every stream left open died after "
      "30 s of silence on the leg; a served value wins",
      "repaired the served QUIC parameters of 3 hysteria outbound(s) (a, c, e): Xray refuses the "
      "outbound for a keepAlivePeriod outside 2..60 s, a maxIdleTimeout outside 4..120 s, a "
      "receive "
      "window below 16384 B, maxIncomingStreams below 8 or a udpHop.interval below 5 s \u2014 "
      "local "
      "knobs: the nearest accepted value runs, a negative one is dropped, and a 0 / null spelling "
      "next to a served one is removed",
      "set finalmask.quicParams.disablePathMTUDiscovery on 1 hysteria outbound(s) (b) behind a "
      "salamander mask: the mask hides the socket from the QUIC implementation, so the "
      "don't-fragment bit is never set while path-MTU probing still grows datagrams to about 1450 "
      "B; a served value wins"};
  EXPECT_EQ(out.notes, want);
}

// The guard has to be a silent no-op for another protocol, for a finalmask that is an array, and
// for quicParams present in two spellings, where both objects are kept as served rather than
// merged or chosen between.
TEST(XrayHysteriaTest, GuardLeavesOddShapesAndNonHysteriaAlone) {
  for (
      const char* in : {
          R"({"outbounds":[{"protocol":"vless","streamSettings":{"network":"tcp"}}]})",
          R"({"outbounds":[{"protocol":"hysteria","streamSettings":{"network":"hysteria","finalmask":[1]}}]})",
          R"({"outbounds":[{"protocol":"hysteria","streamSettings":{"network":"hysteria","finalmask":{"quicParams":{"a":1},"QuicParams":{"b":2}}}}]})",
      }) {
    auto out = runStep(xrayGuardHysteria, in);
    // The input is parsed and encoded again before comparing, so key order and spacing cannot
    // cause a false mismatch.
    EXPECT_EQ(out.json, xrayJSONEncode(parseJSON(in))) << in;
    EXPECT_TRUE(out.notes.empty()) << in;
  }
}

// Repeats the timer values of outbound a above, this time through the full chain, to show that the
// guard is wired in and that no other step undoes its result. Only quicParams is compared, which
// keeps the test independent of what other steps do elsewhere in the config.
TEST(XrayHysteriaTest, EdgeCaseFromTheServedConfigThroughThePipeline) {
  auto out = normalize(R"({"outbounds":[{"protocol":"hysteria","tag":"hy","streamSettings":{
      "network":"hysteria","finalmask":{"quicParams":{"keepAlivePeriod":0,"maxIdleTimeout":500}}}}]})");
  ASSERT_EQ(out.error, "");
  Json root = parseJSON(out.json);
  EXPECT_EQ(xrayJSONEncode(root["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"]),
            R"({"keepAlivePeriod":10,"maxIdleTimeout":120})");
}

// Unlike hy, this returns a whole config with a single outbound tagged x. The same splicing rule
// holds: extra needs its trailing comma.
std::string xh(const std::string& stream, const std::string& extra = "") {
  return R"({"outbounds":[{"protocol":"vless","tag":"x",)" + extra + R"("streamSettings":)" +
         stream + "}]}";
}

// A block with no mode is handled like packet-up and gets the 65536 cap, while stream-one, and
// auto combined with reality, get none. For "0-2000000" the lower bound is first moved up to
// 2000000 and that is then capped, hence two notes. A negative value is dropped, and the
// "1000-2000" under extra then stands with no default added beside it. Unreadable text such as
// "big" is left alone.
TEST(XrayXHTTPTest, PostBytesRepairsAndDefaults) {
  struct Case {
    const char* stream;
    const char* settings;  // streamSettings afterwards
    // An empty list means the step must stay silent. That includes the reality case, where the
    // key's spelling is normalised to scMaxEachPostBytes without a note.
    std::vector<std::string> notes;
  } cases[] = {
      {R"({"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":"0-2000000"}})",
       R"({"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":65536}})",
       {"repaired scMaxEachPostBytes on 1 XHTTP settings block(s): 1 with a lower bound at or "
        "below 0 now start at their upper bound, 0 negative value(s) dropped \u2014 packet-up "
        "aborts Xray's process on the first XHTTP dial for a lower bound at or below 0",
        "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream "
        "buffers that much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)"}},
      {R"({"network":"xhttp","xhttpSettings":{"mode":"packet-up"}})",
       R"({"network":"xhttp","xhttpSettings":{"mode":"packet-up","scMaxEachPostBytes":65536}})",
       {"capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream "
        "buffers that much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)"}},
      {R"({"network":"xhttp","xhttpSettings":{"mode":"stream-one"}})",
       R"({"network":"xhttp","xhttpSettings":{"mode":"stream-one"}})",
       {}},
      {R"({"network":"xhttp","security":"reality","xhttpSettings":{"mode":"auto","SCMaxEachPostBytes":0}})",
       R"({"network":"xhttp","security":"reality","xhttpSettings":{"mode":"auto","scMaxEachPostBytes":0}})",
       {}},
      {R"({"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":-5,"extra":{"scMaxEachPostBytes":"1000-2000"}}})",
       R"({"network":"xhttp","xhttpSettings":{"extra":{"scMaxEachPostBytes":"1000-2000"}}})",
       {"repaired scMaxEachPostBytes on 1 XHTTP settings block(s): 0 with a lower bound at or "
        "below 0 now start at their upper bound, 1 negative value(s) dropped \u2014 packet-up "
        "aborts Xray's process on the first XHTTP dial for a lower bound at or below 0"}},
      {R"({"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":"big"}})",
       R"({"network":"xhttp","xhttpSettings":{"scMaxEachPostBytes":"big"}})",
       {}},
      {R"({"network":"tcp","xhttpSettings":{}})", R"({"network":"tcp","xhttpSettings":{}})", {}},
      {R"({"network":"splithttp","splithttpSettings":null})",
       R"({"network":"splithttp","splithttpSettings":null,"xhttpSettings":{"scMaxEachPostBytes":65536}})",
       {"added an empty xhttpSettings block to 1 XHTTP outbound(s) that had none: Xray builds its "
        "transport defaults (xmux maxConnections 3) only for a block that exists, without one "
        "every "
        "flow rides a single connection that is never rotated and packet-up posts 1 MB bodies",
        "capped scMaxEachPostBytes at 65536 on 1 XHTTP settings block(s): a packet-up stream "
        "buffers that much uplink (1 MB by default = 8-15 MiB of heap per uploading stream)"}},
  };
  for (const auto& c : cases) {
    auto out = runStep(xrayGuardXHTTP, xh(c.stream));
    Json root = parseJSON(out.json);
    // For the null splithttpSettings case the old key stays as null and a new xhttpSettings block
    // is added next to it, which then receives the cap like a served block.
    EXPECT_EQ(xrayJSONEncode(root["outbounds"][0]["streamSettings"]), c.settings) << c.stream;
    EXPECT_EQ(out.notes, c.notes) << c.stream;
  }
}

// Mux is narrowed, not removed: concurrency goes from 8 to -1 while enabled and xudpConcurrency 16
// survive. Hysteria outbounds differ, as their whole mux object is dropped.
TEST(XrayXHTTPTest, MuxOverXHTTPIsXUDPOnly) {
  auto out = runStep(xrayGuardXHTTP,
                     xh(R"({"network":"xhttp","xhttpSettings":{"mode":"stream-up"}})",
                        R"("mux":{"enabled":true,"concurrency":8,"xudpConcurrency":16},)"));
  Json root = parseJSON(out.json);
  EXPECT_EQ(xrayJSONEncode(root["outbounds"][0]["mux"]),
            R"({"concurrency":-1,"enabled":true,"xudpConcurrency":16})");
  // Checked fatally, because indexing an empty vector on the next line would be undefined.
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(
      out.notes[0],
      "mux on 1 XHTTP outbound(s) (x) set to concurrency -1 (XUDP-only): the Xray server "
      "allows only UDP inside Mux.Cool over XHTTP and closes the mux session on the first TCP "
      "stream; TCP rides one XHTTP stream per flow (xmux), xudpConcurrency is kept");
}

// A leg is either an outbound's own transport or the one nested in its downloadSettings, and both
// are guarded. The inputs also vary the accepted forms: alpn as a list or a plain string, security
// as "TLS", the method as "get", and xmux directly in the settings or under extra.
TEST(XrayXHTTPTest, LegGuardRepairsAndNotes) {
  auto out = runStep(xrayGuardXHTTPMore, R"({"outbounds":[
      {"tag":"h3","streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"alpn":["h3"]},
        "xhttpSettings":{"mode":"stream-one","uplinkDataPlacement":"header","UplinkHTTPMethod":"get",
          "xmux":{"hKeepAlivePeriod":-1},"downloadSettings":{"address":"d"}}}},
      {"tag":"h11","streamSettings":{"network":"splithttp","security":"TLS","tlsSettings":{"alpn":"http/1.1"},
        "splithttpSettings":{"mode":"packet-up","uplinkDataPlacement":"cookie",
          "downloadSettings":{"address":"d","network":"xhttp","security":"tls",
            "tlsSettings":{"alpn":["h3"]},"xhttpSettings":{"extra":{"xmux":{"hKeepAlivePeriod":-5}}}}}}},
      {"tag":"quiet","streamSettings":{"network":"xhttp","security":"tls",
        "tlsSettings":{"alpn":["http/1.1"],"fingerprint":"HelloGolang"},"xhttpSettings":{"mode":"bogus","uplinkHTTPMethod":"GET"}}},
      {"tag":"tcp","streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"alpn":["h3"]}}}]})");
  Json root = parseJSON(out.json);
  // In stream-one the placement, the GET method and the download leg are all removed, since that
  // mode does not permit them. Removing alpn and the negative period leaves empty tlsSettings and
  // xmux objects behind.
  EXPECT_EQ(
      xrayJSONEncode(root["outbounds"][0]["streamSettings"]),
      R"({"network":"xhttp","security":"tls","tlsSettings":{},"xhttpSettings":{"mode":"stream-one","xmux":{}}})");
  // In packet-up the cookie placement and the download leg are allowed and stay. The nested leg
  // still loses its h3 alpn and its negative keep-alive period.
  EXPECT_EQ(
      xrayJSONEncode(root["outbounds"][1]["streamSettings"]["splithttpSettings"]),
      R"({"downloadSettings":{"address":"d","network":"xhttp","security":"tls","tlsSettings":{},)"
      R"("xhttpSettings":{"extra":{"xmux":{}}}},"mode":"packet-up","uplinkDataPlacement":"cookie"})");
  // Unreadable mode: nothing is decided from it; a quiet fingerprint keeps http/1.1 silent.
  EXPECT_EQ(xrayJSONEncode(root["outbounds"][2]["streamSettings"]["xhttpSettings"]),
            R"({"mode":"bogus","uplinkHTTPMethod":"GET"})");
  // Over plain TCP the h3 alpn is not this step's concern, so it stays.
  EXPECT_EQ(xrayJSONEncode(root["outbounds"][3]["streamSettings"]["tlsSettings"]),
            R"({"alpn":["h3"]})");
  // Counts are per leg, and a nested one is labelled with its outbound's tag plus "(download
  // leg)". The last note is advice alone: h11 keeps its http/1.1 alpn. Outbound quiet appears in
  // none of the notes.
  std::vector<std::string> want{
      "dropped a negative xmux.hKeepAlivePeriod on 2 XHTTP leg(s) (h3, h11 (download leg)): it "
      "switches the HTTP/2 PING off, the only thing that finds a pooled connection that died "
      "silently (measured: no recovery in 100 s); the transport's default period applies",
      "removed alpn [\"h3\"] on 2 XHTTP leg(s) (h3, h11 (download leg)): this client does not run "
      "XHTTP over HTTP/3 (its QUIC connections are never closed and its ClientHello is not the "
      "uTLS "
      "parrot) \u2014 those legs run HTTP/2 over TCP to the same address, which an h3-only server "
      "refuses with an ordinary dial error",
      "dropped uplinkDataPlacement header / cookie on 1 XHTTP leg(s) (h3): outside packet-up Xray "
      "refuses the whole outbound for it; the uplink of stream-one / stream-up is the request body",
      "dropped uplinkHTTPMethod GET on 1 XHTTP leg(s) (h3): outside packet-up Xray refuses the "
      "whole outbound for it; the stream uplink is POSTed, Xray's default",
      "dropped downloadSettings on 1 XHTTP leg(s) (h3) in mode stream-one: Xray refuses the whole "
      "outbound for it; stream-one carries both directions in one request to the leg's own address",
      "1 XHTTP leg(s) (h11) ask for HTTP/1.1 with alpn [\"http/1.1\"]: the leg is left as served, "
      "but the uTLS ClientHello still offers h2, so a server that speaks HTTP/2 selects it and "
      "every flow of the leg hangs \u2014 serve no alpn, or only h2"};
  EXPECT_EQ(out.notes, want);
}

// Random and randomized are matched in any letter case but quoted as served, and an outbound
// without a tag is shown as "(default)". A concrete name such as chrome stays silent, and so does
// the reality outbound, because its tlsSettings are not considered there.
TEST(XrayXHTTPTest, FingerprintNotes) {
  auto out = runStep(xrayFingerprintNotes, R"({"outbounds":[
      {"tag":"r","streamSettings":{"security":"tls","tlsSettings":{"fingerprint":"Random"}}},
      {"streamSettings":{"security":"TLS","tlsSettings":{"fingerprint":"randomized"}}},
      {"tag":"c","streamSettings":{"security":"tls","tlsSettings":{"fingerprint":"chrome"}}},
      {"tag":"q","streamSettings":{"security":"reality","tlsSettings":{"fingerprint":"random"}}}]})");
  std::vector<std::string> want{
      "outbound \"r\" uses fingerprint:\"Random\" \u2014 Xray's `random` picks a 2021-2023 parrot "
      "(zero-population JA4); name a concrete modern one (firefox/safari/chrome)",
      "outbound \"(default)\" uses fingerprint:\"randomized\" \u2014 Xray's `random` picks a "
      "2021-2023 parrot (zero-population JA4); name a concrete modern one (firefox/safari/chrome)"};
  EXPECT_EQ(out.notes, want);
}

// Up to six labels are shown, followed by an ellipsis and the total. That number counts the whole
// list and not the hidden rest: eight labels give "(8 in all)", not 2.
TEST(XrayGuardLabelTest, ListsShowSixLabelsThenTheCount) {
  EXPECT_EQ(labelList({"a", "b"}), "a, b");
  EXPECT_EQ(labelList({"1", "2", "3", "4", "5", "6", "7", "8"}),
            "1, 2, 3, 4, 5, 6, \u2026 (8 in all)");
}

}  // namespace
}  // namespace config::xray
