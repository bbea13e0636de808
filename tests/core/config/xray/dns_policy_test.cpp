/*
 * Runs small literal JSON configurations through the DNS guards, the port carving, the policy
 * defaults and the probe steps, and compares the re-encoded result with an expected string. Steps
 * run through runStep hand back both the encoded configuration and the notes, and the notes are
 * asserted word for word, so a changed message or key order fails here. The encoder puts object
 * keys in sorted order, and the expected strings are written that way. The probe fixture sets a
 * shared probe URL before a test and puts the default back after it, on which the last test
 * relies.
 */
#include <gtest/gtest.h>

#include "core/config/xray/probe_url.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// A configuration with a freedom, a dns and a proxy outbound, and one rule to `target`.
std::string withRule(const std::string& rule) {
  // The rule is spliced in as raw text, so it has to be a complete JSON object. "Freedom" is
  // capitalised here, so the carving cases also need protocol names to match in any letter case.
  return R"({"outbounds":[{"protocol":"vless","tag":"proxy"},{"protocol":"Freedom","tag":"direct"},)"
         R"({"protocol":"dns","tag":"dns-out"}],"routing":{"rules":[)" +
         rule + "]}}";
}

// Reads back only the rules, re-encoded, so a case need not spell out the outbounds. Sorted keys
// are why "network" comes before "outboundTag" in the last carving case.
std::string rulesOf(const std::string& json) {
  Json root = parseJSON(json);
  return xrayJSONEncode(root["routing"]["rules"]);
}

// A rule that could send port 53 to a leaking outbound loses only that port: "50-60" becomes
// "50-52,54-60", and a rule without a port becomes the whole range minus 53. It is dropped when
// nothing is left, and also when an env: value stands in the list, because the port behind it is
// unknown; the 80 beside env:DNS_PORT does not save that rule.
TEST(XrayDNSGuardTest, DirectRulesAreCarvedAroundPort53) {
  struct Case {
    const char* rule;
    const char* rules;  // the rules afterwards
    int dropped, narrowed;
  } cases[] = {
      {R"({"outboundTag":"direct"})", R"([{"outboundTag":"direct","port":"0-52,54-65535"}])", 0, 1},
      {R"({"outboundTag":"direct","port":53})", "[]", 1, 0},
      {R"({"outboundTag":"direct","port":"50-60"})",
       R"([{"outboundTag":"direct","port":"50-52,54-60"}])", 0, 1},
      // A reversed range still covers 53.
      {R"({"outboundTag":"direct","port":"60-50"})",
       R"([{"outboundTag":"direct","port":"50-52,54-60"}])", 0, 1},
      {R"({"outboundTag":"direct","port":"52-54, 80 ,,443"})",
       R"([{"outboundTag":"direct","port":"52,54,80,443"}])", 0, 1},
      {R"({"outboundTag":"direct","port":"53,1000-2000"})",
       R"([{"outboundTag":"direct","port":"1000-2000"}])", 0, 1},
      {R"({"outboundTag":"direct","port":"53-53"})", "[]", 1, 0},
      {R"({"outboundTag":"direct","port":"env:DNS_PORT,80"})", "[]", 1, 0},
      {R"({"outboundTag":"direct","port":"53,env:X"})", "[]", 1, 0},
      {R"({"outboundTag":"dns-out","protocol":["dns","tls"]})",
       R"([{"outboundTag":"dns-out","protocol":["tls"]}])", 0, 1},
      {R"({"outboundTag":"direct","protocol":"dns"})", "[]", 1, 0},
      {R"({"outboundTag":"direct","port":null})",
       R"([{"outboundTag":"direct","port":"0-52,54-65535"}])", 0, 1},
      {R"({"outboundTag":"direct","network":"udp,tcp","port":"0-65535"})",
       R"([{"network":"udp,tcp","outboundTag":"direct","port":"0-52,54-65535"}])", 0, 1},
  };
  for (const auto& c : cases) {
    auto out = runStep(xrayGuardDNSDirect, withRule(c.rule));
    EXPECT_EQ(rulesOf(out.json), c.rules) << c.rule;
    // Stops the test here if the note is missing, because notes[0] is read below.
    ASSERT_EQ(out.notes.size(), 1u) << c.rule;
    // The expected outbound is taken from the rule's own text: a rule naming dns-out is reported
    // under that tag, the others under direct.
    std::string target =
        std::string(c.rule).find("dns-out") != std::string::npos ? "dns-out" : "direct";
    EXPECT_EQ(out.notes[0], "DNS guard: dropped " + std::to_string(c.dropped) + " and narrowed " +
                                std::to_string(c.narrowed) +
                                " routing rule(s) that could send DNS (port 53 / protocol dns) "
                                "outside the tunnel to " +
                                target +
                                " \u2014 DNS follows the next rule or the default route now; "
                                "everything else such a rule matched still goes where it was sent")
        << c.rule;
  }
}

// A value the guard cannot read leaves the rule as it is, unlike an env: value, which drops it.
// Dropping or narrowing must also be the sole cause of a note, so these cases expect none.
TEST(XrayDNSGuardTest, RulesThatCannotCarryDNSAreUntouched) {
  for (const char* rule : {
           R"({"outboundTag":"proxy"})",                        // not a leak outbound
           R"({"outboundTag":"direct","port":"443"})",          // no 53
           R"({"outboundTag":"direct","port":"1-52,54-100"})",  // already carved
           R"({"outboundTag":"direct","port":"x-y"})",          // unreadable
           R"({"outboundTag":"direct","port":"70000"})",        // unreadable
           R"({"outboundTag":"direct","port":"053"})",          // not a JSON number
           R"({"outboundTag":"direct","port":53.5})",           // not whole
           R"({"outboundTag":"direct","port":[53]})",           // unreadable type
           R"({"outboundTag":"direct","network":"icmp"})",      // neither tcp nor udp
           R"({"outboundTag":"direct","network":7})",           // unreadable network
           R"({"outboundTag":"direct","protocol":["tls"]})",    // no dns in it
           R"({"outboundTag":"direct","protocol":{"a":1}})",    // unreadable protocol
           R"({"outboundTag":"","balancerTag":"direct"})",      // balancers are not this guard's
       }) {
    auto in = withRule(rule);
    auto out = runStep(xrayGuardDNSDirect, in);
    // Compared with the input after one parse and encode, not with the raw text, since encoding
    // alone reorders keys: the last rule is written with outboundTag ahead of balancerTag.
    EXPECT_EQ(out.json, xrayJSONEncode(parseJSON(in))) << rule;
    EXPECT_TRUE(out.notes.empty()) << rule;
  }
}

// Checks the carving helper by itself. As a bare number, 4294967295 (2^32 - 1) is still readable
// though no port is that high, while the next number is not. An env: entry is readable as a list
// item but not as the end of a range, as "1-env:P" shows.
TEST(XrayDNSGuardTest, PortSpecCarving) {
  struct Case {
    const char* port;
    // touched means that 53 was covered or, with env, might be; empty means that no port remains.
    // They are independent: "53" gives both, while a list of blanks and commas is empty without
    // having been touched.
    bool readable, touched, env, empty;
    const char* spec;
  } cases[] = {
      {"53", true, true, false, true, "\"\""},
      {"4294967295", true, false, false, false, "null"},
      {"4294967296", false, false, false, false, "null"},
      {"\"0-65535\"", true, true, false, false, "\"0-52,54-65535\""},
      {"\"54-52\"", true, true, false, false, "\"52,54\""},
      {"\"env:P\"", true, true, true, false, "\"env:P\""},
      {"\"1-env:P\"", false, false, false, false, "null"},
      {"\"80,443\"", true, false, false, false, "\"80,443\""},
      {"\" , \"", true, false, false, true, "\"\""},
  };
  for (const auto& c : cases) {
    auto carve = xrayPortSpecCarve53(parseJSON(c.port));
    EXPECT_EQ(carve.readable, c.readable) << c.port;
    // For an unreadable spec the other fields are not looked at, so their columns in such rows
    // carry no meaning.
    if (!c.readable) continue;
    EXPECT_EQ(carve.touched, c.touched) << c.port;
    EXPECT_EQ(carve.env, c.env) << c.port;
    EXPECT_EQ(carve.empty, c.empty) << c.port;
    // The spec is compared only where 53 was touched; the last column of an untouched row is not
    // checked.
    if (c.touched) EXPECT_EQ(xrayJSONEncode(carve.spec), c.spec) << c.port;
  }
}

// A selector is a tag prefix: "leg-" reaches leg-direct, so the pool rule is narrowed. Balancer
// safe selects only leg-a but falls back to fb, a direct outbound, and its rule for port 53 alone
// is dropped. The selector may be a plain string, and FallbackTag is found despite its capital
// letter. The rule with an outboundTag stays whole, because this step handles balancer rules only.
TEST(XrayDNSGuardTest, BalancerFormNamesWhatTheBalancerCanPick) {
  const char* config =
      R"({"outbounds":[{"protocol":"vless","tag":"leg-a"},{"protocol":"freedom","tag":"leg-direct"},
      {"protocol":"direct","tag":"fb"}],
      "routing":{"balancers":[{"tag":"pool","selector":["leg-"]},{"tag":"safe","selector":"leg-a","FallbackTag":"fb"},
                              {"tag":"clean","selector":["leg-a"]}],
        "rules":[{"balancerTag":"pool"},{"balancerTag":"safe","port":"53"},{"balancerTag":"clean"},
                 {"outboundTag":"leg-direct"}]}})";
  // The lambda supplies the second argument, which runStep does not pass; its text appears in the
  // note right after "DNS guard".
  auto out =
      runStep([](Json& r) { return xrayGuardDNSBalancers(r, " (legacy leg selection)"); }, config);
  EXPECT_EQ(
      rulesOf(out.json),
      R"([{"balancerTag":"pool","port":"0-52,54-65535"},{"balancerTag":"clean"},{"outboundTag":"leg-direct"}])");
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0],
            "DNS guard (legacy leg selection): dropped 1 and narrowed 1 routing rule(s) that could "
            "send DNS (port 53 / protocol dns) outside the tunnel to balancer pool (it can pick "
            "leg-direct), balancer safe (it can pick fb as its fallbackTag) \u2014 DNS follows the "
            "next rule or the default route now; everything else such a rule matched still goes "
            "where it was sent");
}

// Level 0 gets the defaults even when no outbound names a level. In the second case levels 2, 4, 5
// and 7 are collected from settings, vnext, users and servers, while 3.5, -1 and the string "6"
// are not valid levels and add nothing. A policy that is not an object is replaced. In the last
// case the null connIdle counts as absent and becomes 300, whereas the served handshake of 4
// stays.
TEST(XrayPolicyTest, LevelsReferencedByOutboundsGetTheDefaults) {
  struct Case {
    const char* in;
    const char* policy;
  } cases[] = {
      {R"({"outbounds":[{"protocol":"vless"}]})",
       R"({"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}})"},
      {R"({"policy":"x","outbounds":[{"settings":{"level":2,"userLevel":3.5,
            "vnext":[{"level":4,"users":[{"level":5},{"level":-1},{"level":"6"}]}],"servers":[{"level":7}]}}]})",
       R"({"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
       R"("2":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
       R"("4":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
       R"("5":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300},)"
       R"("7":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}})"},
      // Served values stay; "00" already is level 0; a non-object level becomes one.
      {R"({"policy":{"system":{},"levels":{"00":{"handshake":4,"connIdle":null},"1":"bad"}},
            "outbounds":[{"settings":{"level":1}}]})",
       R"({"levels":{"00":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":4,"uplinkOnly":300},)"
       R"("1":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}},"system":{}})"},
  };
  for (const auto& c : cases) {
    Json root = parseJSON(c.in);
    xrayNormalizePolicy(root);
    EXPECT_EQ(xrayJSONEncode(root["policy"]), c.policy) << c.in;
  }
}

// The probe URL lives outside the configuration, so these tests set it to a value different from
// the default; a step that used the default by mistake would then show.
class XrayProbeURLTest : public ::testing::Test {
 protected:
  void SetUp() override { xraySetProbeURL("http://10.200.0.1/generate_204"); }
  // Without this reset the default-URL test below would depend on which test ran before it.
  void TearDown() override { xraySetProbeURL(kDefaultProbeURL); }
};

// Destinations, intervals and the timeout are all overwritten, but only the removed or replaced
// URLs are noted; the changed interval and timeout pass without a word.
TEST_F(XrayProbeURLTest, ProbesAreConstrainedToTheClientsURL) {
  auto out = runStep(xrayConstrainProbes, R"({
      "burstObservatory":{"subjectSelector":["a"],"pingConfig":{"destination":"http://evil.example/x\n",
        "connectivity":"http://c","sampling":2,"interval":"1s","timeout":"60s"}},
      "observatory":{"probeURL":"http://tracker.example/","probeInterval":"1s"}})");
  EXPECT_EQ(
      out.json,
      R"({"burstObservatory":{"pingConfig":{"destination":"http://10.200.0.1/generate_204",)"
      R"("interval":"135s","sampling":2,"timeout":"5s"},"subjectSelector":["a"]},)"
      R"("observatory":{"probeInterval":"90s","probeURL":"http://10.200.0.1/generate_204"}})");
  // Order matters, since the whole vector is compared. The line feed in the served destination
  // shows up as a backslash and an n, so a served value cannot break a note into two lines.
  std::vector<std::string> want{
      "removed burstObservatory.pingConfig.connectivity: that probe is built with "
      "newDirectPingClient (no Transport), so it would leave the tunnel from the user's real IP",
      "replaced burstObservatory.pingConfig.destination (http://evil.example/x\\n) with "
      "http://10.200.0.1/generate_204",
      "replaced observatory.probeURL (http://tracker.example/) with "
      "http://10.200.0.1/generate_204: a served config may not choose what this client fetches on "
      "a timer"};
  EXPECT_EQ(out.notes, want);

  // The burst interval follows the sampling count: 3 samples give 90s and 2 give 135s, 270s in
  // both products, while 1 sample gives 180s and not 270s. A missing count or a pingConfig that is
  // not an object ends at 90s.
  struct Case {
    const char* burst;
    const char* interval;
  } intervals[] = {{R"({"pingConfig":{"sampling":1}})", "180s"},
                   {R"({"pingConfig":{"sampling":3}})", "90s"},
                   {R"({"pingConfig":"bad"})", "90s"},
                   {"{}", "90s"}};
  for (const auto& c : intervals) {
    auto r = runStep(xrayConstrainProbes, std::string(R"({"burstObservatory":)") + c.burst + "}");
    Json root = parseJSON(r.json);
    EXPECT_EQ(root["burstObservatory"]["pingConfig"]["interval"], c.interval) << c.burst;
    // Filling in missing probe settings replaces no served URL, so it is not noted.
    EXPECT_TRUE(r.notes.empty()) << c.burst;
  }
}

// Subjects are merged over the balancers in order and without repeats: leg-a is named by b1 and b2
// but listed once. The empty string and the number 5 in b3 are skipped.
TEST_F(XrayProbeURLTest, ObservatoryIsAddedForBalancersThatHaveNone) {
  Notes notes;
  Json root = parseJSON(R"({"routing":{"balancers":[{"tag":"b1","selector":["leg-a","leg-b"]},
      {"tag":"b2","selector":"leg-a"},{"tag":"b3","selector":["", 5, "leg-c"]}]}})");
  EXPECT_TRUE(xrayEnsureObservatory(root, notes));
  EXPECT_EQ(
      xrayJSONEncode(root["observatory"]),
      R"({"enableConcurrency":true,"probeInterval":"90s","probeURL":"http://10.200.0.1/generate_204",)"
      R"("subjectSelector":["leg-a","leg-b","leg-c"]})");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "added the observatory the 3 balancer(s) require (subjects [leg-a leg-b leg-c], "
            "http://10.200.0.1/generate_204 every 90s) \u2014 Xray refuses to start a balancer "
            "without one");

  // Nothing is added when either kind of observatory key is present, even with a null or empty
  // value, or when there is no balancer or no usable selector to take subjects from.
  for (const char* in :
       {R"({"routing":{"balancers":[{"selector":["a"]}]},"burstObservatory":null})",
        R"({"routing":{"balancers":[{"selector":["a"]}]},"observatory":{}})",
        R"({"routing":{"balancers":[]}})", R"({"routing":{"balancers":[{"selector":[""]}]}})"}) {
    Notes none;
    Json r = parseJSON(in);
    EXPECT_FALSE(xrayEnsureObservatory(r, none)) << in;
    EXPECT_TRUE(none.empty());
  }
}

TEST(XrayProbeURLDefaultTest, DefaultIsAPlainHTTP204Endpoint) {
  EXPECT_EQ(xrayProbeURL(), kDefaultProbeURL);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(kDefaultProbeURL).rfind("http://", 0), 0u);
  EXPECT_NE(std::string(kDefaultProbeURL).find("/generate_204"), std::string::npos);
}

}  // namespace
}  // namespace config::xray
