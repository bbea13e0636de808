// The leg model: what kind of path each outbound is, the leg metadata object, the pool hash and
// the pool line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/config/xray/leg_plan.h"
#include "core/config/xray/legs.h"
#include "util/fnv.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// A checker that accepts every outbound: these tests look at derivations, not the builder.
XrayConfigChecker acceptAll() {
  XrayConfigChecker c;
  // Both callbacks return an empty result, which means success, so a plan depends on the JSON
  // alone.
  c.outbound = [](const Json&) { return util::Result<void>{}; };
  c.whole = [](const std::string&) { return util::Result<void>{}; };
  return c;
}

// Returns the build with its error beside the plan; callers check the error before they read legs.
XrayPlanBuild planOf(const std::string& json, bool engine = true) {
  return xrayBuildPlanNotes(json, engine, {}, acceptAll());
}

TEST(XrayLegsTest, KindClassAndCarrierOverProtocolNetworkSecurityMuxAndFlow) {
  // The %s sits right after the user id, so a flow can be added with its own leading comma, or the
  // marker removed when there is no flow.
  const std::string vnext =
      R"("settings":{"vnext":[{"address":"v.example","port":443,"users":[{"id":"u"%s}]}]})";
  // Builds one outbound tagged L. For the flow xtls-rprx-vision the user becomes
  // {"id":"u","flow":"xtls-rprx-vision"}; an empty mux leaves out the whole mux key.
  auto vless = [&](const std::string& flow, const std::string& stream, const std::string& mux) {
    std::string s = vnext;
    s.replace(s.find("%s"), 2, flow.empty() ? "" : R"(,"flow":")" + flow + "\"");
    return R"({"tag":"L","protocol":"vless",)" + s + R"(,"streamSettings":)" + stream +
           (mux.empty() ? "" : ",\"mux\":" + mux) + "}";
  };
  // The expected values follow a few rules. Protocol and network are read in any case and trimmed.
  // Enabled mux makes the kind mux unless its concurrency is negative; then TCP is not muxed, yet
  // UDP 443 is still refused. Reality counts as tls, and mkcp as quic. In a chain the kind comes
  // from L, while class and sharing come from the last hop: L with tls through H, a shadowsocks
  // grpc outbound, gives vless, tcp and shared.
  struct Case {
    std::string name, outbounds, kind, klass;
    bool shared, udp443, muxTCP;
  } cases[] = {
      {"plain vless", "[" + vless("", R"({"network":"tcp"})", "") + "]", "vless", "tcp", false,
       false, false},
      {"vless over tls ws", "[" + vless("", R"({"network":"ws","security":"tls"})", "") + "]",
       "vless", "tls", false, false, false},
      {"vless reality vision",
       "[" + vless("xtls-rprx-vision", R"({"security":"reality"})", "") + "]", "vision", "tls",
       false, true, false},
      {"vision prefix is vision, only the exact flow refuses udp 443",
       "[" + vless("xtls-rprx-vision-udp443", R"({"security":"tls"})", "") + "]", "vision", "tls",
       false, false, false},
      {"vless xhttp", "[" + vless("", R"({"network":"xhttp","security":"tls"})", "") + "]", "xhttp",
       "tls", true, false, false},
      {"vless splithttp", "[" + vless("", R"({"network":"splithttp"})", "") + "]", "xhttp", "tcp",
       true, false, false},
      {"vless grpc shares carriers", "[" + vless("", R"({"network":"grpc"})", "") + "]", "vless",
       "tcp", true, false, false},
      {"vless mux default concurrency",
       "[" + vless("", R"({"network":"tcp"})", R"({"enabled":true})") + "]", "mux", "tcp", true,
       true, true},
      {"mux that allows udp 443",
       "[" + vless("", R"({})", R"({"enabled":true,"concurrency":4,"xudpProxyUDP443":"allow"})") +
           "]",
       "mux", "tcp", true, false, true},
      {"mux with negative concurrency is off for tcp",
       "[" + vless("", R"({})", R"({"enabled":true,"concurrency":-1})") + "]", "vless", "tcp",
       false, true, false},
      {"mux disabled", "[" + vless("", R"({})", R"({"enabled":false})") + "]", "vless", "tcp",
       false, false, false},
      {"flat vless vision",
       R"([{"tag":"L","protocol":"vless","settings":{"address":"v.example","port":443,"flow":"xtls-rprx-vision"}}])",
       "vision", "tcp", false, true, false},
      {"shadowsocks",
       R"([{"tag":"L","protocol":"shadowsocks","settings":{"servers":[{"address":"s","port":1}]}}])",
       "ss", "tcp", false, false, false},
      {"hysteria", R"([{"tag":"L","protocol":"hysteria","settings":{"address":"h","port":1}}])",
       "hy2", "quic", true, false, false},
      {"trojan over kcp",
       R"([{"tag":"L","protocol":"trojan","streamSettings":{"network":"mkcp"}}])", "other", "quic",
       false, false, false},
      {"vmess with tls", R"([{"tag":"L","protocol":"VMess ","streamSettings":{"security":"TLS"}}])",
       "other", "tls", false, false, false},
      {"class from the last hop",
       R"([{"tag":"L","protocol":"vless","streamSettings":{"security":"tls","sockopt":{"dialerProxy":"H"}}},
           {"tag":"H","protocol":"shadowsocks","streamSettings":{"network":"grpc"}}])",
       "vless", "tcp", true, false, false},
      {"proxySettings chain to a hysteria hop",
       R"([{"tag":"L","protocol":"trojan","proxySettings":{"tag":"H"}},
           {"tag":"H","protocol":"hysteria"}])",
       "other", "quic", true, false, false},
  };
  for (const auto& c : cases) {
    // There is no routing section, so L is a leg because it is the first outbound, the default.
    auto built = planOf(R"({"outbounds":)" + c.outbounds + "}");
    ASSERT_FALSE(built.error) << c.name;
    const xrayLeg* leg = built.plan.leg("L");
    // Fatal, because the lines below read through the pointer.
    ASSERT_NE(leg, nullptr) << c.name;
    EXPECT_EQ(leg->kind, c.kind) << c.name;
    EXPECT_EQ(leg->klass, c.klass) << c.name;
    EXPECT_EQ(leg->carrierShared, c.shared) << c.name;
    EXPECT_EQ(leg->udp443Refused, c.udp443) << c.name;
    EXPECT_EQ(leg->muxTCP, c.muxTCP) << c.name;
  }
}

TEST(XrayLegsTest, AddressFateAndIdFollowTheLastHop) {
  // a is a leg as the default outbound and c because a rule names it. b serves only as the hop of
  // a, and that hop supplies the address where traffic leaves.
  auto built = planOf(R"({"outbounds":[
      {"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"V.Example","port":443}]},
       "proxySettings":{"tag":"b"}},
      {"tag":"b","protocol":"shadowsocks","settings":{"servers":[{"address":"2001:db8::1","port":"8388"}]}},
      {"tag":"c","protocol":"trojan","settings":{"servers":[{"address":"T.example","port":443}]},
       "streamSettings":{"security":"tls"}}],
      "routing":{"rules":[{"outboundTag":"c"}]}})");
  ASSERT_FALSE(built.error);
  const auto& plan = built.plan;
  ASSERT_TRUE(plan.leg("a") && plan.leg("c"));
  EXPECT_EQ(plan.leg("b"), nullptr) << "a hop no route reaches is not a leg";
  // The address is that of b, not V.Example: the IPv6 host gets brackets and the string port is
  // accepted.
  EXPECT_EQ(plan.leg("a")->addr, "[2001:db8::1]:8388");
  // The fate joins the class and the host, without brackets or port, so legs that would fail
  // together can share one value.
  EXPECT_EQ(plan.leg("a")->fate, "tcp|2001:db8::1");
  EXPECT_EQ(plan.leg("c")->addr, "T.example:443");
  // The host is lower-cased here, while the address above keeps its capital T.
  EXPECT_EQ(plan.leg("c")->fate, "tls|t.example");
  // FNV-1a 32 of "T.example:443", lower-case hex.
  char hex[16];
  // The id hashes the address with its case as written. Eight hex digits and the end marker fit
  // the buffer, and the padding keeps leading zeros.
  std::snprintf(hex, sizeof hex, "%08x", util::fnv1a32("T.example:443"));
  EXPECT_EQ(plan.leg("c")->id, std::string("c@") + hex);
  EXPECT_EQ(plan.firstHopAddr, "[2001:db8::1]:8388");
  EXPECT_EQ(plan.defaultTag, "a");
  EXPECT_EQ(plan.leg("a")->order, 0);
  // The order is the index in outbounds, not the rank among legs: c is the second leg but has
  // order 2, since b still takes up index 1.
  EXPECT_EQ(plan.leg("c")->order, 2);
}

TEST(XrayLegsTest, FnvTakesTheBasisItIsDefinedWith) {
  // The standard basis and the supervisor's differ; 0 is never reported for the 64-bit hash.
  EXPECT_EQ(util::fnv1a64(""), util::kFnv64Basis);
  EXPECT_EQ(util::fnv1a64("", util::kFnv64RedialBasis), util::kFnv64RedialBasis);
  // A one-byte input pins the order of FNV-1a, xor first and then multiply; the other order gives
  // a different number.
  EXPECT_EQ(util::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(util::fnv1a32("a"), 0xe40c292cu);
  EXPECT_NE(util::fnv1a64("abc"), util::fnv1a64("abc", util::kFnv64RedialBasis));
}

TEST(XrayLegsTest, MetadataReadingKeepsOnlyUsableValues) {
  // select and udp are trimmed and folded to lower case, and an unknown probe becomes empty. Of
  // the costs, "true" is not a number, 0.5 is below 1, and 1 is the cost a leg has anyway, so a
  // and b remain. The bare 7 in dropped is not an object and is skipped.
  auto m =
      qvLegsRead(parseJSON(R"({"select":"GLUE","probe":"fast","udp":" Follow ","tolerance":"250",
      "required":"b, a,,a","costs":{"a":2,"b":"3.5","c":"true","d":0.5,"e":1},
      "dropped":[{"tag":"x","why":"gone"},{"tag":"y","why":"bad","kind":"awg"},7]})"));
  EXPECT_EQ(m.select, "glue");
  EXPECT_EQ(m.probe, "");
  EXPECT_EQ(m.udp, "follow");
  EXPECT_EQ(m.tolerance, 250);
  // Reading skips the blank entry but keeps the order and the repeated a.
  EXPECT_EQ(m.required, (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_EQ(m.costs, (std::map<std::string, double>{{"a", 2}, {"b", 3.5}}));
  ASSERT_EQ(m.dropped.size(), 2u);
  // This step sorts and removes duplicates: b, a, a becomes a, b.
  auto meta = xrayLegsMetaFrom(m);
  EXPECT_EQ(meta.Required, (std::vector<std::string>{"a", "b"}));
  // Unset values are left out when written back: there is no probe key, and x has no kind.
  EXPECT_EQ(
      xrayJSONEncode(m.asMap()),
      R"({"costs":{"a":2,"b":3.5},"dropped":[{"tag":"x","why":"gone"},{"kind":"awg","tag":"y","why":"bad"}],"required":["b","a","a"],"select":"glue","tolerance":250,"udp":"follow"})");

  // 5001 and -2 lie just outside the range, and 1.5 is not whole. Such input reads as -1, the same
  // as a tolerance that was not given.
  for (const char* bad : {"5001", "-2", "1.5", "x", ""}) {
    EXPECT_EQ(qvLegsRead(Json{{"tolerance", bad}}).tolerance, -1) << bad;
  }
  // The upper bound is included, and a plain number works as well as a string.
  EXPECT_EQ(qvLegsRead(Json{{"tolerance", 5000}}).tolerance, 5000);
  EXPECT_TRUE(qvLegs{}.asMap().empty());
  EXPECT_EQ(xrayLegsMetaOf(R"({"QVLEGS":{"required":["z"]},"outbounds":[]})").Required,
            (std::vector<std::string>{"z"}));
}

// The check is non-fatal because a fatal one needs a function that returns void.
std::uint64_t hashOf(const std::string& json) {
  auto built = planOf(json);
  EXPECT_FALSE(built.error);
  return built.plan.poolHash;
}

TEST(XrayLegsTest, PoolHashTellsPoolsApartAndIgnoresWhatIsNotThePool) {
  // The base pool has two legs behind one balancer, plus a direct outbound that no rule names.
  const std::string base = R"({"outbounds":[
      {"tag":"a","protocol":"vless","settings":{"vnext":[{"address":"a.example","port":443}]}},
      {"tag":"b","protocol":"trojan","settings":{"servers":[{"address":"b.example","port":443}]}},
      {"tag":"direct","protocol":"freedom"}],
    "routing":{"balancers":[{"tag":"pool","selector":["a","b"]}],
               "rules":[{"network":"tcp,udp","balancerTag":"pool"}]}})";
  const std::uint64_t h = hashOf(base);
  EXPECT_NE(h, 0u);
  // Key order, and outbounds no route reaches.
  EXPECT_EQ(h, hashOf(R"({"routing":{"rules":[{"balancerTag":"pool","network":"tcp,udp"}],
               "balancers":[{"selector":["a","b"],"tag":"pool"}]},
    "outbounds":[
      {"settings":{"vnext":[{"port":443,"address":"a.example"}]},"protocol":"vless","tag":"a"},
      {"protocol":"trojan","tag":"b","settings":{"servers":[{"address":"b.example","port":443}]}},
      {"tag":"direct","protocol":"freedom"},
      {"tag":"spare","protocol":"vmess","settings":{"vnext":[{"address":"c.example","port":1}]}}]})"));

  // Replaces the first match in a copy of the base. The text must occur there: otherwise the
  // search yields npos and replace throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each variant changes one thing that affects how the pool behaves: a cost, the mandate, the
  // tolerance, the probe mode, the default outbound or the rule's network.
  const std::string variants[] = {
      with(R"("outbounds":[)", R"("qvLegs":{"costs":{"b":2}},"outbounds":[)"),
      with(R"("outbounds":[)", R"("qvLegs":{"required":["a"]},"outbounds":[)"),
      with(R"("outbounds":[)", R"("qvLegs":{"tolerance":300},"outbounds":[)"),
      with(R"("outbounds":[)", R"("qvLegs":{"probe":"lazy"},"outbounds":[)"),
      // defaultTag: outbounds[0] no longer a leg.
      with(R"("outbounds":[)", R"("outbounds":[{"tag":"d0","protocol":"freedom"},)"),
      with(R"("network":"tcp,udp")", R"("network":"tcp")"),
  };
  // Variants are compared with the base, not with one another.
  for (const auto& v : variants) EXPECT_NE(hashOf(v), h) << v;
}

TEST(XrayLegsTest, PoolLineShowsKindsEngineAndOrderWithServedTextEscaped) {
  // The first tag holds an escape character, which the line must print as the text \x1b so that a
  // served tag cannot control the terminal. w is a blackhole by now, but its dropped entry
  // remembers the kind, so it is shown as awg!.
  auto built =
      planOf(R"({"qvLegs":{"probe":"lazy","dropped":[{"tag":"w","why":"bad","kind":"awg"}]},
    "outbounds":[
      {"tag":"a\u001b[31m","protocol":"vless"},
      {"tag":"w","protocol":"blackhole"},
      {"tag":"s","protocol":"shadowsocks"}],
    "routing":{"balancers":[{"tag":"p","selector":["a","w","s"]}],"rules":[{"balancerTag":"p"}]}})");
  ASSERT_FALSE(built.error);
  EXPECT_EQ(xrayLegsPoolLine(built.plan),
            "pool: 3 legs (vless awg! ss), engine glue/lazy, order a\\x1b[31m > w > s");
  // Changed on the finished plan, so nothing but the engine part of the line can differ.
  built.plan.engine = false;
  EXPECT_NE(xrayLegsPoolLine(built.plan).find("engine xray"), std::string::npos);
}

TEST(XrayLegsTest, UDPNeverCarried) {
  // Holds just the outbounds member, without braces, so that a case can add routing after it. The
  // default outbound here is a, which can carry UDP.
  const std::string obs =
      R"("outbounds":[{"tag":"a","protocol":"vless"},{"tag":"hole","protocol":"blackhole"}])";
  // An empty want means that some UDP may get through.
  struct Case {
    std::string json, want;
  } cases[] = {
      {"{" + obs + "}", ""},
      {"{" + obs + R"(,"routing":{"rules":[{"network":"udp","outboundTag":"hole"}]}})",
       R"(routing sends all UDP to the blackhole outbound "hole")"},
      {"{" + obs + R"(,"routing":{"rules":[{"outboundTag":"hole"}]}})",
       R"(routing sends all UDP to the blackhole outbound "hole")"},
      {"{" + obs + R"(,"routing":{"rules":[{"network":"tcp","outboundTag":"hole"}]}})", ""},
      // Some UDP passes a rule with a host condition first.
      {"{" + obs +
           R"(,"routing":{"rules":[{"ip":["10.0.0.0/8"],"outboundTag":"a"},{"outboundTag":"hole"}]}})",
       ""},
      {"{" + obs +
           R"(,"routing":{"rules":[{"port":"53","outboundTag":"hole"},{"network":"udp","outboundTag":"hole"}]}})",
       R"(routing sends all UDP to the blackhole outbound "hole")"},
      {"{" + obs + R"(,"routing":{"rules":[{"network":"udp","balancerTag":"p"}]}})", ""},
      {R"({"outbounds":[{"tag":"hole","protocol":"blackhole"},{"tag":"a","protocol":"vless"}],
          "routing":{"rules":[{"network":"tcp","outboundTag":"a"}]}})",
       "no routing rule carries UDP and the default (first) outbound is a blackhole"},
  };
  // Rules count in order. A tcp rule says nothing about UDP, and the ip rule to a lets some UDP
  // out before the blackhole, so both give an empty reason. Sending port 53 to the hole first
  // changes nothing, as the next rule sends the rest there too. A balancer target counts as able
  // to carry UDP. When no rule takes UDP it falls to the first outbound, which is why the last
  // case puts hole first.
  for (const auto& c : cases) EXPECT_EQ(xrayUDPNeverCarried(parseJSON(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace config::xray
