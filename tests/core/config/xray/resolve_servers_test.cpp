// Server names of an xray configuration resolved before a build: which names are asked, how long
// the build waits for them, what the configuration looks like afterwards (addresses in, names
// pinned, nothing served overwritten), the download legs with their memo, and re-dials that fall
// back to the last-known address. The resolver is scripted and time is a ManualClock.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/resolve_servers.h"
#include "net/resolver.h"
#include "util/clock.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// What the scripted resolver does for one name.
struct Script {
  // kFail is the default, so a name that a test did not script fails its lookup instead of hanging
  // or answering.
  enum Kind { kAnswer, kFail, kNever, kStubborn } kind = kFail;
  // Handed on in this order, which lets a test put an IPv6 address ahead of an IPv4 one. Each must
  // be a valid literal, as make_address throws on anything else.
  std::vector<std::string> ips;
  util::Duration after{};  // kAnswer: delay before answering; kStubborn: when it gives up
};

Script answer(std::vector<std::string> ips, util::Duration after = {}) {
  return Script{Script::kAnswer, std::move(ips), after};
}
Script fails() {
  return Script{Script::kFail, {}, {}};
}
// Waits for its context and ends with its error.
Script never() {
  return Script{Script::kNever, {}, {}};
}
// Ignores its context and fails after `after`.
Script stubborn(util::Duration after) {
  return Script{Script::kStubborn, {}, after};
}

// Answers from a table keyed by the exact spelling of the name and logs every question. Delays run
// on the test's clock, so a lookup that takes 30 s costs no real time and ends only when the test
// advances the clock.
class ScriptedResolver final : public net::Resolver {
 public:
  explicit ScriptedResolver(util::Clock& clock) : clock_(clock) {}

  // Replaces any earlier script for the name. A lookup already under way keeps the copy it took
  // when it started.
  void set(const std::string& name, Script s) {
    std::lock_guard lock(mu_);
    script_[name] = std::move(s);
  }
  // Hands over the log and empties it, so each call reports just the lookups since the previous
  // one. Sorting removes the dependence on the order in which parallel lookups start; repeats are
  // kept, so a name asked twice is seen twice.
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    auto out = std::exchange(asked_, {});
    std::sort(out.begin(), out.end());
    return out;
  }

  util::Task<util::Result<std::vector<boost::asio::ip::address>>> Resolve(
      util::Context ctx, std::string host) override {
    Script s;
    {
      // The lock covers only the log and the copying of the script. It is released before the
      // first co_await, since a mutex held across a suspension could block set or asked on the
      // same thread.
      std::lock_guard lock(mu_);
      // Logged before the script is looked up, so questions for unscripted names are noticed as
      // well.
      asked_.push_back(host);
      if (auto it = script_.find(host); it != script_.end()) s = it->second;
    }
    if (s.kind == Script::kStubborn) {
      // Clock::sleep keeps a reference to its context: a named one, alive across the wait.
      const util::Context deaf = util::Context::background();
      auto nap = clock_.sleep(deaf, s.after);
      co_await std::move(nap);
      co_return util::fail("lookup " + host + ": gave up");
    }
    if (s.kind == Script::kNever) {
      // Nothing but the end of the context finishes this lookup, so a caller that passes no
      // deadline and no cancellation would wait for good.
      auto waiting = ctx.wait();
      auto err = co_await std::move(waiting);
      co_return util::fail(err);
    }
    if (s.after > util::Duration::zero()) {
      // This wait does follow the context: if the caller's deadline comes before the delay is
      // over, the sleep returns an error and the scripted addresses are never delivered.
      auto nap = clock_.sleep(ctx, s.after);
      auto slept = co_await std::move(nap);
      if (!slept) co_return util::fail(slept.error());
    }
    if (s.kind == Script::kFail) co_return util::fail("lookup " + host + ": no such host");
    std::vector<boost::asio::ip::address> out;
    for (const auto& ip : s.ips) out.push_back(make_address(ip));
    co_return out;
  }

 private:
  util::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Script> script_;
  std::vector<std::string> asked_;
};

// The value at a JSON pointer: a string as it is, anything else encoded, "<absent>" when missing.
std::string at(const std::string& json, const std::string& pointer) {
  // Failures become marker strings rather than exceptions, so a wrong path shows up as a readable
  // mismatch in EXPECT_EQ. A string and a number with the same digits look alike here: "443" and
  // 443 both give 443.
  auto r = xrayJSONReadValue(json);
  if (!r) return "<bad json>";
  Json::json_pointer p(pointer);
  if (!r->value.contains(p)) return "<absent>";
  const Json& v = r->value.at(p);
  return v.is_string() ? v.get<std::string>() : xrayJSONEncode(v);
}

// Joins ready-made outbound objects in the given order, so the position in the list is the index
// used in the JSON pointers of the tests.
std::string config(const std::vector<std::string>& outbounds) {
  std::string out = R"({"outbounds":[)";
  for (std::size_t i = 0; i < outbounds.size(); ++i) out += (i ? "," : "") + outbounds[i];
  return out + "]}";
}

// Drives the coroutine under test by hand on one thread: settle runs whatever is ready, and
// resolve moves the manual clock between rounds. The memo and the last-known addresses belong to
// the fixture, so they carry over between resolve calls of one test but start empty in the next
// test.
class ResolveServersTest : public testing::Test {
 protected:
  // Runs what is ready; nothing here waits on real I/O, so an empty queue means settled.
  void settle() {
    // The bound keeps a handler that reposts itself forever from hanging the test.
    for (int i = 0; i < 1000; ++i) {
      // poll marks the io_context as stopped once it runs out of work, and a stopped context runs
      // nothing more; without the restart, handlers posted after a clock step would never run.
      io.restart();
      if (io.poll() == 0) return;
    }
  }

  // took is time on the manual clock, not real time, and is measured in the 100 ms steps that
  // resolve advances by.
  struct Outcome {
    XrayResolveResult result;
    util::Duration took{};
  };

  // Passes pointers to the fixture's own clock, memo and address store, so what one build learns
  // is there for the next. redial is off unless asked for, which means an ordinary build.
  XrayResolveDeps deps(bool redial = false) {
    XrayResolveDeps d;
    d.resolver = resolver;
    d.clock = &clock;
    d.redial = redial;
    d.downloadMemo = &memo;
    d.lastKnown = &lastKnown;
    return d;
  }

  // Starts the resolution, then alternates between advancing the clock and running handlers until
  // a result or an exception arrives. Durations expected by the tests should be multiples of 100
  // ms: an answer due at 6500 ms is seen at exactly 6.5 s, one due at 6550 ms would be seen at 6.6
  // s.
  Outcome resolve(const std::string& json, XrayResolveDeps d,
                  util::Context ctx = util::Context::background()) {
    const auto started = clock.now();
    std::optional<XrayResolveResult> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, xrayResolveServersIn(ctx, json, std::move(d)),
                          [&](std::exception_ptr e, XrayResolveResult r) {
                            failure = e;
                            if (!e) result = std::move(r);
                          });
    // Run once before the clock moves, so lookups that answer or fail at once finish with a
    // duration of exactly zero.
    settle();
    // The 20 s limit lies well above the 7 s a build may wait, so reaching it means the resolution
    // is stuck, not slow.
    while (!result && !failure && clock.now() - started < 20s) {
      clock.advance(100ms);
      settle();
    }
    // Rethrown on the test's own stack, where the test framework reports it as a failure of this
    // test.
    if (failure) std::rethrow_exception(failure);
    EXPECT_TRUE(result) << "still resolving after 20 s";
    return Outcome{result ? std::move(*result) : XrayResolveResult{}, clock.now() - started};
  }

  boost::asio::io_context io;
  util::ManualClock clock;
  // Built from a reference to clock, so clock has to stay declared above it: members are
  // initialised in order of declaration.
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>(clock);
  XrayDownloadLookupMemo memo;
  XrayLastKnownAddrs lastKnown;
};

// The result is meant for display or comparison as host:port, so different spellings must end up
// the same: the protocol and an awg endpoint are trimmed, a port may be 443, "993" or 443.0, and
// an IPv6 address gets brackets unless it already has them. Without a usable port the host stands
// alone, and an outbound with no server gives an empty string.
TEST(XrayServerHostPort, ReadsTheServerEntryOfEachForm) {
  struct Case {
    const char* outbound;
    const char* want;
  };
  const Case cases[] = {
      {R"({"protocol":"vless","settings":{"address":"a.example","port":443,"id":"u"}})",
       "a.example:443"},
      {R"({"protocol":" VMess ","settings":{"vnext":[{"address":"b.example","port":8443}]}})",
       "b.example:8443"},
      {R"({"protocol":"trojan","settings":{"servers":[{"address":"c.example","port":"993"}]}})",
       "c.example:993"},
      {R"({"protocol":"shadowsocks","settings":{"address":"2001:db8::1","port":8388}})",
       "[2001:db8::1]:8388"},
      {R"({"protocol":"socks","settings":{"address":"[2001:db8::2]","port":1080}})",
       "[2001:db8::2]:1080"},
      {R"({"protocol":"http","settings":{"address":"d.example"}})", "d.example"},
      {R"({"protocol":"vless","settings":{"address":"e.example","port":""}})", "e.example"},
      {R"({"protocol":"vless","settings":{"address":"f.example","port":443.0}})", "f.example:443"},
      // The flat form needs a non-empty address; otherwise the lists count.
      {R"({"protocol":"vless","settings":{"address":"","vnext":[{"address":"g.example","port":1}]}})",
       "g.example:1"},
      {R"({"protocol":"vmess","settings":{"vnext":["junk",{"address":"h.example","port":2}]}})",
       "h.example:2"},
      // Only server protocols have a flat form: a DNS outbound's address is not a server.
      {R"({"protocol":"dns","settings":{"address":"1.1.1.1","port":53}})", ""},
      {R"({"protocol":"freedom","settings":{}})", ""},
      {R"({"protocol":"vless"})", ""},
      {R"({"protocol":"awg","settings":{"peers":[{"endpoint":" 198.51.100.7:51820 "}]}})",
       "198.51.100.7:51820"},
  };
  for (const auto& c : cases) {
    auto ob = xrayJSONReadValue(c.outbound);
    // ASSERT, because the next line dereferences the parsed value.
    ASSERT_TRUE(ob) << c.outbound;
    EXPECT_EQ(xrayServerHostPort(ob->value), c.want) << c.outbound;
  }
}

// Security and network are handled separately: security picks tlsSettings or realitySettings for
// serverName, network picks the field for the host or authority. So ws with tls and a served host
// still gets a serverName. A blank name counts as missing, while a Host header in any letter case
// counts as present. An existing splithttpSettings block is reused; when there is none, the new
// block is called xhttpSettings even for network "splithttp".
TEST(XrayPinDomain, KeepsTheNameWhereTheNetworkAndSecurityLookForIt) {
  struct Case {
    const char* streamSettings;
    const char* want;  // streamSettings afterwards
  };
  const Case cases[] = {
      {R"({"security":"tls"})", R"({"security":"tls","tlsSettings":{"serverName":"n.example"}})"},
      {R"({"security":"TLS","tlsSettings":{"serverName":"served.example"}})",
       R"({"security":"TLS","tlsSettings":{"serverName":"served.example"}})"},
      {R"({"security":"tls","tlsSettings":{"serverName":" "}})",
       R"({"security":"tls","tlsSettings":{"serverName":"n.example"}})"},
      {R"({"security":"reality","realitySettings":{"publicKey":"k"}})",
       R"({"realitySettings":{"publicKey":"k","serverName":"n.example"},"security":"reality"})"},
      {R"({"network":"ws"})", R"({"network":"ws","wsSettings":{"host":"n.example"}})"},
      {R"({"network":"websocket","wsSettings":{"headers":{"HOST":"h.example"}}})",
       R"({"network":"websocket","wsSettings":{"headers":{"HOST":"h.example"}}})"},
      {R"({"network":"ws","security":"tls","wsSettings":{"host":"w.example"}})",
       R"({"network":"ws","security":"tls","tlsSettings":{"serverName":"n.example"},)"
       R"("wsSettings":{"host":"w.example"}})"},
      {R"({"network":"grpc"})", R"({"grpcSettings":{"authority":"n.example"},"network":"grpc"})"},
      {R"({"network":"gun","grpcSettings":{"serviceName":"s"}})",
       R"({"grpcSettings":{"authority":"n.example","serviceName":"s"},"network":"gun"})"},
      {R"({"network":"httpupgrade"})",
       R"({"httpupgradeSettings":{"host":"n.example"},"network":"httpupgrade"})"},
      {R"({"network":"xhttp","splithttpSettings":{"path":"/p"}})",
       R"({"network":"xhttp","splithttpSettings":{"host":"n.example","path":"/p"}})"},
      {R"({"network":"splithttp"})",
       R"({"network":"splithttp","xhttpSettings":{"host":"n.example"}})"},
      {R"({"network":"tcp","security":"none"})", R"({"network":"tcp","security":"none"})"},
      // A value of another kind is the engine's to refuse, not ours to replace.
      {R"({"security":"tls","tlsSettings":"odd"})", R"({"security":"tls","tlsSettings":"odd"})"},
  };
  for (const auto& c : cases) {
    auto ss = xrayJSONReadValue(c.streamSettings);
    ASSERT_TRUE(ss);
    // ob holds a copy of the parsed settings, so ss->value keeps the state before pinning for the
    // comparison below.
    Json ob = {{"protocol", "vless"}, {"streamSettings", ss->value}};
    const bool changed = xrayPinDomain(ob, "n.example");
    EXPECT_EQ(xrayJSONEncode(ob["streamSettings"]), c.want) << c.streamSettings;
    // The return value must be true exactly when the text differs. This works only if the
    // unchanged cases are written in the encoder's form, compact and with sorted keys.
    EXPECT_EQ(changed, std::string(c.want) != xrayJSONEncode(ss->value)) << c.streamSettings;
  }
  Json bare = {{"protocol", "vless"}};
  EXPECT_FALSE(xrayPinDomain(bare, "n.example"));
  EXPECT_EQ(xrayJSONEncode(bare), R"({"protocol":"vless"})") << "no streamSettings made up";
}

// A name is looked up here unless the outbound is chained through an existing one and leaves
// resolution to the far end. For a chain made by dialerProxy or with transportLayer, a
// domainStrategy such as UseIP or UseIPv4 brings the lookup back here, while "asis" or none does
// not. Literal addresses and the dns outbound cause no lookup.
TEST_F(ResolveServersTest, AsksEachServerNameOnceExceptWhereTheFarEndResolves) {
  // IPv6 comes first on purpose: the outbounds must still receive the IPv4 address. v6only.example
  // shows that IPv6 is taken when there is nothing else.
  resolver->set("Srv.Example", answer({"2001:db8::2", "198.51.100.1"}));
  resolver->set("local.example", answer({"198.51.100.4"}));
  resolver->set("dangling.example", answer({"198.51.100.6"}));
  resolver->set("tl.example", answer({"198.51.100.7"}));
  resolver->set("v6only.example", answer({"2001:db8::7"}));
  const std::string json = config({
      R"({"tag":"a","protocol":"vless","settings":{"address":"Srv.Example","port":443},)"
      R"("streamSettings":{"network":"ws","security":"tls"}})",
      R"({"tag":"b","protocol":"vmess","settings":{"vnext":[{"address":"srv.example","port":8443}]},)"
      R"("streamSettings":{"network":"grpc","security":"reality",)"
      R"("realitySettings":{"serverName":"camo.example"}}})",
      R"({"tag":"c","protocol":"trojan","settings":{"servers":[{"address":"203.0.113.5","port":1}]}})",
      // Chained at the proxy layer: the hop resolves it.
      R"({"tag":"d","protocol":"vless","settings":{"address":"hop.example","port":443},)"
      R"("proxySettings":{"tag":"a"}})",
      // Chained below the proxy, but its own sockopt resolves names: resolved here.
      R"({"tag":"e","protocol":"vless","settings":{"address":"local.example","port":443},)"
      R"("streamSettings":{"sockopt":{"dialerProxy":"a","domainStrategy":"UseIPv4"}}})",
      R"({"tag":"f","protocol":"vless","settings":{"address":"asis.example","port":443},)"
      R"("streamSettings":{"sockopt":{"dialerProxy":"a","domainStrategy":"asis"}}})",
      // A hop that names no outbound chains nothing.
      R"({"tag":"g","protocol":"vless","settings":{"address":"dangling.example","port":443},)"
      R"("proxySettings":{"tag":"nowhere"}})",
      R"({"tag":"h","protocol":"vless","settings":{"address":"tl.example","port":443},)"
      R"("proxySettings":{"tag":"a","transportLayer":true},)"
      R"("streamSettings":{"sockopt":{"domainStrategy":"UseIP"}}})",
      R"({"tag":"p","protocol":"vless","settings":{"address":"plain-chain.example","port":443},)"
      R"("proxySettings":{"tag":"a","transportLayer":true}})",
      R"({"tag":"dns-out","protocol":"dns","settings":{"address":"dns.example"}})",
      R"({"tag":"i","protocol":"vless","settings":{"address":"[2001:db8::1]","port":443}})",
      R"({"tag":"j","protocol":"socks","settings":{"servers":[{"address":"v6only.example","port":1}]},)"
      R"("streamSettings":{"network":"httpupgrade"}})",
  });
  auto out = resolve(json, deps());
  // Srv.Example and srv.example count as one name, asked in the spelling met first. It heads the
  // list because upper-case letters sort before lower-case ones.
  EXPECT_EQ(resolver->asked(),
            (std::vector<std::string>{"Srv.Example", "dangling.example", "local.example",
                                      "tl.example", "v6only.example"}));
  const auto& j = out.result.json;
  EXPECT_TRUE(out.result.changed);
  EXPECT_TRUE(out.result.notes.empty());
  // Counts names, not outbounds: six outbounds are rewritten, but two of them share a name, which
  // leaves 5.
  EXPECT_EQ(out.result.serverNamesResolved, 5);
  // Names deliberately left to the far end, such as hop.example and asis.example, do not count as
  // left over.
  EXPECT_EQ(out.result.serverNamesLeft, 0);
  struct Field {
    const char* pointer;
    const char* want;
  };
  // Pointers use the position in the list above, so 7 is tag h, 8 is tag p and 11 is tag j.
  // Outbounds 0 and 1 share one answer, yet each is pinned to the name in its own spelling, and
  // the served camo.example is not overwritten.
  const Field fields[] = {
      {"/outbounds/0/settings/address", "198.51.100.1"},
      {"/outbounds/0/streamSettings/tlsSettings/serverName", "Srv.Example"},
      {"/outbounds/0/streamSettings/wsSettings/host", "Srv.Example"},
      {"/outbounds/1/settings/vnext/0/address", "198.51.100.1"},
      {"/outbounds/1/streamSettings/realitySettings/serverName", "camo.example"},
      {"/outbounds/1/streamSettings/grpcSettings/authority", "srv.example"},
      {"/outbounds/2/settings/servers/0/address", "203.0.113.5"},
      {"/outbounds/3/settings/address", "hop.example"},
      {"/outbounds/4/settings/address", "198.51.100.4"},
      {"/outbounds/5/settings/address", "asis.example"},
      {"/outbounds/6/settings/address", "198.51.100.6"},
      {"/outbounds/7/settings/address", "198.51.100.7"},
      {"/outbounds/8/settings/address", "plain-chain.example"},
      {"/outbounds/9/settings/address", "dns.example"},
      {"/outbounds/11/settings/servers/0/address", "2001:db8::7"},
      {"/outbounds/11/streamSettings/httpupgradeSettings/host", "v6only.example"},
  };
  for (const auto& f : fields) EXPECT_EQ(at(j, f.pointer), f.want) << f.pointer;
  // Found in lower case although the question was sent as Srv.Example: the store does not depend
  // on the spelling.
  EXPECT_EQ(lastKnown.find("srv.example"), "198.51.100.1");
}

TEST_F(ResolveServersTest, WaitsAtMostSevenSecondsAndLeavesUnansweredNames) {
  struct Case {
    const char* name;
    Script script;
    util::Duration took;
    std::string address;  // afterwards
  };
  // 6.5 s lies just inside the limit. The resolver that ignores its deadline would take 30 s, so
  // ending at 7 s shows that the build stops waiting for a lookup rather than relying on it to
  // give up.
  const Case cases[] = {
      {"answers late but in time", answer({"198.51.100.1"}, 6500ms), 6500ms, "198.51.100.1"},
      {"never answers", never(), 7s, "srv.example"},
      {"ignores its deadline", stubborn(30s), 7s, "srv.example"},
      {"fails at once", fails(), 0s, "srv.example"},
  };
  // Served spacing shows whether the text was re-encoded.
  const std::string json =
      R"({ "outbounds": [ {"protocol": "vless", "settings": {"address": "srv.example", "port": 443}} ] })";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->set("srv.example", c.script);
    auto out = resolve(json, deps());
    EXPECT_EQ(out.took, c.took);
    EXPECT_EQ(at(out.result.json, "/outbounds/0/settings/address"), c.address);
    EXPECT_EQ(out.result.changed, c.address != "srv.example");
    if (!out.result.changed) {
      EXPECT_EQ(out.result.json, json) << "left as served, byte for byte";
    }
    // Here the name was ours to resolve and got no address, so unlike a name meant for the far end
    // it is counted as left.
    EXPECT_EQ(out.result.serverNamesLeft, c.address == "srv.example" ? 1 : 0);
    // Let a lookup that ignored its deadline finish before the next case.
    clock.advance(30s);
    settle();
  }
}

// The lookup would otherwise hold the build for the full 7 s; ending at 1 s shows that cancelling
// the caller's context reaches the lookup, and that the configuration then comes back unchanged
// instead of as an error.
TEST_F(ResolveServersTest, EndsWithItsContext) {
  resolver->set("srv.example", never());
  auto ctx = util::Context::withCancel(util::Context::background());
  // The lambda keeps its own copy of the context, and cancelling the copy cancels the one passed
  // to resolve.
  clock.schedule(1s, [ctx] { ctx.cancel(); });
  auto out = resolve(config({R"({"protocol":"vless","settings":{"address":"srv.example"}})"}),
                     deps(), ctx);
  EXPECT_EQ(out.took, 1s);
  EXPECT_FALSE(out.result.changed);
}

// Covers each level at which the shape can be wrong: no JSON at all, a top level that is an array,
// outbounds that is an object or missing, and an address that is a number. In each case the text
// comes back as it was, with no note.
TEST_F(ResolveServersTest, TextThatIsNoConfigurationPassesUnchanged) {
  for (const std::string text :
       {"", "not json", "[1,2]", R"({"outbounds":{}})", R"({"a":1})",
        R"({"outbounds":[{"protocol":"vless","settings":{"address":1}}]})"}) {
    auto out = resolve(text, deps());
    EXPECT_EQ(out.result.json, text);
    EXPECT_FALSE(out.result.changed);
    EXPECT_TRUE(out.result.notes.empty());
  }
  // Checked once after the loop, so it covers the lookups of all the texts together.
  EXPECT_TRUE(resolver->asked().empty());
}

// A leg is resolved only if it dials directly and has a place to keep its name. Of the eight legs
// three qualify: x1 and x5 through tls, x2 through its xhttpSettings block. x4, x6 and x8 dial
// through another outbound, and x3 and x7 have nowhere to keep the name.
TEST_F(ResolveServersTest, DownloadLegsAreResolvedWhenTheirNameCanBeKept) {
  resolver->set("down-tls.example", answer({"198.51.100.10"}));
  resolver->set("down-plain.example", answer({"198.51.100.11"}));
  resolver->set("pen.example", answer({"198.51.100.12"}));
  // Builds an outbound whose server address is already an IP, so any lookup seen comes from its
  // download leg. extra is pasted in before xhttpSettings and must end with its own comma.
  auto xhttp = [](const std::string& tag, const std::string& block, const std::string& extra = "") {
    return R"({"tag":")" + tag +
           R"(","protocol":"vless","settings":{"address":"203.0.113.1","port":443},)" +
           R"("streamSettings":{"network":"xhttp",)" + extra + R"("xhttpSettings":)" + block + "}}";
  };
  const std::string json = config({
      xhttp("x1", R"({"downloadSettings":{"address":"down-tls.example","security":"tls"}})"),
      // In the block's "extra" object, security none with an XHTTP block for the Host.
      xhttp("x2", R"({"extra":{"downloadSettings":{"address":"down-plain.example",)"
                  R"("security":"none","xhttpSettings":{"path":"/d"}}}})"),
      // Nothing would carry the name: left to the engine.
      xhttp("x3", R"({"downloadSettings":{"address":"bare.example"}})"),
      // Dials through another outbound.
      xhttp("x4", R"({"downloadSettings":{"address":"own-hop.example","security":"tls",)"
                  R"("sockopt":{"dialerProxy":"x1"}}})"),
      // "penetrate" puts the outbound's own sockopt in place of the leg's.
      xhttp("x5",
            R"({"downloadSettings":{"address":"pen.example","security":"tls",)"
            R"("sockopt":{"dialerProxy":"x1"}}})",
            R"("sockopt":{"penetrate":true},)"),
      xhttp("x6", R"({"downloadSettings":{"address":"pen-hop.example","security":"tls"}})",
            R"("sockopt":{"penetrate":true,"dialerProxy":"x1"},)"),
      // REALITY without its settings cannot carry the name; the engine reports that config.
      xhttp("x7", R"({"downloadSettings":{"address":"reality.example","security":"reality"}})"),
      R"({"tag":"x8","protocol":"vless","settings":{"address":"203.0.113.1","port":443},)"
      R"("proxySettings":{"tag":"x1"},"streamSettings":{"network":"xhttp",)"
      R"("xhttpSettings":{"downloadSettings":{"address":"proxied.example","security":"tls"}}}})",
  });
  auto out = resolve(json, deps());
  EXPECT_EQ(resolver->asked(),
            (std::vector<std::string>{"down-plain.example", "down-tls.example", "pen.example"}));
  const auto& j = out.result.json;
  const std::string ds0 = "/outbounds/0/streamSettings/xhttpSettings/downloadSettings";
  const std::string ds1 = "/outbounds/1/streamSettings/xhttpSettings/extra/downloadSettings";
  const std::string ds4 = "/outbounds/4/streamSettings/xhttpSettings/downloadSettings";
  EXPECT_EQ(at(j, ds0 + "/address"), "198.51.100.10");
  EXPECT_EQ(at(j, ds0 + "/tlsSettings/serverName"), "down-tls.example");
  EXPECT_EQ(at(j, ds1 + "/address"), "198.51.100.11");
  EXPECT_EQ(at(j, ds1 + "/xhttpSettings/host"), "down-plain.example");
  EXPECT_EQ(at(j, ds4 + "/address"), "198.51.100.12");
  EXPECT_EQ(at(j, "/outbounds/2/streamSettings/xhttpSettings/downloadSettings/address"),
            "bare.example");
  EXPECT_EQ(at(j, "/outbounds/0/streamSettings/tlsSettings"), "<absent>")
      << "the outbound's own address is an IP: nothing to pin";
  // Only x3 is reported as left. The chained legs and the REALITY leg without settings are passed
  // over without a note.
  EXPECT_EQ(out.result.notes,
            (std::vector<std::string>{
                "[xray] pre-resolved 3 XHTTP downloadSettings address(es): the download leg "
                "dials its own address",
                "[xray] 1 XHTTP downloadSettings domain(s) left for Xray's own resolver: security "
                "none and no xhttpSettings block to keep the Host header on",
            }));
}

// On the clock the builds start at 0 s, 35 s and 65 s, each lasting 5 s because of slow.example.
// Both download failures happen within the first 5 s, so they are under a minute old at 35 s and
// at least a minute old at 65 s. Changing a delay or an advance below shifts these sums.
TEST_F(ResolveServersTest, DownloadLookupsAreShortAndFailuresAreRememberedForAMinute) {
  const std::string json = config({
      R"({"protocol":"vless","settings":{"address":"slow.example","port":443},)"
      R"("streamSettings":{"network":"xhttp","security":"tls","xhttpSettings":{"downloadSettings":)"
      R"({"address":"slowdown.example","security":"tls"}}}})",
      R"({"protocol":"vless","settings":{"address":"203.0.113.1","port":443},)"
      R"("streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":)"
      R"({"address":"gone.example","security":"tls"}}}})",
  });
  const std::string slowdown = "/outbounds/0/streamSettings/xhttpSettings/downloadSettings/address";
  resolver->set("slow.example", answer({"198.51.100.1"}, 5s));
  resolver->set("slowdown.example", answer({"198.51.100.2"}, 5s));
  resolver->set("gone.example", fails());

  // A server name may take 5 s; a download leg may not.
  auto first = resolve(json, deps());
  EXPECT_EQ(first.took, 5s);
  EXPECT_EQ(resolver->asked(),
            (std::vector<std::string>{"gone.example", "slow.example", "slowdown.example"}));
  EXPECT_EQ(at(first.result.json, "/outbounds/0/settings/address"), "198.51.100.1");
  EXPECT_EQ(at(first.result.json, slowdown), "slowdown.example");
  // One count covers both kinds of failure: gone.example fails at once, slowdown.example runs into
  // the 4 s limit.
  EXPECT_EQ(first.result.notes,
            (std::vector<std::string>{"[xray] 2 XHTTP downloadSettings lookup(s) did not answer "
                                      "within 4s: left for Xray's own resolver on this build"}));

  // Within the minute neither is asked again.
  clock.advance(30s);
  // The name would now answer at once, so its absence from the second build's questions is the
  // work of the memo, not of the resolver.
  resolver->set("slowdown.example", answer({"198.51.100.2"}));
  auto second = resolve(json, deps());
  EXPECT_EQ(resolver->asked(), (std::vector<std::string>{"slow.example"}));
  EXPECT_EQ(at(second.result.json, slowdown), "slowdown.example");
  EXPECT_EQ(second.result.notes,
            (std::vector<std::string>{"[xray] 2 XHTTP downloadSettings domain(s) left for Xray's "
                                      "own resolver without a lookup: it failed or timed out "
                                      "less than 1m0s ago"}));

  // A minute after the failure they are asked again.
  clock.advance(25s);
  auto third = resolve(json, deps());
  EXPECT_EQ(resolver->asked(),
            (std::vector<std::string>{"gone.example", "slow.example", "slowdown.example"}));
  EXPECT_EQ(at(third.result.json, slowdown), "198.51.100.2");
  EXPECT_EQ(third.result.notes,
            (std::vector<std::string>{
                "[xray] pre-resolved 1 XHTTP downloadSettings address(es): the download leg "
                "dials its own address",
                "[xray] 1 XHTTP downloadSettings lookup(s) did not answer within 4s: left for "
                "Xray's own resolver on this build"}));
  // An answer clears the memo at once; the failed name stays in it.
  EXPECT_FALSE(memo.recentlyFailed("slowdown.example", clock.now()));
  // Failed again in the third build, so its minute starts anew at that point.
  EXPECT_TRUE(memo.recentlyFailed("gone.example", clock.now()));
}

// The first build stores an address for srv.example, and later calls with redial set may use it
// when the lookup fails or takes too long. new.example has never had an answer, so it keeps its
// name and is not part of the count in the note.
TEST_F(ResolveServersTest, RedialFallsBackToTheLastKnownAddress) {
  const std::string json = config({
      R"({"protocol":"vless","settings":{"address":"srv.example","port":443},)"
      R"("streamSettings":{"security":"tls"}})",
      R"({"protocol":"vless","settings":{"address":"new.example","port":443}})",
  });
  resolver->set("srv.example", answer({"198.51.100.1"}));
  auto build = resolve(json, deps());
  EXPECT_EQ(at(build.result.json, "/outbounds/0/settings/address"), "198.51.100.1");
  resolver->asked();

  struct Case {
    const char* name;
    Script srv;
    bool redial;
    util::Duration took;
    std::string srvAddress;
    std::vector<std::string> notes;
  };
  const std::string reused =
      "[xray] 1 server domain(s) could not be re-resolved — reusing the last-known IP(s)";
  const Case cases[] = {
      {"re-dial, lookup fails", fails(), true, 0s, "198.51.100.1", {reused}},
      {"re-dial, lookup slower than its 6 s",
       answer({"198.51.100.9"}, 6500ms),
       true,
       6s,
       "198.51.100.1",
       {reused}},
      {"build, same failure: no fallback", fails(), false, 0s, "srv.example", {}},
      {"re-dial, fresh answer", answer({"198.51.100.3"}), true, 0s, "198.51.100.3", {}},
      {"re-dial after that, fails", fails(), true, 0s, "198.51.100.3", {reused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resolver->set("srv.example", c.srv);
    resolver->set("new.example", fails());
    auto out = resolve(json, deps(c.redial));
    EXPECT_EQ(out.took, c.took);
    EXPECT_EQ(at(out.result.json, "/outbounds/0/settings/address"), c.srvAddress);
    EXPECT_EQ(out.result.notes, c.notes);
    EXPECT_EQ(at(out.result.json, "/outbounds/1/settings/address"), "new.example")
        << "a name never resolved has nothing to fall back to";
    // A reused address needs the pinned serverName just as a fresh one does, since the name no
    // longer stands in the address field. Where the name stayed there, this check does not apply.
    if (c.srvAddress != "srv.example") {
      EXPECT_EQ(at(out.result.json, "/outbounds/0/streamSettings/tlsSettings/serverName"),
                "srv.example");
    }
  }
}

}  // namespace
}  // namespace config::xray
