#include <gtest/gtest.h>

#include "awg_engine_test_support.h"
#include "core/config/awg/config.h"
#include "core/config/awg/uapi.h"
#include "engines/awg/uapi_set.h"

namespace engines::awg {
namespace {

using namespace engines::awg::testing;
using Kind = awgReceived::Kind;

// The base64 of keyFrom(1), keyFrom(33) and keyFrom(129).
constexpr const char* kClientPriv = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
constexpr const char* kPsk = "gYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6A=";

// A configuration with every knob the framing has, through the form's parser and UAPI text.
awgDeviceConfig clientDevice() {
  config::awg::Json doc = {{"privateKey", kClientPriv},
                           {"address", {"10.8.0.2/32"}},
                           {"jc", 4},
                           {"jmin", 30},
                           {"jmax", 60},
                           {"s1", 17},
                           {"s2", 31},
                           {"s3", 9},
                           {"s4", 12},
                           {"h1", "100000-100999"},
                           {"h2", 200000},
                           {"h3", "300000-300001"},
                           {"h4", "400000-499999"},
                           {"i1", "<b 0x1603010200><c><t><r 20>"},
                           {"i2", "<rc 8><rd 4>"},
                           {"i5", "<dz 16>"},
                           {"rekeyTimeout", "5"},
                           {"peers",
                            {{{"publicKey", toHex(awgIdentity::fromPrivate(keyFrom(33)).pub)},
                              {"presharedKey", kPsk},
                              {"endpoint", "vpn.example.org:51820"},
                              {"allowedIps", {"0.0.0.0/0"}},
                              {"persistentKeepalive", 25}}}}};
  auto cfg = config::awg::parseAWGConfigJSON(doc.dump());
  EXPECT_TRUE(cfg) << cfg.error().text();
  auto text = config::awg::awgIPC(*cfg, "[2001:db8::7]:51820");
  EXPECT_TRUE(text);
  awgDeviceConfig dev;
  auto applied = awgApplyUAPISet(dev, *text);
  EXPECT_TRUE(applied) << applied.error().text();
  return dev;
}

TEST(AWGUAPISetTest, TheFormsTextConfiguresTheDevice) {
  awgCryptoInit();
  const awgDeviceConfig dev = clientDevice();
  ASSERT_TRUE(dev.privateKey);
  EXPECT_EQ(*dev.privateKey, keyFrom(1));
  const auto& o = dev.obfuscation;
  EXPECT_EQ(o.jc, 4u);
  EXPECT_EQ(o.jmin, 30u);
  EXPECT_EQ(o.jmax, 60u);
  EXPECT_EQ(o.pad, (std::array<std::uint32_t, 4>{17, 31, 9, 12}));
  EXPECT_EQ(o.headers[0].lo, 100000u);
  EXPECT_EQ(o.headers[0].hi, 100999u);
  EXPECT_EQ(o.headers[1].lo, 200000u);
  EXPECT_EQ(o.headers[1].hi, 200000u);
  EXPECT_EQ(o.signatures[0].size(), 4u);
  EXPECT_EQ(o.signatures[1].size(), 2u);
  EXPECT_TRUE(o.signatures[2].empty());
  EXPECT_EQ(o.signatures[4].size(), 1u);
  EXPECT_EQ(dev.timing.at("rekey_timeout"), 5u);
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(dev.peers[0].presharedKey, keyFrom(129));
  EXPECT_EQ(dev.peers[0].endpoint, "[2001:db8::7]:51820");
  EXPECT_EQ(dev.peers[0].allowedIPs, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(dev.peers[0].persistentKeepalive, 25u);
}

TEST(AWGUAPISetTest, DevicesConfiguredByTheTextTalkWithEveryKnobSet) {
  awgCryptoInit();
  const awgDeviceConfig dev = clientDevice();
  auto clientSettings = awgSessionSettingsFor(dev, 0);
  ASSERT_TRUE(clientSettings) << clientSettings.error().text();
  // The server mirrors the client: its own key, the client as its peer, the same framing.
  awgDeviceConfig server;
  ASSERT_TRUE(awgApplyUAPISet(
      server, "private_key=" + toHex(keyFrom(33)) +
                  "\npublic_key=" + toHex(awgIdentity::fromPrivate(keyFrom(1)).pub) +
                  "\npreshared_key=" + toHex(keyFrom(129)) + "\nallowed_ip=10.8.0.2/32\n"));
  server.obfuscation = dev.obfuscation;
  auto serverSettings = awgSessionSettingsFor(server, 0);
  ASSERT_TRUE(serverSettings);

  awgSeededRandom rc(11), rs(12);
  awgPeerSession client(*clientSettings, rc), srv(*serverSettings, rs);
  const util::TimePoint now{};
  const Bytes addr = {1, 2, 3, 4};
  auto pre = client.beginHandshake(now, 1);
  ASSERT_EQ(pre.size(), 3u + 4u + 1u);  // i1, i2, i5, four junk datagrams, the initiation
  awgReceived answered;
  for (const auto& d : pre) answered = srv.receive(d, addr, now, 1);
  ASSERT_EQ(answered.kind, Kind::kHandshakeAnswered) << answered.why;
  // Every datagram on the wire is framed: the response is padded by s2 and headed from h2.
  const Bytes& resp = answered.reply.at(0);
  ASSERT_EQ(resp.size(), 31u + 92u);
  EXPECT_EQ(awgLoad32(resp.data() + 31), 200000u);
  auto done = client.receive(resp, addr, now, 1);
  ASSERT_EQ(done.kind, Kind::kHandshakeComplete) << done.why;
  ASSERT_EQ(srv.receive(done.reply.at(0), addr, now, 1).kind, Kind::kKeepalive);
  auto data = client.seal(Bytes(100, 0x5a), now);
  ASSERT_TRUE(data);
  const std::uint32_t header = awgLoad32(data->data() + 12);
  EXPECT_GE(header, 400000u);
  EXPECT_LE(header, 499999u);
  auto got = srv.receive(*data, addr, now, 1);
  ASSERT_EQ(got.kind, Kind::kData) << got.why;
  EXPECT_EQ(Bytes(got.packet.begin(), got.packet.begin() + 100), Bytes(100, 0x5a));
}

TEST(AWGUAPISetTest, RefusedDocumentsLeaveTheConfigurationAsItWas) {
  const std::string key = std::string(64, 'a');
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"private_key=" + std::string(64, 'A'),
       "awg: invalid UAPI private_key: not 64 lower-case hex digits"},
      {"jc=129", "awg: invalid UAPI jc: not 0-128"},
      {"jmin=70000", "awg: invalid UAPI jmin: not 0-65535"},
      {"jmin=10\njmax=5", "awg: jmin is greater than jmax"},
      {"s3=-1", "awg: invalid UAPI s3: not 0-65535"},
      {"h1=5-4", "awg: invalid UAPI h1: awg: a header is a 32-bit number or a range \"low-high\""},
      {"h1=10\nh2=10", "awg: the header values of two message kinds overlap"},
      {"i3=<q 1>", "awg: invalid UAPI i3: awg: unknown signature tag <q>"},
      {"header_protection_key=" + key,
       "awg: UAPI key \"header_protection_key\" is not supported by this build"},
      {"listen_port=65536", "awg: invalid UAPI listen_port: not a port"},
      {"bogus=1", "awg: unknown UAPI key \"bogus\""},
      {"nonsense", "awg: UAPI line without '='"},
      {"public_key=" + key + "\nendpoint=vpn.example.org:1",
       "awg: invalid UAPI endpoint: not an IP literal and a port"},
      {"public_key=" + key + "\nallowed_ip=10.0.0.0/33",
       "awg: invalid UAPI allowed_ip: not an IP prefix"},
      {"public_key=" + key + "\njc=1", "awg: unknown UAPI peer key \"jc\""},
  };
  for (const auto& c : cases) {
    awgDeviceConfig dev;
    dev.obfuscation.jc = 7;
    auto r = awgApplyUAPISet(dev, c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
    EXPECT_EQ(dev.obfuscation.jc, 7u);
    EXPECT_TRUE(dev.peers.empty());
  }
}

TEST(AWGUAPISetTest, PeerUpdatesRemovalsAndReplacement) {
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b');
  awgDeviceConfig dev;
  ASSERT_TRUE(awgApplyUAPISet(dev, "public_key=" + a + "\nallowed_ip=10.0.0.0/8\n"));
  // update_only touches a peer that exists and adds none.
  ASSERT_TRUE(awgApplyUAPISet(dev, "public_key=" + a +
                                       "\nupdate_only=true\nallowed_ip=fd00::/8\n"
                                       "public_key=" +
                                       b + "\nupdate_only=true\n"));
  ASSERT_EQ(dev.peers.size(), 1u);
  EXPECT_EQ(dev.peers[0].allowedIPs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  ASSERT_TRUE(awgApplyUAPISet(dev, "public_key=" + a +
                                       "\nreplace_allowed_ips=true\n"
                                       "allowed_ip=192.168.0.0/16\npublic_key=" +
                                       b + "\n"));
  ASSERT_EQ(dev.peers.size(), 2u);
  EXPECT_EQ(dev.peers[0].allowedIPs, std::vector<std::string>{"192.168.0.0/16"});
  ASSERT_TRUE(awgApplyUAPISet(dev, "public_key=" + a + "\nremove=true\n"));
  ASSERT_EQ(dev.peers.size(), 1u);
  ASSERT_TRUE(awgApplyUAPISet(dev, "replace_peers=true\n"));
  EXPECT_TRUE(dev.peers.empty());
  EXPECT_FALSE(awgSessionSettingsFor(dev, 0));
}

}  // namespace
}  // namespace engines::awg
