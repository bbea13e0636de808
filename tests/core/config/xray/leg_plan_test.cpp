// The plan build: outbounds that cannot work become blackholes with their reason while the rest
// of the pool runs; hops, required legs, AWG legs, fallbacks and observatories; and the same with
// this build's real engine builder, which must stay free of side effects.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <set>
#include <string>

#include "core/config/xray/leg_plan.h"
#include "core/config/xray/leg_router.h"
#include "core/config/xray/legs_prepare.h"
#include "core/config/xray/probe_url.h"
#include "engines/xray/instance.h"
#include "net/protector.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

constexpr const char* kPriv = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kPub = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";

// The extra text goes inside settings, just before peers, so it must end with a comma, as in
// `"jc":777777,`.
std::string awgOutbound(const std::string& tag, const std::string& extra = "") {
  return R"({"tag":")" + tag + R"(","protocol":"awg","settings":{"privateKey":")" + kPriv +
         R"(","address":["10.8.0.2/32"],)" + extra + R"("peers":[{"publicKey":")" + kPub +
         R"(","endpoint":"198.51.100.7:51820"}]}})";
}

// Refuses the outbounds whose tag is listed, with "refused <tag>"; records what it was asked.
struct ScriptedChecker {
  std::set<std::string> refuse;
  // While unset, the whole-config check accepts anything.
  std::optional<std::string> wholeError;
  std::vector<std::string> asked;
  std::string wholeAsked;

  // Both callbacks capture this, so the checker object must stay in place and outlive every use of
  // what is returned. Its record can be read after the build because the callbacks write into the
  // same object.
  XrayConfigChecker checker() {
    XrayConfigChecker c;
    c.outbound = [this](const Json& ob) -> util::Result<void> {
      std::string tag = xrayOutboundTag(ob);
      // The tag is recorded before the verdict, so refused outbounds show up in the list too.
      asked.push_back(tag);
      if (refuse.count(tag)) return util::fail("refused " + tag);
      return {};
    };
    c.whole = [this](const std::string& json) -> util::Result<void> {
      wholeAsked = json;
      if (wholeError) return util::fail(*wholeError);
      return {};
    };
    return c;
  }
};

// The engine argument is the glue switch: true plans for the client's own balancing, false leaves
// balancing to the engine.
XrayPlanBuild build(const std::string& json, ScriptedChecker& s, bool engine = true,
                    XrayPolicySwitches policy = {}) {
  return xrayBuildPlanNotes(json, engine, policy, s.checker());
}

// The whole note must match, so a changed reason or dash fails the test.
bool hasNote(const std::vector<std::string>& notes, const std::string& text) {
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

// Covers each way a hop can fail: refused by the builder, broken by its own hop, absent from the
// config, or an AWG outbound that no route reaches. Only e has no hop and stays usable.
TEST(XrayLegPlanTest, RefusedLegsAndTheirDependentsAreBlackholedWithReasons) {
  ScriptedChecker s;
  s.refuse = {"zz"};
  // A hop may be named by sockopt.dialerProxy, as in a, or by proxySettings.tag, as in b. Since b
  // goes through a and a through zz, the failure must travel two steps, and each reason wraps the
  // one before it.
  auto out = build(R"({"outbounds":[
      {"tag":"a","protocol":"vless","streamSettings":{"sockopt":{"dialerProxy":"zz"}}},
      {"tag":"b","protocol":"vless","proxySettings":{"tag":"a"}},
      {"tag":"c","protocol":"vless","proxySettings":{"tag":"nope"}},
      {"tag":"d","protocol":"vless","proxySettings":{"tag":"w"}},
      {"tag":"e","protocol":"trojan"},
      {"tag":"zz","protocol":"vmess"},
      )" + awgOutbound("w") +
                       R"(],
    "routing":{"balancers":[{"tag":"p","selector":["a","b","c","d","e"]}],
               "rules":[{"balancerTag":"p"}]}})",
                   s);
  ASSERT_FALSE(out.error) << out.error->text();
  const auto& plan = out.plan;
  EXPECT_EQ(plan.leg("a")->brokenWhy, "its hop zz cannot be used (refused zz)");
  EXPECT_EQ(plan.leg("b")->brokenWhy,
            "its hop a cannot be used (its hop zz cannot be used (refused zz))");
  EXPECT_EQ(plan.leg("c")->brokenWhy, "its hop nope is not in the config");
  EXPECT_EQ(plan.leg("d")->brokenWhy,
            "its hop w is an awg outbound no route reaches: only an awg leg gets a handler");
  EXPECT_FALSE(plan.leg("e")->broken);
  EXPECT_EQ(plan.leg("zz"), nullptr);  // no route reaches it
  // zz is only a hop and not a leg, so its note says "outbound" where a routed one says "leg".
  EXPECT_TRUE(hasNote(out.notes, "outbound zz did not build: refused zz \u2014 blackholed"));
  EXPECT_TRUE(hasNote(out.notes,
                      "leg a did not build: its hop zz cannot be used (refused zz) \u2014 "
                      "blackholed"));
  Json root = parseJSON(out.json);
  std::vector<std::string> shape;
  for (const auto& ob : root["outbounds"]) {
    shape.push_back(xrayOutboundTag(ob) + ":" + xrayOutboundProtocol(ob));
  }
  // Broken outbounds are replaced in place, which keeps the order and the tags that rules refer
  // to. The unreached AWG outbound is gone, and qv-hole is appended at the end because a still
  // holds the first position.
  EXPECT_EQ(shape,
            (std::vector<std::string>{"a:blackhole", "b:blackhole", "c:blackhole", "d:blackhole",
                                      "e:trojan", "zz:blackhole", "qv-hole:blackhole"}));
  EXPECT_TRUE(hasNote(
      out.notes, "1 awg outbound(s) that no route reaches lifted out of the config: not used"));
  // Glue mode: the balancer falls back to the usable leg and its strategy spreads over one.
  EXPECT_EQ(
      xrayJSONEncode(root["routing"]["balancers"][0]),
      R"({"fallbackTag":"e","selector":["a","b","c","d","e"],"strategy":{"settings":{"expected":1},"type":"leastLoad"},"tag":"p"})");
}

// With every leg broken the build normally fails, and the cases walk through where the error text
// comes from: the whole-config check first, then the first refused outbound, then the reason
// recorded for a dropped leg.
TEST(XrayLegPlanTest, NoUsableLegFailsUnlessALegIsRequired) {
  ScriptedChecker s;
  s.refuse = {"a", "b"};
  s.wholeError = "whole refused";
  // The builder refuses both a and b, and no route reaches w, so nothing usable is left.
  const std::string twoLegs = R"({"outbounds":[{"tag":"a","protocol":"vless"},
      {"tag":"b","protocol":"trojan","proxySettings":{"tag":"a"}},)" +
                              awgOutbound("w") + R"(]})";
  auto out = build(twoLegs, s);
  // The whole configuration is put to the engine once more, so its own message wins over the
  // per-leg reasons.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "whole refused");
  EXPECT_EQ(s.wholeAsked.find("\"awg\""), std::string::npos) << "AWG outbounds go as blackholes";
  EXPECT_NE(s.wholeAsked.find("\"vless\""), std::string::npos) << "the served outbounds go whole";

  // Once the whole check accepts the config it has no message to give, and the error falls back to
  // the reason of the first refused outbound.
  s.wholeError.reset();
  out = build(twoLegs, s);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "failed to build outbound config with tag a: refused a");

  // Every leg dropped by the normaliser and nothing refused by the builder.
  ScriptedChecker none;
  out = build(
      R"({"qvLegs":{"dropped":[{"tag":"a","why":"the awg outbound has no settings","kind":"awg"}]},
                  "outbounds":[{"tag":"a","protocol":"blackhole"}]})",
      none);
  // Nothing was refused here, so the only reason available is the one stored in qvLegs.dropped.
  ASSERT_TRUE(out.error);
  EXPECT_EQ(
      out.error->text(),
      "xray config has no usable leg: leg a cannot be used: the awg outbound has no settings");

  // A required leg keeps the build going: everything else is the blackhole already.
  out = build(R"({"qvLegs":{"required":["a"]},"outbounds":[{"tag":"a","protocol":"vless"}]})", s);
  // The checker still refuses a, so this build succeeds with its single leg broken and marked as
  // required.
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.plan.leg("a")->broken);
  EXPECT_TRUE(out.plan.leg("a")->required);

  // An untagged proxy outbound in front is the engine's default route: no failure either.
  out = build(R"({"outbounds":[{"protocol":"vless"},{"tag":"a","protocol":"vless"}]})", s);
  // Leg a is refused again, but the outbound in front of it is not, so traffic still has somewhere
  // to go.
  EXPECT_FALSE(out.error);
}

// Follows one good and one faulty AWG outbound through both steps. The good one leaves the
// engine's config and keeps its parsed settings in the plan; the faulty one remains as a
// blackhole, so the rule naming it still has a target.
TEST(XrayLegPlanTest, AWGLegsAreLiftedOutAndBrokenOnesStayRoutableBlackholes) {
  // Through normalization's leg step first, as the product runs it.
  Json root = parseJSON(R"({"outbounds":[)" + awgOutbound("w") + "," +
                        awgOutbound("bad", R"("jc":777777,)") + R"(,
      {"tag":"v","protocol":"vless"}],
    "routing":{"rules":[{"domain":["x"],"outboundTag":"bad"},{"outboundTag":"v"}]}})");
  // This works on root in place, so the plan below is built from the prepared JSON and not from
  // the text above.
  ASSERT_TRUE(xrayLegsPrepare(root, {}));
  ScriptedChecker s;
  auto out = build(xrayJSONEncode(root), s);
  ASSERT_FALSE(out.error);
  const xrayLeg* w = out.plan.leg("w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->kind, "awg");
  EXPECT_EQ(w->klass, "awg");
  EXPECT_EQ(w->addr, "198.51.100.7:51820");
  EXPECT_TRUE(w->carrierShared);
  // The parsed AWG settings travel with the leg, since the outbound itself is no longer in the
  // JSON.
  ASSERT_TRUE(w->awg);
  EXPECT_EQ(w->awg->Peers.size(), 1u);
  const xrayLeg* bad = out.plan.leg("bad");
  ASSERT_NE(bad, nullptr);
  EXPECT_TRUE(bad->broken);
  // The leg keeps its AWG kind although its outbound is now a blackhole.
  EXPECT_EQ(bad->kind, "awg");
  // The reason names the faulty setting but masks its value, so nothing from the user's settings
  // reaches a log.
  EXPECT_NE(bad->brokenWhy.find("jc=***"), std::string::npos) << bad->brokenWhy;
  EXPECT_EQ(bad->brokenWhy.find("777777"), std::string::npos);
  // w was the first outbound, which makes it the default route. The plan has to remember that,
  // because the engine's list now starts with the blackhole.
  EXPECT_EQ(out.plan.defaultTag, "w");
  EXPECT_TRUE(hasNote(out.notes,
                      "1 awg leg(s) lifted out of the config: served by the client's own outbound "
                      "handler"));
  EXPECT_TRUE(std::find(s.asked.begin(), s.asked.end(), "w") == s.asked.end())
      << "the engine never builds AWG outbounds";
  // outbounds[0] was the AWG leg: the blackhole is the engine's default route now, and
  // everything no rule matches goes to the AWG leg.
  EXPECT_EQ(
      out.json,
      R"({"outbounds":[{"protocol":"blackhole","tag":"qv-hole"},{"protocol":"blackhole","tag":"bad"},{"protocol":"vless","tag":"v"}],"routing":{"rules":[{"domain":["x"],"outboundTag":"bad"},{"outboundTag":"v"},{"network":"tcp,udp","outboundTag":"w","type":"field"}]}})");

  // Policy takes whole families out.
  ScriptedChecker s2;
  // Both switches are on, which takes out the AWG and the hysteria legs. The vless leg v stays
  // usable and keeps the build from failing.
  XrayPolicySwitches off{true, true};
  auto disabled = build(R"({"outbounds":[)" + awgOutbound("w") + R"(,
      {"tag":"h","protocol":"hysteria"},{"tag":"v","protocol":"vless"}],
      "routing":{"rules":[{"outboundTag":"h"},{"outboundTag":"v"}]}})",
                        s2, true, off);
  ASSERT_FALSE(disabled.error);
  EXPECT_EQ(disabled.plan.leg("w")->brokenWhy, "disabled by policy");
  EXPECT_TRUE(hasNote(disabled.notes, "leg h (hy2) is disabled by policy \u2014 not used"));
  EXPECT_TRUE(hasNote(disabled.notes, "leg w (awg) is disabled by policy \u2014 not used"));
}

// The same configuration is planned in glue mode and in engine mode, to show what each does with
// observatories, strategy and a fallback that cannot be used.
TEST(XrayLegPlanTest, BalancersRankingAndObservatories) {
  ScriptedChecker s;
  s.refuse = {"t1"};
  // Selectors match by prefix: "t" takes t1 and t2, "q" takes q1. The fallback t1 is the leg the
  // checker refuses, so both modes have to replace it.
  const std::string json = R"({"outbounds":[
      {"tag":"t1","protocol":"vless","streamSettings":{"security":"tls"}},
      {"tag":"q1","protocol":"hysteria"},
      {"tag":"t2","protocol":"trojan","streamSettings":{"security":"tls"}},
      {"tag":"direct","protocol":"freedom"}],
    "observatory":{"subjectSelector":["t"]},
    "burstObservatory":{"subjectSelector":["q"]},
    "routing":{"balancers":[{"tag":"p","selector":["t","q"],"fallbackTag":"t1",
                             "strategy":{"type":"leastPing"}},
                            {"tag":"unused","selector":["t"]}],
               "rules":[{"network":"udp","balancerTag":"p"},{"network":"tcp","port":"53","outboundTag":"direct"}]}})";
  auto glue = build(json, s);
  ASSERT_FALSE(glue.error);
  // No rule uses the second balancer, so the plan leaves it out.
  ASSERT_EQ(glue.plan.balancers.size(), 1u);
  const auto& p = glue.plan.balancers[0];
  EXPECT_EQ(p.tag, "p");
  // The networks come from the rules that lead to the balancer. Its only rule is UDP; the TCP rule
  // goes to direct.
  EXPECT_FALSE(p.tcp);
  EXPECT_TRUE(p.udp);
  // Members follow the order of the outbounds, not of the selectors, which would have put t2
  // before q1. The broken t1 is still listed.
  EXPECT_EQ(p.members, (std::vector<std::string>{"t1", "q1", "t2"}));
  EXPECT_TRUE(glue.plan.leg("q1")->udp);
  // Ranked by the burst observatory's subjects; broken legs never rank.
  EXPECT_TRUE(glue.plan.leg("q1")->rank);
  // The plain observatory watches "t", but the burst observatory decides the ranking when both are
  // present.
  EXPECT_FALSE(glue.plan.leg("t2")->rank);
  Json root = parseJSON(glue.json);
  EXPECT_FALSE(root.contains("observatory"));
  // The burst block stays with an empty subject list and a 24h interval, and the plain observatory
  // is removed, so the user's subjects no longer appear in the engine's config.
  EXPECT_EQ(xrayJSONEncode(root["burstObservatory"]),
            R"({"pingConfig":{"destination":")" + xrayProbeURL() +
                R"(","interval":"24h","sampling":1,"timeout":"5s"},"subjectSelector":[]})");
  // The served fallback is broken: the first usable tls/tcp member replaces it.
  EXPECT_EQ(root["routing"]["balancers"][0]["fallbackTag"], "t2");

  // Engine mode: the engine's observatories stay, the strategy stays, the fallback is mended with
  // a note, and the DNS guard for balancers runs.
  ScriptedChecker s2;
  s2.refuse = {"t1"};
  auto engine = build(json, s2, false);
  ASSERT_FALSE(engine.error);
  Json eroot = parseJSON(engine.json);
  EXPECT_TRUE(eroot.contains("observatory"));
  EXPECT_EQ(eroot["routing"]["balancers"][0]["strategy"]["type"], "leastPing");
  // Engine mode takes the first usable member in order, which is q1. Glue mode chose t2 because it
  // looks for TLS over TCP first.
  EXPECT_EQ(eroot["routing"]["balancers"][0]["fallbackTag"], "q1");
  EXPECT_TRUE(hasNote(engine.notes,
                      "balancer \"p\": its fallbackTag t1 cannot be used (refused t1) \u2014 q1 is "
                      "used when its strategy has no alive member"));
  // The refused t1 is swapped for a blackhole in place, so the count is that of the input.
  EXPECT_EQ(eroot["outbounds"].size(), 4u) << "no qv-hole outside glue mode";

  // Here nothing is refused and no fallback is given. Engine mode fills one in, since the engine
  // would otherwise send traffic to the default outbound when the strategy finds no live member.
  ScriptedChecker s3;
  auto nofallback =
      build(R"({"outbounds":[{"tag":"a","protocol":"vless"},{"tag":"b","protocol":"vless"}],
      "routing":{"balancers":[{"tag":"p","selector":["a","b"],"strategy":{"type":"LeastLoad"}}],
                 "rules":[{"balancerTag":"p"}]}})",
            s3, false);
  EXPECT_TRUE(hasNote(nofallback.notes,
                      "balancer \"p\" has no fallbackTag: a is used when its strategy has no alive "
                      "member (it would be the default outbound otherwise)"));
  // No burst observatory subject matched: the usable members of a TCP balancer rank.
  EXPECT_TRUE(nofallback.plan.leg("a")->rank);
  EXPECT_TRUE(nofallback.plan.leg("b")->rank);
}

// Tells when the client should run its own engine handling instead of leaving the choice to xray.
// It is decided from the JSON and the user's setting alone, without a build.
TEST(XrayLegPlanTest, EngineWanted) {
  // The placeholder is the balancer used by the only rule. p spreads over two proxy legs; q has
  // one leg, a, because d is a freedom outbound and does not count.
  const std::string pool =
      R"("outbounds":[{"tag":"a","protocol":"vless"},{"tag":"b","protocol":"vless"},
      {"tag":"d","protocol":"freedom"}],
      "routing":{"balancers":[{"tag":"p","selector":["a","b"]},{"tag":"q","selector":["a","d"]}],
                 "rules":[{"balancerTag":"%s"}]})";
  // The extra text goes in front of the outbounds, so it must end with a comma.
  auto with = [&](const std::string& bal, const std::string& extra = "") {
    std::string s = pool;
    s.replace(s.find("%s"), 2, bal);
    return "{" + extra + s + "}";
  };
  // Two legs behind a used balancer want the engine, one does not. The explicit setting beats the
  // one in the config, so "glue" overrides a configured "xray", while an unknown value such as
  // "bogus" changes nothing. A required or dropped leg wants the engine regardless, even with one
  // leg left or with "xray" selected.
  struct Case {
    std::string json, legSelect;
    bool want;
  } cases[] = {
      {with("p"), "", true},
      {with("q"), "", false},  // one leg behind the only used balancer
      {with("p"), "xray", false},
      {with("p", R"("qvLegs":{"select":"xray"},)"), "", false},
      {with("p", R"("qvLegs":{"select":"xray"},)"), "glue", true},
      {with("p", R"("qvLegs":{"select":"xray"},)"), "bogus", false},
      {with("q", R"("qvLegs":{"required":["a"],"select":"xray"},)"), "xray", true},
      {with("q", R"("qvLegs":{"dropped":[{"tag":"d","why":"x"}]},)"), "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xrayEngineWanted(c.json, c.legSelect), c.want) << c.json << " / " << c.legSelect;
  }
}

// --- With this build's engine -------------------------------------------------------------------

class XrayLegPlanEngineTest : public ::testing::Test {
 protected:
  // Every call hands out the same dialer, so its socket counter covers the checker and all
  // instances of a test together.
  engines::xray::InstanceOptions options() {
    engines::xray::InstanceOptions o;
    o.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    o.systemDialer = dialer_;
    return o;
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  // The initializer uses the executor, the clock and the protector, so this member has to be
  // declared after them.
  std::shared_ptr<engines::xray::ProtectedSystemDialer> dialer_ =
      std::make_shared<engines::xray::ProtectedSystemDialer>(
          net::Env{io_.get_executor(), &clock_, &protector_, nullptr});
  engines::xray::XrayEngine engine_;
};

// Two legs that this build supports and two that it does not, REALITY and XHTTP, all behind one
// balancer. Whole, the configuration is refused; with the two blackholed, it runs.
constexpr const char* kPool = R"({"outbounds":[
    {"tag":"plain","protocol":"vless","settings":{"vnext":[{"address":"v.example","port":443,
      "users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}]}]}},
    {"tag":"reality","protocol":"vless","settings":{"vnext":[{"address":"r.example","port":443,
      "users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}]}]},
     "streamSettings":{"security":"reality","realitySettings":{"serverName":"r.example"}}},
    {"tag":"split","protocol":"vless","settings":{"vnext":[{"address":"x.example","port":443,
      "users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}]}]},
     "streamSettings":{"network":"xhttp","security":"tls"}},
    {"tag":"ss","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388,
      "method":"chacha20-ietf-poly1305","password":"pw"}]}}],
  "routing":{"balancers":[{"tag":"pool","selector":["plain","reality","split","ss"]}],
             "rules":[{"network":"tcp,udp","balancerTag":"pool"}]}})";

// The real engine builder judges each outbound separately, so one unsupported transport costs a
// single leg and not the pool.
TEST_F(XrayLegPlanEngineTest, UnsupportedLegsAreBlackholedWhileTheOthersBuildWithoutSideEffects) {
  auto out = xrayBuildPlanNotes(kPool, true, {}, xrayEngineChecker(engine_, options()));
  ASSERT_FALSE(out.error) << out.error->text();
  const auto& plan = out.plan;
  EXPECT_FALSE(plan.leg("plain")->broken);
  EXPECT_FALSE(plan.leg("ss")->broken);
  // The reason is the engine's error unchanged, including the tag it failed on.
  EXPECT_EQ(plan.leg("reality")->brokenWhy,
            "failed to build outbound config with tag reality: xray-schema engine: REALITY is not "
            "supported by this build");
  EXPECT_EQ(plan.leg("split")->brokenWhy,
            "failed to build outbound config with tag split: xray-schema engine: XHTTP is not "
            "supported by this build");
  EXPECT_TRUE(hasNote(out.notes, "leg reality did not build: " + plan.leg("reality")->brokenWhy +
                                     " \u2014 blackholed"));
  // The JSON the engine runs is accepted whole, and the plan build made no socket.
  auto inst = engine_.CreateInstance(out.json, options());
  ASSERT_TRUE(inst) << inst.error().text();
  (*inst)->Close();
  // Zero requests after planning and creating an instance show that neither step opens a
  // connection; checking a config must not touch the network.
  EXPECT_EQ(dialer_->socketRequests(), 0u);
}

// Covers the later path, where the plan looked fine and only the creation of the instance failed.
// Isolation then checks the outbounds again and breaks the ones at fault.
TEST_F(XrayLegPlanEngineTest, AWholeConfigRefusalIsIsolatedToTheLegThatCausesIt) {
  // Establishes the premise: given the pool as written, the engine refuses all of it.
  auto refused = engine_.CreateInstance(kPool, options());
  ASSERT_FALSE(refused);
  // The plan as an instance build holds it before the engine said no.
  ScriptedChecker none;
  // This checker accepts everything, so reality and split enter the plan as usable legs.
  auto built = xrayBuildPlanNotes(kPool, true, {}, none.checker());
  ASSERT_FALSE(built.error);
  // Isolation marks broken legs in the plan it is given, so it works on a copy.
  xrayLegPlan plan = built.plan;
  auto iso = xrayIsolateByInstance(built.json, plan, xrayEngineChecker(engine_, options()));
  ASSERT_TRUE(iso.changed);
  EXPECT_TRUE(plan.leg("reality")->broken);
  EXPECT_TRUE(plan.leg("split")->broken);
  EXPECT_FALSE(plan.leg("plain")->broken);
  // The corrected JSON has to be accepted on the first try, or isolating the legs would have
  // gained nothing.
  auto inst = engine_.CreateInstance(iso.json, options());
  ASSERT_TRUE(inst) << inst.error().text();
  (*inst)->Close();

  // Nothing left to run outside glue mode: the configuration is handed back unchanged.
  ScriptedChecker none2;
  const std::string onlyBad =
      R"({"outbounds":[{"tag":"r","protocol":"vless","streamSettings":{"security":"reality"}}]})";
  // With glue off and a single unsupported leg, blackholing it would leave nothing that carries
  // traffic.
  auto b2 = xrayBuildPlanNotes(onlyBad, false, {}, none2.checker());
  xrayLegPlan p2 = b2.plan;
  auto iso2 = xrayIsolateByInstance(b2.json, p2, xrayEngineChecker(engine_, options()));
  EXPECT_FALSE(iso2.changed);
  // The plan is left alone as well: r is not marked broken, although the engine would refuse it.
  EXPECT_FALSE(p2.leg("r")->broken);
  EXPECT_EQ(dialer_->socketRequests(), 0u);
}

// The handle acts on the live router of one instance, and its calls turn into errors once that
// instance is closed.
TEST_F(XrayLegPlanEngineTest, RouterHandleSteersTheRunningInstanceOnly) {
  auto out = xrayBuildPlanNotes(kPool, true, {}, xrayEngineChecker(engine_, options()));
  ASSERT_FALSE(out.error);
  auto inst = engine_.CreateInstance(out.json, options());
  ASSERT_TRUE(inst) << inst.error().text();
  auto router = xrayLegRouterOf(*inst);
  // With the override set, both networks must give ss, whatever the balancer's strategy would
  // prefer.
  ASSERT_TRUE(router.SetOverrideTarget("pool", "ss"));
  EXPECT_EQ(router.GetOverrideTarget("pool").value_or("?"), "ss");
  EXPECT_EQ(router.PickTag("tcp", 443).value_or("?"), "ss");
  // The network name is matched without regard to case.
  EXPECT_EQ(router.PickTag("UDP", 443).value_or("?"), "ss");
  // An empty target removes the override and hands the choice back to the balancer.
  ASSERT_TRUE(router.SetOverrideTarget("pool", ""));
  EXPECT_EQ(router.PickTag("tcp", 443).value_or("?"), "plain") << "the glue-mode fallback";
  (*inst)->Close();
  // The instance object still exists here but is closed. Setting, reading and picking must each
  // return an error instead of reaching into a router that has been shut down.
  for (auto r :
       {router.SetOverrideTarget("pool", "ss").has_value(),
        router.GetOverrideTarget("pool").has_value(), router.PickTag("tcp", 1).has_value()}) {
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(router.GetOverrideTarget("pool").error().text(), "xray: the instance has no router");
  // A handle that was never bound to an instance gives the same error as a closed one, so callers
  // have one case to handle.
  EXPECT_EQ(xrayLegRouter().PickTag("tcp", 1).error().text(), "xray: the instance has no router");
}

}  // namespace
}  // namespace config::xray
