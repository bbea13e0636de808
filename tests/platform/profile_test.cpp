// The profile file: its shape, and the refusal of files that others could read or change.
#include "platform/profile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/interfaces.h"

namespace platform {
namespace {

TEST(ProfileTest, ParsesTheProfileShape) {
  auto p = parseProfile(R"({"id":"t1","transport":{"transport":"ss://k"},"includeAllNetworks":true,
                            "options":{"is-on-demand":1,"quillSplitTunnel":{"mode":"off"}}})");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->configuration.providerConfiguration["id"], "t1");
  EXPECT_EQ(p->configuration.providerConfiguration["transport"], R"({"transport":"ss://k"})");
  EXPECT_TRUE(p->configuration.includeAllNetworks);
  EXPECT_FALSE(p->configuration.excludeLocalNetworks);
  EXPECT_EQ(p->options.at("is-on-demand"), 1);
  EXPECT_EQ(p->options.at("quillSplitTunnel"), R"({"mode":"off"})");

  // A missing id is for the provider to report; wrong shapes of our own keys are refused here.
  EXPECT_TRUE(parseProfile(R"({"transport":"x"})"));
  for (const char* bad :
       {"", "[1]", "{\"includeAllNetworks\":1}", "{\"options\":[]}", "{\"id\":"}) {
    EXPECT_FALSE(parseProfile(bad)) << bad;
  }
}

// "transport" takes what users hold; the provider always gets a client configuration text.
TEST(ProfileTest, TransportTakesAnAccessKeyABareTransportOrAClientConfiguration) {
  struct Case {
    const char* name;
    const char* transport;  // the JSON value in the profile
    nlohmann::json want;    // providerConfiguration["transport"]
  };
  const Case cases[] = {
      {"access key", R"("ss://Y2hhY2hhMjA6cHc@10.0.0.1:8388")",
       R"({"transport":"ss://Y2hhY2hhMjA6cHc@10.0.0.1:8388"})"},
      {"access key with spaces", "\"  ss://k@h:1\\n\"", R"({"transport":"ss://k@h:1"})"},
      {"bare transport inline", R"({"$type":"tcpudp","tcp":"ss://a@h:1","udp":"ss://b@h:1"})",
       R"({"transport":{"$type":"tcpudp","tcp":"ss://a@h:1","udp":"ss://b@h:1"}})"},
      {"bare transport as YAML text", R"("$type: shadowsocks\nendpoint: h:1\n")",
       R"({"transport":{"$type":"shadowsocks","endpoint":"h:1"}})"},
      {"client configuration inline", R"({"transport":"ss://k@h:1"})",
       R"({"transport":"ss://k@h:1"})"},
      {"client configuration as text", R"("transport: ss://k@h:1\n")", "transport: ss://k@h:1\n"},
      {"provider refusal kept", R"({"error":{"message":"no"}})", R"({"error":{"message":"no"}})"},
      {"text that is no YAML passes", R"("[unclosed")", "[unclosed"},
      {"not text or a map passes", "7", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parseProfile(std::string(R"({"id":"t","transport":)") + c.transport + "}");
    ASSERT_TRUE(p) << p.error().text();
    const auto& got = p->configuration.providerConfiguration["transport"];
    EXPECT_EQ(got, c.want) << got.dump();
  }
}

TEST(ProfileTest, RefusesFilesOthersCouldReadOrChange) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-profile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = (dir / "p.json").string();
  std::ofstream(path) << R"({"id":"a","transport":"ss://secret@h:1"})";
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (auto c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false},
                 Case{0620, false}}) {
    ::chmod(path.c_str(), c.mode);
    auto p = loadProfile(path);
    EXPECT_EQ(bool(p), c.ok) << std::oct << c.mode;
    if (!p) {
      EXPECT_EQ(p.error().text().find("secret"), std::string::npos);
    }
  }
  ::chmod(path.c_str(), 0600);
  auto link = (dir / "link.json").string();
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(loadProfile(link));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
    auto p = loadProfile(path);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text().find("another user"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

TEST(InterfacesTest, DefaultPathComesFromTheMainTablesDefaultRoute) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  auto path = defaultPathFromRouteTable(
      header + "vltun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
          "veth0\t0000C80A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" +
          "veth0\t00000000\t0200C80A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
      "vltun0");
  EXPECT_EQ(path.status, NetworkPath::Status::kSatisfied);
  EXPECT_EQ(path.interfaceName, "veth0");
  EXPECT_EQ(defaultPathFromRouteTable(header, "vltun0").status, NetworkPath::Status::kUnsatisfied);
}

}  // namespace
}  // namespace platform
