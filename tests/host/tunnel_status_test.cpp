// What `status` shows: the transport's form and first hop without the server or its secrets, the
// JSON form read back by the command, and the provider's answer through a session's phases.
#include "host/tunnel_status.h"

#include <gtest/gtest.h>

#include "host/packet_tunnel_provider.h"
#include "host/vorlane_error.h"
#include "host_fakes.h"

namespace host {
namespace {

// Status output is checked at two levels: the helper functions on literal inputs, then a provider
// built on fakes and driven through start, rerouting, stop and a failed start. Both levels plant
// these two strings in the input and search the output for them, so they must be values that no
// legitimate output contains. StatusRig serves the second level: its ask() fetches a status,
// searches the reply for both strings and returns it parsed, so each phase checked through it gets
// the leak check too.
constexpr const char* kSecret = "s3cret-pass";
constexpr const char* kServer = "198.51.100.7";

TEST(TunnelStatusTest, TransportFormNamesTheFormAndNothingElse) {
  const std::string key = std::string("ss://Y2hhY2hhMjA:") + kSecret + "@" + kServer + ":8388";
  struct Case {
    std::string text;
    std::string form;
  };
  // Each row but the last two is a serialized object whose "transport" is a string or a map. The
  // "$type" row holding the secret guards against echoing that field unchecked: it must come out
  // as "map".
  const Case cases[] = {
      {nlohmann::json{{"transport", key}}.dump(), "ss"},
      {nlohmann::json{{"transport", "vless://id@" + std::string(kServer) + ":443"}}.dump(),
       "vless"},
      {nlohmann::json{{"transport", {{"$type", "xray"}, {"outbounds", nlohmann::json::array()}}}}
           .dump(),
       "xray"},
      // A map given as JSON text.
      {nlohmann::json{{"transport", R"({"$type": "awg", "config": "[Interface]"})"}}.dump(), "awg"},
      // YAML text and maps without a usable "$type" name no form.
      {nlohmann::json{{"transport", "$type: xray\noutbounds: []\n"}}.dump(), "text"},
      {nlohmann::json{{"transport", {{"$type", std::string(kSecret) + " " + kServer}}}}.dump(),
       "map"},
      {nlohmann::json{{"transport", {{"endpoint", kServer}}}}.dump(), "map"},
      // A "scheme" that is no identifier is not taken: it could be anything the user typed.
      {nlohmann::json{{"transport", std::string(kSecret) + " x://y"}}.dump(), "text"},
      {"not json at all", "text"},
      {"", "text"},
  };
  for (const auto& c : cases) {
    auto form = transportFormOf(c.text);
    EXPECT_EQ(form, c.form) << c.text;
    // Equality already rules out a leak for the rows as they stand; these searches also catch a
    // new row whose expected form itself contains the secret or the server.
    EXPECT_EQ(form.find(kSecret), std::string::npos);
    EXPECT_EQ(form.find(kServer), std::string::npos);
  }
}

TEST(TunnelStatusTest, FirstHopKeepsOnlyThePortAndVerdictsTheirWord) {
  // An empty hop stays empty, so "no hop" remains distinct from a hidden one. 99999 is above
  // 65535, so that port is dropped while the host is still replaced. The IPv6 row shows that
  // colons inside the brackets are not taken for the port separator.
  const std::pair<std::string, std::string> hops[] = {{"198.51.100.7:8388", "[server]:8388"},
                                                      {"[2001:db8::1]:443", "[server]:443"},
                                                      {"vpn.example.com:443", "[server]:443"},
                                                      {"", ""},
                                                      {"no-port-here", "[server]"},
                                                      {"host:99999", "[server]"}};
  for (const auto& [in, out] : hops) EXPECT_EQ(redactFirstHop(in), out) << in;
  // The number and colon are dropped, and a bare word passes as it is. An unknown word such as
  // "maybe" gives an empty string instead of being passed on.
  const std::pair<std::string, std::string> verdicts[] = {{"3:supported", "supported"},
                                                          {"12:unsupported", "unsupported"},
                                                          {"1:pending", "pending"},
                                                          {"", ""},
                                                          {"7:maybe", ""},
                                                          {"supported", "supported"}};
  for (const auto& [in, out] : verdicts) EXPECT_EQ(udpVerdictWord(in), out) << in;
}

TEST(TunnelStatusTest, JsonRoundTripAndTolerantReading) {
  TunnelStatus s;
  s.state = "connected";
  s.transportForm = "ss";
  s.route = "tunneled";
  s.firstHop = "[server]:8388";
  // Larger than 32 bits can hold (4294967295), so narrowing anywhere in the JSON or text path
  // would change the number and fail the test.
  s.bytesUp = 1234567890123ull;
  s.bytesDown = 42;
  s.failedTunWrites = 3;
  s.ipv6Refused = 9;
  s.udpSupported = true;
  s.udpVerdict = "supported";
  s.lastError = nlohmann::json{{"errorCode", "ERR_X"}, {"errorJson", "{}"}};
  auto back = tunnelStatusFromJson(nlohmann::json::parse(s.toJson().dump()));
  // Both sides come from toJson(), so a field it leaves out would be missing from both and go
  // unnoticed here. A new field needs its own check.
  EXPECT_EQ(back.toJson(), s.toJson());
  auto text = s.toText();
  for (const char* part :
       {"state: connected\n", "transport: ss, route tunneled, first hop [server]:8388\n",
        "traffic: up 1234567890123 bytes, down 42 bytes, 3 packets not written to the TUN, 9 IPv6",
        "udp: on (verdict supported)\n", "last error: ERR_X {}\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }

  // Fields of the wrong kind or missing keep their defaults; nothing throws.
  for (const char* doc : {R"({"state": 5, "traffic": {"up": -1, "down": "x"}, "udp": []})",
                          R"([1, 2])", R"({"transport": "ss://secret"})", "null"}) {
    // All four documents are valid JSON, so parse() succeeds and only the reader's tolerance is
    // tested. The -1 must read as 0, not wrap to a huge unsigned count.
    auto r = tunnelStatusFromJson(nlohmann::json::parse(doc));
    EXPECT_EQ(r.state, "") << doc;
    EXPECT_EQ(r.bytesUp, 0u) << doc;
    EXPECT_EQ(r.transportForm, "") << doc;
    EXPECT_FALSE(r.lastError) << doc;
  }
  TunnelStatus idle;
  idle.state = "not running";
  EXPECT_NE(idle.toText().find("last error: none\n"), std::string::npos);
  EXPECT_TRUE(idle.toJson()["lastError"].is_null());
  // Text that does not parse is kept under "record" instead of being dropped.
  EXPECT_EQ(lastErrorRecord("not json")->at("record"), "not json");
  auto redacted =
      lastErrorRecord(R"({"errorCode": "ERR_X", "errorJson": "dial 198.51.100.7:8388"})");
  EXPECT_EQ(redacted->at("errorCode"), "ERR_X");
  EXPECT_EQ(redacted->at("errorJson").get<std::string>().find(kServer), std::string::npos)
      << redacted->dump();
}

struct StatusRig {
  std::shared_ptr<testing::FakePlatform> platform = std::make_shared<testing::FakePlatform>();
  std::shared_ptr<testing::FakeCore> core = std::make_shared<testing::FakeCore>();
  std::shared_ptr<HostBridge> bridge;
  std::shared_ptr<PacketTunnelProvider> provider;

  // The raw secret and address go into the profile, and the address into the core's first hop as
  // well, so a reply is clean only if both sources are redacted. The fakes are shared with the
  // bridge and provider, so a test can still change them after construction, before it starts the
  // tunnel.
  StatusRig() {
    platform::ProtocolConfiguration p;
    const std::string key = std::string("ss://Y2hhY2hh:") + kSecret + "@" + kServer + ":8388";
    p.providerConfiguration = {{"id", "tid"},
                               {"transport", nlohmann::json{{"transport", key}}.dump()}};
    platform->profile = p;
    core->clientInfo = {net::ConnType::kTunneled, std::string(kServer) + ":8388"};
    core->deferredVerdict = "2:unsupported";
    bridge = std::make_shared<HostBridge>(core, testing::fakeEnvironment());
    provider = std::make_shared<PacketTunnelProvider>(platform, bridge);
  }
  nlohmann::json ask() {
    std::optional<std::string> reply;
    // The handler writes to a local by reference, so it has to run before handleAppMessage
    // returns.
    provider->handleAppMessage(kFetchTunnelStatusMessage,
                               [&](std::optional<std::string> r) { reply = std::move(r); });
    EXPECT_TRUE(reply);
    if (reply) {
      EXPECT_EQ(reply->find(kSecret), std::string::npos) << *reply;
      EXPECT_EQ(reply->find(kServer), std::string::npos) << *reply;
    }
    // Without a reply this parses "{}", so the caller's comparisons fail on null values instead of
    // the parse throwing.
    return nlohmann::json::parse(reply.value_or("{}"));
  }
};

TEST(TunnelStatusTest, TheProviderAnswersThroughTheSession) {
  StatusRig r;
  auto before = r.ask();
  EXPECT_EQ(before["state"], "stopped");
  EXPECT_EQ(before["transport"]["route"], "");  // nothing connected yet

  // The completion is ignored: the next ask() relies on the start having finished when this call
  // returns.
  r.provider->startTunnel({}, [](platform::SystemErrorRef) {});
  auto up = r.ask();
  EXPECT_EQ(up["state"], "connected");
  EXPECT_EQ(up["transport"]["form"], "ss");
  EXPECT_EQ(up["transport"]["route"], "tunneled");
  EXPECT_EQ(up["transport"]["firstHop"], "[server]:8388");
  EXPECT_EQ(up["udp"]["supported"], true);  // the start's check found UDP working
  // This is the rig's "2:unsupported" without its number. It disagrees with the supported flag on
  // purpose, so mixing up the two fields would fail.
  EXPECT_EQ(up["udp"]["verdict"], "unsupported");
  EXPECT_TRUE(up["traffic"]["up"].is_number_unsigned());
  EXPECT_TRUE(up["lastError"].is_null());

  // Cleared settings (an unsatisfied path) show as reasserting.
  r.provider->startRouting(std::nullopt, [](platform::SystemErrorRef) {});
  EXPECT_EQ(r.ask()["state"], "reasserting");
  // Applying the bridge's settings again ends the reasserting state without a new start.
  r.provider->startRouting(r.bridge->getTunnelNetworkSettings(), [](platform::SystemErrorRef) {});
  EXPECT_EQ(r.ask()["state"], "connected");

  r.provider->stopTunnel(platform::kStopReasonUserInitiated, [] {});
  EXPECT_EQ(r.ask()["state"], "stopped");
}

TEST(TunnelStatusTest, AFailedStartShowsItsStoredError) {
  StatusRig r;
  // The message contains the server's address so that redaction of a stored error is exercised.
  r.core->tcpError = platerrors::NewPlatformError(platerrors::ProxyServerUnreachable,
                                                  "cannot reach " + std::string(kServer) + ":8388");
  r.provider->startTunnel({}, [](platform::SystemErrorRef) {});
  auto failed = r.ask();
  EXPECT_EQ(failed["state"], "failed");
  // Fatal because reading errorJson as a string further down would throw on a null lastError.
  ASSERT_TRUE(failed["lastError"].is_object()) << failed.dump();
  EXPECT_EQ(failed["lastError"]["errorCode"], "ERR_PROXY_SERVER_UNREACHABLE");
  // The record the app fetches keeps its words; the status shows them redacted (ask() checks
  // the server's address is not in the reply).
  auto stored = nlohmann::json::parse(*loadLastErrorToIPCResponse(*r.bridge->env().ownDefaults));
  // The address is still in the stored record, so the redaction seen in the reply happens when the
  // status is made, not when the error is saved.
  EXPECT_NE(stored["errorJson"].get<std::string>().find(kServer), std::string::npos);
  EXPECT_NE(failed["lastError"]["errorJson"].get<std::string>().find("cannot reach "),
            std::string::npos)
      << failed.dump();
}

}  // namespace
}  // namespace host
