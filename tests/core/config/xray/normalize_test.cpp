/*
 * Pins down how a served xray configuration becomes one canonical JSON text plus a list of notes
 * for the user. xrayConfigToJSON first turns a transport map into JSON text, from commented JSON,
 * YAML or the map's own blocks; normalize then works on such text, and xrayPipelineJSON is checked
 * from the map to the final result. Many expectations compare whole strings, so key order, number
 * format and the added log and policy blocks are all part of the contract. A failure shows as an
 * error with an empty json, and notes are compared by position because their order is fixed too.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config/xray/probe_url.h"
#include "core/configyaml/config_node.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// The caller's extra text must bring its own trailing comma, and it lands before the log block, so
// it suits only keys that sort ahead of "log".
std::string withDefaults(const std::string& outbounds, const std::string& extra = "") {
  // Byte order of the top-level keys: log, outbounds, policy; `extra` goes where it sorts.
  return "{" + extra + std::string(kLogBlock) + ",\"outbounds\":" + outbounds +
         ",\"policy\":{\"levels\":{\"0\":" + kLevel0 + "}}}";
}

TEST(XrayNormalizeTest, MinimalConfigGetsLogAndPolicyBlocksOnly) {
  auto out = normalize(R"({"outbounds":[{"protocol":"vless","tag":"a"}]})");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.json, withDefaults(R"([{"protocol":"vless","tag":"a"}])"));
  // Adding the default blocks is routine and must not produce a note.
  EXPECT_TRUE(out.notes.empty());
}

// The two texts differ in key order at several levels and in number spelling: 3.0 against 3, and 1
// against 1.0. Equal output means that keys are sorted and whole numbers lose their fraction part.
TEST(XrayNormalizeTest, SameInputSameBytesWhateverTheServedKeyOrder) {
  const char* a = R"({"outbounds":[{"tag":"a","protocol":"vless","settings":{"z":1,"y":[2,3.0]}}],
                      "routing":{"rules":[{"network":"tcp","outboundTag":"a"}]}})";
  const char* b = R"({"routing":{"rules":[{"outboundTag":"a","network":"tcp"}]},
                      "outbounds":[{"settings":{"y":[2,3],"z":1.0},"protocol":"vless","tag":"a"}]})";
  // The first text is normalised again after the second, so state left over from an earlier call
  // would show up as a difference between x and z.
  auto x = normalize(a), y = normalize(b), z = normalize(a);
  EXPECT_EQ(x.json, y.json);
  EXPECT_EQ(x.json, z.json);
  EXPECT_EQ(x.notes, y.notes);
}

// An outbounds value of the wrong type, an empty list and an absent key all give the same error,
// whereas text that is not an object fails earlier with the reader's reason appended.
TEST(XrayNormalizeTest, Failures) {
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "xray config is not a JSON object: unexpected end of JSON input"},
      {"[1]", "xray config is not a JSON object: cannot read a JSON array as an object"},
      {"{\"outbounds\":[]}", "xray config has no outbounds"},
      {"{\"outbounds\":{}}", "xray config has no outbounds"},
      {"{\"log\":{}}", "xray config has no outbounds"},
  };
  for (const auto& c : cases) {
    auto out = normalize(c.in);
    EXPECT_EQ(out.error, c.error) << c.in;
    EXPECT_EQ(out.json, "");
  }
}

TEST(XrayNormalizeTest, TrailingBytesAreIgnoredWithANoteShowingAtMost16) {
  // Blanks around the tail are not counted: of the seven bytes after the object, only the four of
  // "junk" are reported.
  auto shortTail = normalize("{\"outbounds\":[{\"protocol\":\"vless\"}]}  junk\n");
  ASSERT_EQ(shortTail.error, "");
  ASSERT_EQ(shortTail.notes.size(), 1u);
  EXPECT_EQ(shortTail.notes[0],
            "ignored 4 trailing byte(s) after the JSON object (\"junk\") \u2014 Xray's own loader "
            "ignores them too");
  // The tail is 16 + 4 = 20 bytes. The count covers all of them, but the excerpt stops after 16
  // and ends in an ellipsis.
  auto longTail = normalize("{\"outbounds\":[{\"protocol\":\"vless\"}]}0123456789abcdef\"xyz");
  ASSERT_EQ(longTail.notes.size(), 1u);
  EXPECT_EQ(longTail.notes[0],
            "ignored 20 trailing byte(s) after the JSON object (\"0123456789abcdef\u2026\") \u2014 "
            "Xray's own loader ignores them too");
  // Control bytes and quotes must appear escaped in the note, so that a served tail cannot put raw
  // control characters into it.
  auto controlTail = normalize("{\"outbounds\":[{\"protocol\":\"vless\"}]}\x01\n\"");
  ASSERT_EQ(controlTail.notes.size(), 1u);
  EXPECT_NE(controlTail.notes[0].find(R"(("\x01\n\""))"), std::string::npos);
}

TEST(XrayNormalizeTest, RemovesListenersAndEngineServicesUnderAnySpelling) {
  auto out = normalize(R"({"INBOUNDS":[{"port":1080}],"Api":{},"metrics":{},"stats":{},
      "reverse":{},"FakeDNS":[],"transport":{},"services":{},"Inbound":1,
      "outbounds":[{"protocol":"vless"}]})");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.json, withDefaults(R"([{"protocol":"vless"}])", "\"Inbound\":1,"));
  EXPECT_TRUE(out.notes.empty());
}

TEST(XrayNormalizeTest, FoldsKeySpellingsButKeepsAWGSettingsAsServed) {
  // "Port" would fold onto Xray's "port"; inside AWG settings it stays as served.
  const std::string awgSettings =
      R"({"Port":7,"address":["10.8.0.2/32"],"peers":[{"endpoint":"e.example:1","publicKey":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="}],)"
      R"("privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
  // The padded, upper-case " AWG " must still be recognised as that protocol, although its value
  // is written back unchanged. The keys in awgSettings are already in byte order, so the same
  // string can serve as input and as expected output.
  auto out = normalize(R"({"OutBounds":[
      {"Protocol":"vless","TAG":"v","STREAMSETTINGS":{"Network":"ws",
        "wsSettings":{"headers":{"Host":"h.example"}}}},
      {"protocol":" AWG ","tag":"w","Settings":)" +
                       awgSettings + "}]}");
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(
      out.json,
      withDefaults(
          R"([{"protocol":"vless","streamSettings":{"network":"ws","wsSettings":{"headers":{"Host":"h.example"}}},"tag":"v"},)"
          R"({"protocol":" AWG ","settings":)" +
          awgSettings + R"(,"tag":"w"}])"));
  ASSERT_EQ(out.notes.size(), 2u);
  // The five keys are listed from the outer level inwards, and in byte order within the outbound.
  // The AWG outbound's "Settings" also comes out in lower case but is not part of this count.
  EXPECT_EQ(out.notes[0],
            "folded 5 key(s) onto Xray's documented spelling (OutBounds->outbounds, "
            "Protocol->protocol, STREAMSETTINGS->streamSettings, TAG->tag, Network->network): Xray "
            "reads them case-insensitively, the client's normalisers by exact name");
  // The kept "Port" is not silently accepted: a second note warns that it does not reach the
  // device. Only the start of the note is compared.
  EXPECT_EQ(
      out.notes[1].rfind("awg leg w: unrecognised key(s) Port are NOT reaching the device", 0), 0u);
}

TEST(XrayNormalizeTest, RoutingNoteWhenRulesOrBalancersExist) {
  auto out = normalize(R"({"outbounds":[{"protocol":"vless","tag":"a"}],
      "routing":{"rules":[{"network":"tcp","outboundTag":"a"}]}})");
  ASSERT_EQ(out.error, "");
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0],
            "routing has 1 rule(s) and 0 balancer(s): firstHop and the route line describe "
            "outbounds[0] (Xray's default route), which may not be the outbound a rule/balancer "
            "picks");
}

// A level is matched without regard to case or surrounding blanks, yet kept exactly as served, so
// " Error " stays padded. "debug" and the number 5 fall back to "warning". The served access path
// and dnsLog are overwritten whatever the level is.
TEST(XrayNormalizeTest, LogBlockKeepsQuietServedLevelsOnly) {
  struct Case {
    const char* level;
    const char* want;
  } cases[] = {{"\" Error \"", "\" Error \""},
               {"\"none\"", "\"none\""},
               {"\"warning\"", "\"warning\""},
               {"\"debug\"", "\"warning\""},
               {"5", "\"warning\""}};
  for (const auto& c : cases) {
    auto out =
        normalize(std::string(R"({"log":{"loglevel":)") + c.level +
                  R"(,"access":"/tmp/a.log","dnsLog":true},"outbounds":[{"protocol":"vless"}]})");
    ASSERT_EQ(out.error, "");
    EXPECT_NE(
        out.json.find(
            std::string(R"("log":{"access":"none","dnsLog":false,"error":"none","loglevel":)") +
            c.want + "}"),
        std::string::npos)
        << out.json;
  }
}

// The configuration text of a transport map.
configyaml::ConfigNode transportWith(const std::string& config) {
  // The configuration goes in as a plain text node, so xrayConfigToJSON has to work out for itself
  // whether it holds commented JSON or YAML.
  configyaml::ConfigNode::Map m;
  m.emplace_back("$type", configyaml::ConfigNode::text("xray"));
  m.emplace_back("config", configyaml::ConfigNode::text(config));
  return configyaml::ConfigNode::map(std::move(m));
}

TEST(XrayConfigToJSONTest, CommentedJSONYAMLAndTheMapItself) {
  struct Case {
    std::string config;
    std::string want;
  };
  // JSON with comments: the filtered bytes themselves.
  Case commented[] = {
      {"# a comment\n{\"outbounds\": [] // trailing\n}", "\n{\"outbounds\": [] \n}"},
      {"// lead\n/* block */ {\"a\": \"not // a # comment\", \"b\": \"q\\\"/*\"}",
       "\n {\"a\": \"not // a # comment\", \"b\": \"q\\\"/*\"}"},
      {"  {\"x\": 1 /* multi\nline */}  ", "{\"x\": 1 }"},
  };
  // Blanks next to a removed comment stay, and comment marks inside strings are left alone, even
  // after an escaped quote. Blanks at the edges of the served text are dropped, but the line break
  // after a removed leading comment remains.
  for (const auto& c : commented) {
    auto json = xrayConfigToJSON(transportWith(c.config));
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, c.want) << c.config;
  }
  // Anything else is YAML, re-encoded as JSON.
  Case yaml[] = {
      {"outbounds:\n  - protocol: vless\n    port: 443\n",
       R"({"outbounds":[{"port":443,"protocol":"vless"}]})"},
      {"# yaml with a comment\nlog: {loglevel: none}\n", R"({"log":{"loglevel":"none"}})"},
  };
  // A leading # comment occurs among both the JSON and the YAML cases, so the choice between them
  // must look past it.
  for (const auto& c : yaml) {
    auto json = xrayConfigToJSON(transportWith(c.config));
    ASSERT_TRUE(json) << json.error().text();
    // Parsing and encoding again puts the keys in byte order, so the comparison does not depend on
    // the order in which the YAML conversion wrote them.
    EXPECT_EQ(xrayJSONEncode(parseJSON(*json)), c.want) << c.config;
  }
  auto bad = xrayConfigToJSON(transportWith("key: [unclosed"));
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; the rest is the YAML parser's own wording.
  EXPECT_EQ(bad.error().text().rfind("parse xray YAML string: ", 0), 0u) << bad.error().text();

  // Without a "config" text, only the xray blocks of the map are taken.
  auto map = configyaml::ParseConfigYAML(
      "$type: xray\nconfig: ''\noutbounds: [{protocol: vless}]\nlegSelect: glue\ninbounds: []\n"
      "burstObservatory: {}\n");
  ASSERT_TRUE(map);
  auto own = xrayConfigToJSON(*map);
  ASSERT_TRUE(own);
  // The leg option, the listener list and the type marker are left out. The keys are not sorted at
  // this stage: "burstObservatory" would otherwise come first.
  EXPECT_EQ(*own, R"({"outbounds":[{"protocol":"vless"}],"burstObservatory":{}})");
}

TEST(XrayConfigToJSONTest, CommentFilterReadsInChunksAndStopsWithoutProgress) {
  // A block comment and a string that straddle the 4096-byte chunk boundary.
  std::string text =
      "{\"a\":\"" + std::string(4090, 'x') + "/*\",/*" + std::string(10, '*') + "*/\"b\":1}";
  auto out = xrayStripJSONComments(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\"a\":\"" + std::string(4090, 'x') + "/*\",\"b\":1}");

  int calls = 0;
  // The reader delivers one byte, then keeps returning zero without setting eof. A filter that
  // waited for eof alone would loop forever, so it must give up with an error.
  auto stuck = xrayStripJSONComments([&](char* buf, std::size_t, bool& eof) -> std::size_t {
    eof = false;
    if (calls++ == 0) {
      buf[0] = '{';
      return 1;
    }
    return 0;
  });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().text(), "comment filter made no progress");
}

TEST(XrayConfigToJSONTest, OversizedConfigTextIsRefused) {
  // The two braces around kMaxConfigBytes blanks put the text two bytes over the limit.
  auto json = xrayConfigToJSON(transportWith("{" + std::string(kMaxConfigBytes, ' ') + "}"));
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().text().find("exceeds the limit"), std::string::npos);
  auto result = xrayPipelineJSON(transportWith("{" + std::string(kMaxConfigBytes, ' ') + "}"));
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.json, "");
}

// Option names match in any case; the textual values are trimmed and lower-cased, and numbers
// become text. A list entry is itself split at commas, so 'b, c' yields two legs and the number 5
// becomes "5".
TEST(XrayLegSiblingsTest, ReadsLegOptionsUnderAnySpelling) {
  auto map = configyaml::ParseConfigYAML(
      "$type: xray\nLegSelect: ' GLUE '\nlegprobe: Lazy\nLEGUDP: 7\nlegTolerance: ' 150 '\n"
      "requiredLegs: [a, 'b, c', 5]\n");
  ASSERT_TRUE(map);
  auto o = xrayLegSiblingsFrom(*map);
  EXPECT_EQ(o.legSelect, "glue");
  EXPECT_EQ(o.legProbe, "lazy");
  EXPECT_EQ(o.legUdp, "7");
  EXPECT_EQ(o.legTolerance, "150");
  EXPECT_EQ(o.requiredLegs, (std::vector<std::string>{"a", "b", "c", "5"}));

  auto other = configyaml::ParseConfigYAML("legTolerance: 2.5\nrequiredLegs: 'x,,y'\n");
  ASSERT_TRUE(other);
  auto p = xrayLegSiblingsFrom(*other);
  EXPECT_EQ(p.legTolerance, "2.5");
  // A single string works in place of a list, and the empty piece between the two commas is
  // skipped.
  EXPECT_EQ(p.requiredLegs, (std::vector<std::string>{"x", "y"}));
  auto flag = configyaml::ParseConfigYAML("legTolerance: true\n");
  EXPECT_EQ(xrayLegSiblingsFrom(*flag).legTolerance, "true");
}

TEST(XrayPipelineTest, RunsATransportMapEndToEnd) {
  auto map = configyaml::ParseConfigYAML(
      "$type: xray\nconfig: |\n  # served\n  {\"outbounds\": [{\"protocol\": \"vless\"}]}\n");
  ASSERT_TRUE(map);
  auto r = xrayPipelineJSON(*map);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.json, withDefaults(R"([{"protocol":"vless"}])"));

  // The text begins like JSON, so the failure must come from the JSON reader and not be retried as
  // YAML.
  auto broken = xrayPipelineJSON(transportWith("{\"outbounds\": [}"));
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->text().rfind("xray config is not a JSON object: ", 0), 0u);
}

}  // namespace
}  // namespace config::xray

namespace config::xray {
namespace {

using namespace config::xray::testing;

// Every step that notes something, in one configuration: the notes come in pipeline order.
TEST(XrayNormalizeTest, NotesArriveInPipelineOrder) {
  // Later notes depend on earlier steps. The only dns server selects by geosite, so dropping it
  // empties the dns block, which is then removed with a note of its own. Of three served rules the
  // host-based one goes, which is why the last note counts two. The direct rule has no port
  // condition and so would match port 53, which brings in the DNS guard.
  auto out = normalize(R"({"OUTBOUNDS":[
      {"tag":"hy","protocol":"hysteria","mux":{"enabled":true},"streamSettings":{"network":"hysteria",
        "sockopt":{"mark":1},"hysteriaSettings":{"up":"10 mbps"},
        "finalmask":{"quicParams":{"debug":true,"keepAlivePeriod":30,"maxIdleTimeout":1}}}},
      {"tag":"xh","protocol":"vless","settings":{"reverse":{}},"streamSettings":{"network":"xhttp",
        "security":"tls","tlsSettings":{"fingerprint":"random","masterKeyLog":"k","alpn":["h3"]},
        "xhttpSettings":{"downloadSettings":{"address":""}}}},
      {"tag":"direct","protocol":"freedom"}],
    "dns":{"servers":[{"address":"1.1.1.1","domains":["geosite:x"]}]},
    "routing":{"balancers":[{"tag":"b","selector":["xh"]}],"rules":[{"outboundTag":"direct"},
      {"domain":["a.example"],"outboundTag":"xh"},{"network":"tcp","balancerTag":"b","webhook":{}}]},
    "policy":{}} x)");
  ASSERT_EQ(out.error, "");
  std::vector<std::string> starts{
      "ignored 1 trailing byte(s)",
      "folded 1 key(s)",
      "dropped 1 dns server(s)",
      "removed the now-empty dns block",
      "dropped 1 routing rule(s) that select by host",
      "removed 1 sockopt.mark",
      "DNS guard: dropped 0 and narrowed 1",
      "removed 1 routing-rule webhook(s)",
      "removed VLESS settings.reverse from 1 outbound(s) (\"xh\")",
      "outbound \"hy\": moved legacy hysteriaSettings key(s) into finalmask.quicParams "
      "(up->brutalUp)",
      "removed 1 finalmask.quicParams.debug flag(s)",
      "dropped mux on 1 hysteria outbound(s) (hy)",
      "repaired the served QUIC parameters of 1 hysteria outbound(s) (hy)",
      "removed 1 masterKeyLog entr(ies)",
      "dropped an addressless downloadSettings",
      "capped scMaxEachPostBytes at 65536 on 1",
      "removed alpn [\"h3\"] on 1 XHTTP leg(s) (xh)",
      "outbound \"xh\" uses fingerprint:\"random\"",
      "added the observatory the 1 balancer(s) require (subjects [xh],",
      "routing has 2 rule(s) and 1 balancer(s)",
  };
  // Stops here on a count mismatch, since the loop below indexes the notes by the position of the
  // expected prefix.
  ASSERT_EQ(out.notes.size(), starts.size()) << ::testing::PrintToString(out.notes);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    EXPECT_EQ(out.notes[i].rfind(starts[i], 0), 0u) << i << ": " << out.notes[i];
  }
}

}  // namespace
}  // namespace config::xray
