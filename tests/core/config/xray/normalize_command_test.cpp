// Runs the built VpnExtension: "normalize xray FILE" and "normalize xray -" (standard input).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config/xray/json.h"

namespace config::xray {
namespace {

// Holds the outcome of one run; status stays -1 unless the shell exits normally, so such a run
// cannot look like exit code 0.
struct CommandRun {
  int status = -1;
  std::string out, err;
};

class NormalizeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name make the directory unique, so tests in parallel processes
    // cannot overwrite each other's input and capture files.
    dir_ = std::filesystem::temp_directory_path() /
           ("xray-normalize-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command opens it by path.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // `args` are appended to the binary; `stdinPath` (when set) is fed as standard input.
  CommandRun run(const std::string& args, const std::string& stdinPath = "") {
    std::string outPath = (dir_ / "stdout").string(), errPath = (dir_ / "stderr").string();
    // Only the binary and the redirect paths are quoted here; args reaches the shell as it is, so
    // callers put their own quotes around file paths.
    std::string cmd = std::string("'") + VL_BINARY_DIR + "/VpnExtension' " + args + " >'" +
                      outPath + "' 2>'" + errPath + "'";
    if (!stdinPath.empty()) cmd += " <'" + stdinPath + "'";
    CommandRun r;
    int rc = std::system(cmd.c_str());
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    return r;
  }

  std::filesystem::path dir_;
};

// Combines a comment that plain JSON forbids, a listener under a capitalised key, and a direct
// rule whose port range 50-60 contains 53.
constexpr const char* kServed =
    "// served with a comment\n"
    "{\"Inbounds\": [{\"port\": 1080}], \"outbounds\": [{\"protocol\": \"freedom\", \"tag\": "
    "\"direct\"}],\n \"routing\": {\"rules\": [{\"outboundTag\": \"direct\", \"port\": "
    "\"50-60\"}]}}";

constexpr const char* kWant =
    R"({"json":{"log":{"access":"none","dnsLog":false,"error":"none","loglevel":"warning"},)"
    R"("outbounds":[{"protocol":"freedom","tag":"direct"}],)"
    R"("policy":{"levels":{"0":{"bufferSize":512,"connIdle":300,"downlinkOnly":300,"handshake":60,"uplinkOnly":300}}},)"
    R"("routing":{"rules":[{"outboundTag":"direct","port":"50-52,54-60"}]}},)"
    R"("notes":["DNS guard: dropped 0 and narrowed 1 routing rule(s) that could send DNS (port 53 / protocol dns) outside the tunnel to direct \u2014 DNS follows the next rule or the default route now; everything else such a rule matched still goes where it was sent",)"
    R"("routing has 1 rule(s) and 0 balancer(s): firstHop and the route line describe outbounds[0] (Xray's default route), which may not be the outbound a rule/balancer picks"]})"
    "\n";

std::string decodeEscapes(std::string s) {
  // The expected text above spells the dash as \u2014 for readability; the tool writes UTF-8.
  auto at = s.find("\\u2014");
  while (at != std::string::npos) {
    s.replace(at, 6, "\u2014");
    at = s.find("\\u2014");
  }
  return s;
}

// The normalized JSON and the notes, without the plan the command prints after them.
std::string withoutPlan(const std::string& out) {
  auto at = out.find(",\"plan\":");
  // The cut also removes the brace that closes the outer object, so it is put back with the final
  // newline. This relies on plan being the last key.
  return at == std::string::npos ? out : out.substr(0, at) + "}\n";
}

Json planOf(const std::string& out) {
  auto read = xrayJSONReadValue(out);
  return read && read->value.is_object() ? read->value.value("plan", Json()) : Json();
}

TEST_F(NormalizeCommandTest, BareConfigFromAFileAndFromStandardInput) {
  auto path = write("served.json", kServed);
  auto fromFile = run("normalize xray '" + path + "'");
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_EQ(withoutPlan(fromFile.out), decodeEscapes(kWant));
  Json plan = planOf(fromFile.out);
  EXPECT_EQ(plan["legs"], Json::array());
  EXPECT_EQ(plan["engine"], "xray");
  auto fromStdin = run("normalize xray -", path);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  // Compares the full output, plan included, so both input routes must give the same bytes.
  EXPECT_EQ(fromStdin.out, fromFile.out);
}

// Leg r asks for REALITY, which this build cannot construct. The plan must still list it, with the
// reason under broken, and the command must exit with 0 instead of rejecting the whole map.
TEST_F(NormalizeCommandTest, TransportMapInYAMLWithItsLegPlan) {
  auto path =
      write("transport.yaml",
            "$type: xray\nlegSelect: glue\n"
            "outbounds:\n"
            "  - {protocol: vless, tag: a, settings: {vnext: [{address: a.example, port: "
            "443, users: [{id: 27848739-7e62-4138-9fd3-098a63964b6b}]}]}}\n"
            "  - {protocol: vless, tag: r, settings: {vnext: [{address: r.example, port: "
            "443, users: [{id: 27848739-7e62-4138-9fd3-098a63964b6b}]}]},\n"
            "     streamSettings: {security: reality}}\n"
            "routing: {balancers: [{tag: p, selector: [a, r]}], rules: [{balancerTag: p}]}\n");
  auto r = run("normalize xray '" + path + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  Json plan = planOf(r.out);
  EXPECT_EQ(plan["engine"], "glue");
  ASSERT_EQ(plan["legs"].size(), 2u);
  EXPECT_EQ(plan["legs"][0]["tag"], "a");
  EXPECT_FALSE(plan["legs"][0].contains("broken"));
  EXPECT_EQ(plan["legs"][1]["broken"],
            "failed to build outbound config with tag r: xray-schema engine: REALITY is not "
            "supported by this build");
  // The exclamation mark follows the second vless, in line with r being the broken leg; r also
  // keeps its place in the order and in the balancer's members.
  EXPECT_EQ(plan["pool"], "pool: 2 legs (vless vless!), engine glue/rank, order a > r");
  EXPECT_EQ(plan["poolHash"].get<std::string>().size(), 16u);
  EXPECT_EQ(plan["balancers"][0]["members"], Json::array({"a", "r"}));
}

// Pairs a failure with something worth a note: the empty outbounds list stops the run, but the
// text after the object has already earned its note. Standard output must stay empty on failure,
// and the error arrives as JSON on standard error.
TEST_F(NormalizeCommandTest, ErrorsArePlatformErrorsOnStandardError) {
  auto path = write("empty.json", "{\"outbounds\": [], \"x\": 1} tail");
  auto r = run("normalize xray '" + path + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto err = xrayJSONReadValue(r.err);
  ASSERT_TRUE(err) << r.err;
  EXPECT_EQ(err->value["code"], "ERR_INVALID_CONFIG");
  EXPECT_EQ(err->value["message"], "invalid xray config: xray config has no outbounds");
  // Notes gathered before the failure travel with it.
  ASSERT_TRUE(err->value["details"]["notes"].is_array());
  EXPECT_EQ(err->value["details"]["notes"].size(), 1u);

  // A file that cannot be opened shares its error code with bad content, so the message is what
  // tells the two apart.
  auto missing = run("normalize xray '" + (dir_ / "nope.json").string() + "'");
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("ERR_INVALID_CONFIG"), std::string::npos);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);

  auto usage = run("normalize");
  EXPECT_NE(usage.status, 0);
}

}  // namespace
}  // namespace config::xray
