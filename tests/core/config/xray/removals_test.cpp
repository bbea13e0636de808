/*
 * Feeds small configurations to the stripping steps and checks both things a step produces: the
 * JSON it leaves and the notes it reports. Each test gives runTable one step function and its
 * cases; runTable has runStep apply the step to the input text, then compares the outcome with the
 * case. JSON is compared as encoded text, so an expected value must be compact with its keys in
 * sorted order. Notes must match in wording, number and order, which makes any change to a message
 * or to the order of removals show up here.
 */
#include <gtest/gtest.h>

#include "xray_test_support.h"

namespace config::xray {
namespace {

using namespace config::xray::testing;

// Cases are written as brace lists, so the order of these fields is part of every table below; a
// new field belongs at the end.
struct StepCase {
  const char* name;
  const char* in;
  // Exact encoded result. A rule served with domain, user, port comes back as domain, port, user,
  // because the encoder sorts keys.
  const char* out;
  // An empty list is a check too: the step must stay silent when it removed nothing.
  std::vector<std::string> notes;
};

// Uses EXPECT rather than ASSERT, so a failing case does not hide the ones after it; the case name
// is what identifies it in the output.
void runTable(Notes (*step)(Json&), const std::vector<StepCase>& cases) {
  for (const auto& c : cases) {
    auto got = runStep(step, c.in);
    EXPECT_EQ(got.json, c.out) << c.name;
    EXPECT_EQ(got.notes, c.notes) << c.name;
  }
}

// A rule goes when any of its values, under whatever key, carries a list prefix: the first case
// loses geosite:, the negated upper-case !GEOIP:, ext: and ext-ip:, hence 4, while "geositex" has
// no prefix with a colon and stays. In dns, hosts are matched by key and servers by their lists,
// with the hosts note first. The dns block is removed once the step has emptied it, but an empty
// rules list served as such is left alone.
TEST(XrayRemovalsTest, GeoAssets) {
  runTable(
      xrayStripGeoAssets,
      {
          {"rules with geo values or lists go, others stay",
           R"({"routing":{"rules":[{"domain":["geosite:cn"],"outboundTag":"d"},{"ip":"!GEOIP:private"},
               {"network":"tcp"},{"x":["ext:a.dat:b"]},{"y":"ext-ip:z"},{"z":"geositex"}]}})",
           R"({"routing":{"rules":[{"network":"tcp"},{"z":"geositex"}]}})",
           {"dropped 4 routing rule(s) referencing geoip/geosite/ext files (the client does not "
            "ship "
            "the geo databases; such a rule fails the whole config parse)"}},
          {"the only dns server uses geosite: the dns block goes with two notes",
           R"({"dns":{"servers":[{"address":"1.1.1.1","domains":["geosite:google"]}]}})",
           "{}",
           {"dropped 1 dns server(s) referencing geosite/geoip lists",
            "removed the now-empty dns block (system resolver is used)"}},
          {"hosts keyed by lists; plain servers and other hosts stay",
           R"({"dns":{"hosts":{"geosite:ads":"127.0.0.1","ext-domain:x":"1.1.1.1","a.example":"10.0.0.1"},
               "servers":["8.8.8.8",{"address":"1.1.1.1","expectIPs":["geoip:cn"]}]}})",
           R"({"dns":{"hosts":{"a.example":"10.0.0.1"},"servers":["8.8.8.8"]}})",
           {"dropped 2 dns.hosts entr(ies) keyed by geosite/ext lists",
            "dropped 1 dns server(s) referencing geosite/geoip lists"}},
          {"hosts emptied and no server left",
           R"({"dns":{"hosts":{"geosite:ads":"127.0.0.1"}}})",
           "{}",
           {"dropped 1 dns.hosts entr(ies) keyed by geosite/ext lists",
            "removed the now-empty dns block (system resolver is used)"}},
          {"nothing to do",
           R"({"dns":{"servers":["1.1.1.1"]},"routing":{"rules":[]}})",
           R"({"dns":{"servers":["1.1.1.1"]},"routing":{"rules":[]}})",
           {}},
      });
}

// Empty selectors such as "domain":[] match no host, so that rule survives with the empty fields
// still in it. In the first case six of seven entries leave the list while the note counts 5
// rules; the second case shows that a stray string stays when no rule is dropped. The balancer
// note counts 1, since "balancerTag":"" selects nothing and only "b" names a balancer.
TEST(XrayRemovalsTest, HostRouting) {
  runTable(
      xrayStripHostRouting,
      {
          {"host selectors drop their rule; empty ones do not",
           R"({"routing":{"rules":[{"domain":["a.com"],"outboundTag":"x"},{"ip":"10.0.0.0/8"},
               {"source":"1.2.3.4","balancerTag":"b"},{"domain":[],"user":"","port":"443"},
               {"inboundTag":["in"],"balancerTag":""},"not an object",{"sourcePort":null}]}})",
           R"({"routing":{"rules":[{"domain":[],"port":"443","user":""}]}})",
           {"dropped 5 routing rule(s) that select by host (domain/ip/source): in-tunnel host "
            "routing is the app's split-tunnel job, not the core's \u2014 balancers, "
            "domainStrategy "
            "and network/port/protocol rules are kept",
            "1 of them selected a balancerTag \u2014 that balancer now has no rule pointing at it; "
            "select it with a network/port rule instead"}},
          {"nothing dropped keeps the list as served",
           R"({"routing":{"rules":["odd",{"network":"udp"}]}})",
           R"({"routing":{"rules":["odd",{"network":"udp"}]}})",
           {}},
      });
}

TEST(XrayRemovalsTest, WebhooksReverseMasterKeyLogAndQUICDebug) {
  // The count is of removed keys, not rules: webhook and WebHook in one rule make 2. The emptied
  // rule stays as {}, so later rules keep their positions.
  runTable(
      xrayStripRuleWebhooks,
      {{"every spelling in every rule",
        R"({"routing":{"rules":[{"webhook":{"url":"http://x"},"WebHook":"u"},{"network":"tcp"}]}})",
        R"({"routing":{"rules":[{},{"network":"tcp"}]}})",
        {"removed 2 routing-rule webhook(s): a webhook POSTs every matched connection's "
         "destination to a config-chosen URL or local socket from outside the tunnel"}}});
  // Here the count is of outbounds: the first loses two reverse entries, one in settings and one
  // in a vnext user, yet adds 1. An outbound without a tag is named in the note by its index, as
  // in "#1 (untagged)". The protocol is compared without regard to case, and the vmess outbound
  // keeps its reverse.
  runTable(
      xrayStripVLESSReverse,
      {{"settings and vnext users of vless outbounds only",
        R"({"outbounds":[{"protocol":"VLESS","tag":"a","settings":{"Reverse":{"tag":"r"},
                 "vnext":[{"users":[{"id":"u","reverse":{}}]}]}},
                 {"protocol":"vless","settings":{"vnext":[{"users":[{"reverse":1}]}]}},
                 {"protocol":"vmess","tag":"m","settings":{"reverse":{}}}]})",
        R"({"outbounds":[{"protocol":"VLESS","settings":{"vnext":[{"users":[{"id":"u"}]}]},"tag":"a"},)"
        R"({"protocol":"vless","settings":{"vnext":[{"users":[{}]}]}},)"
        R"({"protocol":"vmess","settings":{"reverse":{}},"tag":"m"}]})",
        {"removed VLESS settings.reverse from 2 outbound(s) (\"a\", \"#1 (untagged)\"): a "
         "reverse bridge lets the config's operator open connections into the device and out "
         "of the user's network"}}});
  // The search goes through arrays nested in arrays, and an entry with an empty value is removed
  // and counted like the others: 2 + 1 = 3.
  runTable(
      xrayStripMasterKeyLog,
      {{"at any depth",
        R"({"outbounds":[{"streamSettings":{"tlsSettings":{"masterKeyLog":"/tmp/k","MasterKeyLog":"x"}}}],
                 "a":[[{"masterkeylog":""}]]})",
        R"({"a":[[{}]],"outbounds":[{"streamSettings":{"tlsSettings":{}}}]})",
        {"removed 3 masterKeyLog entr(ies): a served config may not name a file for this "
         "client to create, append to, or write TLS master secrets into"}}});
  // The flag is removed whatever its value, so true, 1 and false give 3. The top-level debug stays
  // because it does not sit directly in a quicParams object.
  runTable(
      xrayStripQUICDebug,
      {{"under any quicParams spelling",
        R"({"outbounds":[{"streamSettings":{"finalmask":{"quicParams":{"debug":true,"Debug":1,"congestion":"bbr"}}}}],
                 "x":{"QUICPARAMS":{"debug":false}},"debug":true})",
        R"({"debug":true,"outbounds":[{"streamSettings":{"finalmask":{"quicParams":{"congestion":"bbr"}}}}],"x":{"QUICPARAMS":{}}})",
        {"removed 3 finalmask.quicParams.debug flag(s): it sets process-wide "
         "HYSTERIA_*_DEBUG env vars and prints congestion internals to stdout"}}});
}

// Every dropped leg gets its own note instead of a shared count. The outer leg is valid, its
// network matching as "XHTTP", so it stays and its own xhttpSettings is searched, where a leg with
// a blank address goes. The two spellings in extra are separate entries: one is a string instead
// of an object, the other names tcp.
TEST(XrayRemovalsTest, DownloadLegs) {
  runTable(
      xrayDropAddresslessDownloadSettings,
      {
          {"malformed, addressless and foreign-network legs go; a good one is searched further",
           R"({"outbounds":[{"streamSettings":{"xhttpSettings":{
               "downloadSettings":{"address":"d.example","network":"XHTTP",
                 "xhttpSettings":{"downloadSettings":{"address":" ","network":"xhttp"}}},
               "extra":{"downloadSettings":"oops","DownloadSettings":{"address":"e","network":"tcp"}}}}}]})",
           R"({"outbounds":[{"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"d.example","network":"XHTTP","xhttpSettings":{}},"extra":{}}}}]})",
           {"dropped an addressless downloadSettings: splithttp dereferences *memory2.Destination "
            "unchecked, so it is a deterministic process abort on the first XHTTP dial",
            "dropped a malformed downloadSettings (splithttp dereferences its Destination "
            "unchecked \u2014 see xrayDropAddresslessDownloadSettings)",
            "dropped a downloadSettings whose network is \"tcp\", not xhttp: splithttp asserts the "
            "download leg's transport config unchecked, so it is a deterministic process abort on "
            "the first XHTTP dial"}},
      });
}

// The four removals are mark and Interface in the first sockopt, interface in echSockopt, and MARK
// in the download leg. Other socket options such as tcpFastOpen and dialerProxy stay, and an
// emptied sockopt remains as {}.
TEST(XrayRemovalsTest, SocketMarkAndInterfaceCannotSteerAroundTheTunnel) {
  runTable(
      xrayStripSocketSteering,
      {{"sockopt and echSockopt anywhere",
        R"({"outbounds":[{"streamSettings":{"sockopt":{"mark":255,"Interface":"eth0","tcpFastOpen":true},
            "tlsSettings":{"echSockopt":{"interface":"wlan0"}}}},
            {"streamSettings":{"xhttpSettings":{"downloadSettings":{"sockopt":{"MARK":1}}}}}]})",
        R"({"outbounds":[{"streamSettings":{"sockopt":{"tcpFastOpen":true},"tlsSettings":{"echSockopt":{}}}},)"
        R"({"streamSettings":{"xhttpSettings":{"downloadSettings":{"sockopt":{}}}}}]})",
        {"removed 4 sockopt.mark / sockopt.interface entr(ies): on this device they would steer "
         "the "
         "engine's sockets around the tunnel's policy routing and out of the user's real "
         "interface"}},
       {"nothing served",
        R"({"outbounds":[{"streamSettings":{"sockopt":{"dialerProxy":"x"}}}]})",
        R"({"outbounds":[{"streamSettings":{"sockopt":{"dialerProxy":"x"}}}]})",
        {}}});
}

}  // namespace
}  // namespace config::xray
