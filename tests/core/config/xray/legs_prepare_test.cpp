// The leg step of normalization: leg options, outbound marks, AWG outbounds that cannot work, and
// the required-leg mandate.
#include <gtest/gtest.h>

#include <string>

#include "core/config/xray/legs.h"
#include "core/config/xray/legs_parse.h"
#include "core/config/xray/legs_prepare.h"
#include "core/configyaml/config_node.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// The extra text lands between address and peers, so it must be empty or end with its own comma,
// as "jc":777777, does; without that comma the settings do not parse.
std::string awgSettings(const std::string& extra = "") {
  return std::string(R"({"privateKey":")") + kPriv + R"(","address":["10.8.0.2/32"],)" + extra +
         R"("peers":[{"publicKey":")" + kPub + R"(","endpoint":"198.51.100.7:51820"}]})";
}

// Runs the step on a parsed tree that it changes in place, then encodes that tree, so the expected
// strings list object keys in sorted order. The check on notes is non-fatal because this helper
// returns a value; on failure the notes come back empty, so a caller that indexes them should
// assert the size first.
StepOut prepare(std::string_view in, const XrayLegOptions& options = {}) {
  Json root = parseJSON(in);
  auto notes = xrayLegsPrepare(root, options);
  EXPECT_TRUE(notes);
  return {xrayJSONEncode(root), notes ? *notes : std::vector<std::string>{}};
}

// Matches a whole note exactly, at any position, for tests that do not pin the full list of notes.
bool hasNote(const std::vector<std::string>& notes, const std::string& text) {
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

TEST(XrayLegsPrepareTest, OptionsOverrideTheMetadataAndBadOnesAreNoted) {
  // A usable option replaces the metadata value: XRAY is folded to lower case and beats glue. An
  // unusable one leaves the metadata as it was, so probe stays lazy, tolerance stays 10 and no udp
  // key appears.
  XrayLegOptions o;
  o.legSelect = "XRAY";
  // Longer than a note will quote: 300 characters come back as the first 200 and an ellipsis.
  o.legProbe = std::string(300, 'p');
  // The line break must show up as a visible backslash and n, which keeps the note on one line.
  o.legUdp = "sideways\n";
  // Above the upper bound of 5000, so it is refused, not clamped.
  o.legTolerance = "6000";
  auto out = prepare(R"({"qvLegs":{"select":"glue","probe":"lazy","tolerance":10},
                         "outbounds":[{"tag":"a","protocol":"vless"}]})",
                     o);
  EXPECT_EQ(
      out.json,
      R"({"outbounds":[{"protocol":"vless","tag":"a"}],"qvLegs":{"probe":"lazy","select":"xray","tolerance":10}})");
  ASSERT_EQ(out.notes.size(), 3u);
  EXPECT_EQ(out.notes[0], "legProbe \"" + std::string(200, 'p') +
                              "\u2026\" is neither rank nor lazy \u2014 ignored");
  EXPECT_EQ(out.notes[1], "legUdp \"sideways\\n\" is neither search nor follow \u2014 ignored");
  EXPECT_EQ(out.notes[2],
            "legTolerance \"6000\" is not an integer in 0..5000 ms (or -1) \u2014 the default 200 "
            "ms is used");

  // Nothing to say: no metadata is written.
  EXPECT_EQ(prepare(R"({"outbounds":[{"tag":"a","protocol":"vless"}]})").json,
            R"({"outbounds":[{"protocol":"vless","tag":"a"}]})");
}

TEST(XrayLegsPrepareTest, OutboundMarksBecomeMetadata) {
  // The marks leave the outbounds and land in qvLegs.costs under the tag. The key matches in any
  // case and "2.5" is read as a number. For c the mark 1 beats the metadata's 4, and a cost of 1
  // is not stored, so c vanishes; gone vanishes too because no outbound has that tag. required 0
  // counts as false, so no mandate starts.
  auto out = prepare(R"({"qvLegs":{"costs":{"c":4,"gone":2}},"outbounds":[
      {"tag":"a","protocol":"vless","Cost":"2.5"},
      {"protocol":"vmess","cost":3},
      {"tag":"b","protocol":"vless","cost":"true"},
      {"tag":"c","protocol":"vless","cost":1,"required":0}]})");
  EXPECT_EQ(
      out.json,
      R"({"outbounds":[{"protocol":"vless","tag":"a"},{"protocol":"vmess"},{"protocol":"vless","tag":"b"},{"protocol":"vless","tag":"c"}],"qvLegs":{"costs":{"a":2.5}}})");
  // The number in #1 counts from zero: the untagged vmess outbound is the second in the list.
  EXPECT_EQ(out.notes,
            (std::vector<std::string>{"cost of outbound #1 ignored: the outbound has no tag",
                                      "cost of outbound b is not a number >= 1 \u2014 ignored"}));

  // The required mark is trimmed and read in any case, so " Yes " counts. A mandate refers to legs
  // by tag, so the untagged trojan is given one before the others are removed; a is not required
  // and goes.
  auto named = prepare(R"({"outbounds":[{"tag":"a","protocol":"vless"},
                                         {"protocol":"trojan","REQUIRED":" Yes "}]})");
  EXPECT_EQ(
      named.json,
      R"({"outbounds":[{"protocol":"trojan","tag":"qv-required-1"},{"protocol":"blackhole","tag":"qv-hole"}],"qvLegs":{"required":["qv-required-1"]}})");
  EXPECT_EQ(named.notes[0], "outbound #1 is marked required and has no tag: named qv-required-1");
  EXPECT_EQ(named.notes[1],
            "REQUIRED leg(s) [qv-required-1]: 1 other outbound(s) removed; every other route goes "
            "to the blackhole qv-hole; bittorrentDirect off");
}

TEST(XrayLegsPrepareTest, MandateKeepsRequiredLegsTheirHopsAndTheBlackhole) {
  // Only a2 of the present legs will be required. hop has to survive with it, since a2 dials
  // through it, while a, b and direct have to go.
  const char* in = R"({"outbounds":[
      {"tag":"a","protocol":"vless"},
      {"tag":"a2","protocol":"vless","proxySettings":{"tag":"hop"}},
      {"tag":"b","protocol":"trojan"},
      {"tag":"hop","protocol":"shadowsocks"},
      {"tag":"direct","protocol":"freedom"}],
    "routing":{"balancers":[{"tag":"p","selector":["a","b"],"strategy":{"type":"leastPing"}},
                            {"tag":"q","selector":["b"]}],
               "rules":[{"domain":["x"],"outboundTag":"direct","balancerTag":"p"},
                        {"network":"udp","balancerTag":"q"},
                        {"network":"tcp","balancerTag":"p"}]},
    "observatory":{"subjectSelector":["a","b"]}})";
  XrayLegOptions o;
  // Given out of order on purpose: the stored list is sorted to a2, gone. The tag gone has no
  // outbound, so a blackhole takes that name and the reason is kept in dropped.
  o.requiredLegs = {"gone", "a2"};
  auto out = prepare(in, o);
  // The selector a reached a2 by prefix, so balancer p is narrowed to the exact tag a2, which also
  // becomes its fallback. Balancer q had only b and is removed, its rule now pointing at qv-hole.
  // The first rule names both an outbound and a balancer; it follows the outbound direct, now
  // gone, and so is blocked too. The closing tcp,udp rule catches traffic that no earlier rule
  // matches.
  EXPECT_EQ(
      out.json,
      R"({"observatory":{"subjectSelector":["a2"]},"outbounds":[{"protocol":"vless","proxySettings":{"tag":"hop"},"tag":"a2"},{"protocol":"blackhole","tag":"gone"},{"protocol":"shadowsocks","tag":"hop"},{"protocol":"blackhole","tag":"qv-hole"}],"qvLegs":{"dropped":[{"tag":"gone","why":"required leg missing from the config"}],"required":["a2","gone"]},"routing":{"balancers":[{"fallbackTag":"a2","selector":["a2"],"strategy":{"type":"leastPing"},"tag":"p"}],"rules":[{"domain":["x"],"outboundTag":"qv-hole"},{"network":"udp","outboundTag":"qv-hole"},{"balancerTag":"p","network":"tcp"},{"network":"tcp,udp","outboundTag":"qv-hole","type":"field"}]}})");
  EXPECT_EQ(out.notes,
            (std::vector<std::string>{
                "requiredLegs: gone is not in the config",
                "REQUIRED leg(s) [a2 gone]: 3 other outbound(s) and direct removed; every "
                "other route goes to the blackhole qv-hole; bittorrentDirect off",
                "balancer \"q\" has no required member: removed, its traffic is blocked",
            }));

  // Running it again changes nothing: one catch-all, no second summary.
  auto again = prepare(out.json);
  // This second run gets no options, so the mandate must come from the qvLegs.required that the
  // first run wrote.
  EXPECT_EQ(again.json, out.json);
  // The streamed text is evaluated only when the check fails, so an empty list is never indexed.
  EXPECT_TRUE(again.notes.empty()) << again.notes[0];
}

TEST(XrayLegsPrepareTest, RequiredTagOnANonProxyOutboundBlocks) {
  XrayLegOptions o;
  // A freedom outbound sends traffic out directly, so honouring this tag as it stands would defeat
  // the mandate. The outbound keeps the tag d and turns into a blackhole.
  o.requiredLegs = {"d"};
  auto out =
      prepare(R"({"outbounds":[{"tag":"d","protocol":"freedom"},{"tag":"x","protocol":"vless"}],
                         "routing":{"balancers":[{"tag":"p","selector":["x"]}],"rules":[{"balancerTag":"p"}]}})",
              o);
  EXPECT_EQ(
      out.json,
      R"({"outbounds":[{"protocol":"blackhole","tag":"d"},{"protocol":"blackhole","tag":"qv-hole"}],"qvLegs":{"dropped":[{"tag":"d","why":"the required tag names a freedom outbound, not a proxy leg"}],"required":["d"]},"routing":{"rules":[{"outboundTag":"qv-hole"}]}})");
  // Removing x empties balancer p, which explains the third note. The fourth is a separate check:
  // d is in no balancer that a rule uses.
  EXPECT_EQ(out.notes, (std::vector<std::string>{
                           "required: d is a freedom outbound, not a leg \u2014 the tunnel blocks",
                           "REQUIRED leg(s) [d]: 1 other outbound(s) removed; every other route "
                           "goes to the blackhole qv-hole; bittorrentDirect off",
                           "balancer \"p\" has no required member: removed, its traffic is blocked",
                           "required leg(s) [d] are in no balancer the routing rules use: the "
                           "connections those rules match are blocked",
                       }));
}

TEST(XrayLegsPrepareTest, AWGOutboundsThatCannotWorkBecomeBlackholesInPlace) {
  // Four AWG cases: w1 has a jc value that is refused, the second has valid settings but no tag
  // and an upper-case protocol, w3 has no settings, and w4 can work but carries an unknown key and
  // a chain of its own.
  const std::string in = R"({"outbounds":[
      {"tag":"w1","protocol":"awg","settings":)" +
                         awgSettings(R"("jc":777777,)") + R"(},
      {"protocol":"AWG","settings":)" +
                         awgSettings() + R"(},
      {"tag":"w3","protocol":"awg"},
      {"tag":"w4","protocol":"awg","settings":)" +
                         awgSettings(R"("listenPort":5,)") + R"(,
       "proxySettings":{"tag":"x"}},
      {"tag":"x","protocol":"vless"}],
    "routing":{"rules":[{"outboundTag":"w1"}]}})";
  auto out = prepare(in);
  // The refused value must not reach the output; the reason shows it masked as jc=***.
  EXPECT_EQ(out.json.find("777777"), std::string::npos);
  Json root = parseJSON(out.json);
  // Compared by index because a replacement keeps its position, and the first outbound is the one
  // Xray uses by default.
  EXPECT_EQ(root["outbounds"][0], parseJSON(R"({"protocol":"blackhole","tag":"w1"})"));
  EXPECT_EQ(root["outbounds"][1], parseJSON(R"({"protocol":"blackhole"})"));
  EXPECT_EQ(root["outbounds"][2], parseJSON(R"({"protocol":"blackhole","tag":"w3"})"));
  // w4 stays an AWG leg; it loses just the chain, so the outbound is not listed in dropped.
  EXPECT_FALSE(root["outbounds"][3].contains("proxySettings"));
  EXPECT_EQ(root["routing"]["rules"][0]["outboundTag"], "w1");  // still routable, now refused
  auto dropped = qvLegsRead(root["qvLegs"]).dropped;
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[0].tag, "w1");
  EXPECT_EQ(dropped[0].kind, "awg");
  EXPECT_NE(dropped[0].why.find("jc=***"), std::string::npos) << dropped[0].why;
  // With no tag to record, the entry uses the zero-based position, #1. The fields are tag, reason
  // and kind.
  EXPECT_EQ(dropped[1], (XrayDroppedLeg{"#1", "the awg outbound has no tag", "awg"}));
  EXPECT_EQ(dropped[2], (XrayDroppedLeg{"w3", "the awg outbound has no settings", "awg"}));
  // The same value must stay out of the notes as well as out of the JSON.
  for (const auto& n : out.notes) EXPECT_EQ(n.find("777777"), std::string::npos) << n;
  EXPECT_TRUE(hasNote(out.notes, "awg leg w3 dropped: the awg outbound has no settings"));
  EXPECT_TRUE(hasNote(out.notes,
                      "awg leg w4: unrecognised key(s) listenPort are NOT reaching the device "
                      "\u2014 if one is an obfuscation parameter the leg will fail silently"));
  EXPECT_TRUE(hasNote(out.notes,
                      "awg leg w4: its own chain (proxySettings / sockopt.dialerProxy \u2192 x) "
                      "dropped \u2014 an AWG leg dials only through its own device"));
}

TEST(XrayLegsPrepareTest, PrefixOverlapsAndTheInjectedObservatory) {
  auto out =
      prepare(R"({"outbounds":[{"tag":"eu","protocol":"vless"},{"tag":"eu2","protocol":"vless"},
      {"tag":"eu-hy","protocol":"hysteria"}],
    "routing":{"balancers":[{"tag":"p","selector":["eu","e"]}]}})");
  // eu is a full tag that is also a prefix of eu2 and eu-hy, so it draws one note for each. The
  // entry e matches more outbounds, but it is no outbound's own tag and draws none.
  EXPECT_EQ(out.notes, (std::vector<std::string>{"selector entry \"eu\" also selects \"eu2\"",
                                                 "selector entry \"eu\" also selects \"eu-hy\""}));

  Json root =
      parseJSON(R"({"outbounds":[{"tag":"eu","protocol":"vless"},{"tag":"w","protocol":"awg"},
      {"tag":"eu-hy","protocol":"hysteria"}],"observatory":{"subjectSelector":["eu","w","x"]}})");
  // Edits the tree in place. eu goes although it also covers a vless leg, because its prefix
  // reaches the hysteria outbound eu-hy; w names an AWG outbound; x matches neither sort and
  // stays.
  auto notes = xrayLegsNarrowInjectedObservatory(root);
  EXPECT_EQ(xrayJSONEncode(root["observatory"]), R"({"subjectSelector":["x"]})");
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "observatory: subject \"eu\" would also select the hysteria outbound "
                       "\"eu-hy\" (Xray selects by prefix) \u2014 left out of the observatory the "
                       "client adds",
                       "observatory: subject \"w\" would also select the awg outbound \"w\" (Xray "
                       "selects by prefix) \u2014 left out of the observatory the client adds"}));
}

TEST(XrayLegsPrepareTest, RequiredLegsBeforeAnyInstanceExists) {
  // Falls back to an empty node when the YAML does not parse, so a bad literal fails the check
  // without reading a missing value.
  auto node = [](const std::string& yaml) {
    auto n = configyaml::ParseConfigYAML(yaml);
    EXPECT_TRUE(n);
    return n ? *n : configyaml::ConfigNode();
  };
  // Three sources are merged: the requiredLegs option, where the blank entry is skipped, the
  // metadata inside the config text, and the marks on outbounds. JSON keys match in any case. The
  // tag a comes from two sources and is listed once, and the untagged trojan gets the name that
  // the prepare step gives it.
  auto r = XrayRequiredForParse(
      node("$type: xray\nrequiredLegs: 'b, ,a'\nconfig: '{\"QVLEGS\":{\"required\":\"c\"},"
           "\"Outbounds\":[{\"tag\":\"a\",\"protocol\":\"vless\",\"Required\":true},"
           "{\"protocol\":\"trojan\",\"required\":\"yes\"},{\"tag\":\"n\",\"required\":0}]}'\n"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->isXray);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "b", "c", "qv-required-1"}));

  // For another type the option is not collected, even though it is set.
  auto other = XrayRequiredForParse(node("$type: awg\nrequiredLegs: a\n"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->isXray);
  EXPECT_TRUE(other->tags.empty());

  // A form that cannot keep the mandate must fail, not connect without it.
  auto refused = legRefuseRequired(node("$type: awg\nrequiredLegs: [a]\n"), "awg");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "required legs cannot be honoured by the awg form");
  // Commas and blanks name no leg, so there is nothing to refuse.
  EXPECT_TRUE(legRefuseRequired(node("$type: vless\nrequiredLegs: ' , '\n"), "vless"));
}

}  // namespace
}  // namespace config::xray
