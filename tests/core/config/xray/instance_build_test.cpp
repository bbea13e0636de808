// Building the engine instance of an xray transport with this build's engine: the plan, the log
// file refusals, the record the transport keeps, and the reuse key.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/xray/instance_build.h"
#include "core/config/xray/legs_parse.h"
#include "engines/xray/instance.h"
#include "net/protector.h"
#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// This is a bare object member without surrounding braces, so it can only be spliced in after a
// comma inside a vnext entry, as vlessOut does.
constexpr const char* kUser =
    R"("users":[{"id":"27848739-7e62-4138-9fd3-098a63964b6b","encryption":"none"}])";

// The extra text lands after the closing brace of settings, at the top level of the outbound, so
// it must begin with its own comma, as in `,"mux":{"enabled":true}`. Left empty, it gives a plain
// outbound on port 443.
std::string vlessOut(const std::string& tag, const std::string& host,
                     const std::string& extra = "") {
  return R"({"tag":")" + tag + R"(","protocol":"vless","settings":{"vnext":[{"address":")" + host +
         R"(","port":443,)" + kUser + "}]}" + extra + "}";
}

// The build inputs hold raw pointers to the clock, the protector and the engine, so nothing built
// from them may outlive the fixture. Members are destroyed in reverse order: the engine goes first
// and the io_context last, after everything that was handed its executor.
class XrayInstanceBuildTest : public ::testing::Test {
 protected:
  // Glue mode is on unless a test turns it off. The log path is set for every build, which is what
  // lets a test look for it in the resulting JSON.
  XrayBuildInputs inputs(std::string json, bool glue = true) {
    XrayBuildInputs in;
    in.json = std::move(json);
    in.engineLogPath = "/var/log/vl/engine.log";
    in.glue = glue;
    in.engine = &engine_;
    in.options.env = net::Env{io_.get_executor(), &clock_, &protector_, nullptr};
    return in;
  }

  boost::asio::io_context io_;
  util::ManualClock clock_;
  net::SocketProtector protector_;
  engines::xray::XrayEngine engine_;
};

// One pool mixes a muxed leg, a leg the engine cannot build and a plain leg, so the pool-wide
// flags can be told apart from the per-outbound shapes.
TEST_F(XrayInstanceBuildTest, BuildsThePoolAndRecordsItsShape) {
  auto built = xrayBuildInstance(
      inputs(R"({"outbounds":[)" + vlessOut("a", "a.example", R"(,"mux":{"enabled":true})") + "," +
             vlessOut("r", "r.example", R"(,"streamSettings":{"security":"reality"})") + "," +
             vlessOut("g", "g.example") + R"(,{"tag":"direct","protocol":"freedom"}],
      "routing":{"balancers":[{"tag":"p","selector":["a","r","g"]}],"rules":[{"network":"tcp,udp","balancerTag":"p"}]}})"));
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_TRUE(built->inst);
  EXPECT_TRUE(built->hasDirect);
  // One muxed outbound is enough to set the flag for the whole instance; only a enables mux here.
  EXPECT_TRUE(built->muxed);
  EXPECT_TRUE(built->shared);
  EXPECT_TRUE(built->obShapes.at("a").muxed);
  // The pool counts as shared while g, which has no mux, keeps its own unshared record.
  EXPECT_FALSE(built->obShapes.at("g").shared);
  // The first hop comes from the first outbound in the list: address a.example and port 443 joined
  // by a colon.
  EXPECT_EQ(built->firstHop, "a.example:443");
  EXPECT_TRUE(built->plan.leg("r")->broken);
  ASSERT_FALSE(built->planNotes.empty());
  // A rfind that starts at 0 and returns 0 is a prefix test; the rest of the note is the engine's
  // own wording and stays unpinned.
  EXPECT_EQ(built->planNotes[0].rfind("leg r did not build: ", 0), 0u);
  // The engine's error log points at the client's own file.
  EXPECT_NE(built->json.find(R"("error":"/var/log/vl/engine.log")"), std::string::npos);
  // The balancer keeps running on its usable members.
  EXPECT_TRUE(built->inst->SetOverrideTarget("p", "g"));
  // The override pins the balancer to one member, so the result does not depend on its strategy. A
  // missing pick turns into "?", which fails as a readable mismatch.
  EXPECT_EQ(built->inst->PickTag(net::Network::kTcp, 443).value_or("?"), "g");
  built->inst->Close();
}

// The AWG outbound comes first, so it would be the default route, yet the engine cannot hold it.
// The only rule covers UDP, which leaves TCP to show where unmatched traffic goes.
TEST_F(XrayInstanceBuildTest, AnAWGLegInFrontLeavesTheEngineTheBlackholeAsItsDefault) {
  const std::string awg =
      R"({"tag":"w","protocol":"awg","settings":{"privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
      R"("address":["10.8.0.2/32"],"peers":[{"publicKey":"ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",)"
      R"("endpoint":"198.51.100.7:51820"}]}})";
  auto built =
      xrayBuildInstance(inputs(R"({"outbounds":[)" + awg + "," + vlessOut("a", "a.example") +
                               R"(],"routing":{"rules":[{"network":"udp","outboundTag":"a"}]}})"));
  ASSERT_TRUE(built) << built.error().text();
  // leg() returns a pointer that is null for an unknown tag, so this has to stop the test before
  // the next line dereferences it.
  ASSERT_TRUE(built->plan.leg("w"));
  EXPECT_TRUE(built->plan.leg("w")->awg);
  EXPECT_TRUE(built->shared);
  // TCP falls to the catch-all for the AWG leg, whose handler the pool adds; UDP has its rule.
  EXPECT_EQ(built->inst->PickTag(net::Network::kTcp, 443).value_or("?"), "w");
  EXPECT_EQ(built->inst->PickTag(net::Network::kUdp, 443).value_or("?"), "a");
  built->inst->Close();
}

// Each case must fail to build. An empty expected error means only the "parse xray config: "
// prefix is checked, because two outbounds with the same tag are rejected in the loader's own
// words.
TEST_F(XrayInstanceBuildTest, Refusals) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"log":{"access":"/tmp/a.log"},"outbounds":[)" + vlessOut("a", "a.example") + "]}",
       "xray config names an access-log file: refused, this client keeps the access log off"},
      {R"({"outbounds":[)" + vlessOut("a", "a.example", R"(,"streamSettings":{"network":"grpc"})") +
           "]}",
       // No usable leg and the engine refuses the whole configuration: its own words.
       "parse xray config: failed to build outbound config with tag a: xray-schema engine: gRPC is "
       "not supported by this build"},
      {R"({"outbounds":[)" + vlessOut("a", "a.example") + R"(,)" + vlessOut("a", "b.example") +
           "]}",
       ""},  // the engine's own loader error, whatever its words
  };
  for (const auto& c : cases) {
    // Glue is off, so the plan adds no blackhole of its own and the engine judges the pool as it
    // was written.
    auto built = xrayBuildInstance(inputs(c.json, false));
    ASSERT_FALSE(built) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(built.error().text(), c.error);
    } else {
      EXPECT_EQ(built.error().text().rfind("parse xray config: ", 0), 0u) << built.error().text();
    }
  }
  // The client's own error log is the one file allowed; any other is refused before the engine
  // sees the configuration.
  auto in = inputs(R"({"outbounds":[)" + vlessOut("a", "a.example") + "]}", false);
  // The outbound is the one from the first case with the log block left out. That it builds shows
  // the refusal came from the access log and not from the outbound.
  auto ok = xrayBuildInstance(in);
  ASSERT_TRUE(ok) << ok.error().text();
  ok->inst->Close();
}

// The key compares text, not meaning: a single trailing space in the JSON already gives another
// key, and so another instance.
TEST_F(XrayInstanceBuildTest, ReuseKeyCoversEverythingThatShapesTheInstance) {
  const std::string json = R"({"outbounds":[]})";
  const std::string base = xrayReuseKey(json, {}, {});
  EXPECT_EQ(base, xrayReuseKey(json, {}, {}));
  // The explicit length 5 keeps the NUL that separates the type name from the JSON; built from a
  // plain C string, the prefix would stop at "xray".
  EXPECT_EQ(base.rfind(std::string("xray\0", 5) + json, 0), 0u);
  // Each variant changes one input: the JSON, either field of the second argument, or either flag
  // of the third. If one dropped out of the key, two differently shaped instances would compare
  // equal.
  for (const auto& other :
       {xrayReuseKey(json + " ", {}, {}), xrayReuseKey(json, {"raw", false}, {}),
        xrayReuseKey(json, {"", true}, {}), xrayReuseKey(json, {}, {true, false}),
        xrayReuseKey(json, {}, {false, true})}) {
    EXPECT_NE(other, base);
  }
}

// The first hop is read from the parsed YAML alone, with no engine involved.
TEST_F(XrayInstanceBuildTest, FirstHopForParse) {
  // The freedom outbound comes first but has no server, so it is passed over and the trojan server
  // supplies t.example:8443.
  auto node = configyaml::ParseConfigYAML(
      "$type: xray\noutbounds:\n  - {tag: x, protocol: freedom}\n  - {tag: a, protocol: trojan, "
      "settings: {servers: [{address: 't.example', port: 8443}]}}\n");
  ASSERT_TRUE(node);
  auto hop = XrayFirstHopForParse(*node);
  ASSERT_TRUE(hop) << hop.error().text();
  EXPECT_TRUE(hop->isXray);
  EXPECT_EQ(hop->firstHop, "t.example:8443");
  auto bad = XrayFirstHopForParse(*configyaml::ParseConfigYAML("$type: xray\noutbounds: []\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid xray config: xray config has no outbounds");
  // A node of another type is a successful answer with isXray false, not an error, unlike an xray
  // node with no outbounds.
  auto other = XrayFirstHopForParse(*configyaml::ParseConfigYAML("$type: awg\n"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->isXray);
}

}  // namespace
}  // namespace config::xray
