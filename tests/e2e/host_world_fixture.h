// A fixture for the tests that run `VpnExtension run` as a program in the closed test world: one
// world per suite with nginx (an index page and a bulk file) and one ss-server, and a folder per
// test holding the resolv.conf the run swaps.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/world.h"

namespace e2e {

class HostWorldTest : public ::testing::Test {
 protected:
  static void setUpWorld(const std::string& page, std::size_t bulkBytes, const char* cipher,
                         const char* password) {
    world = World::getBare(&why);
    if (!world) return;
    std::ofstream(world->dir() + "/www/index.html") << page;
    capture("head -c " + std::to_string(bulkBytes) + " /dev/urandom > " + world->dir() +
            "/www/bulk.bin");
    nginx = std::make_unique<Nginx>(*world);
    ss = std::make_unique<SsServerNs>(*world, cipher, password, true);
  }
  static void TearDownTestSuite() {
    ss.reset();
    nginx.reset();
    World::destroy();
  }
  void SetUp() override {
    if (!world) GTEST_SKIP() << why;
    dir = world->dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/resolv.conf") << "nameserver 10.200.0.2\n";
  }

  // `VpnExtension ARGS` in the app namespace with the test's state folder and resolv.conf, and
  // the environment entries `env` ("NAME=VALUE").
  std::vector<std::string> hostArgs(std::vector<std::string> args,
                                    const std::vector<std::string>& env = {}) {
    std::vector<std::string> out = {"ip", "netns", "exec", world->app().name()};
    if (!env.empty()) {
      out.push_back("env");
      out.insert(out.end(), env.begin(), env.end());
    }
    out.push_back(std::string(VL_BINARY_DIR) + "/VpnExtension");
    out.insert(out.end(), args.begin(), args.end());
    const std::vector<std::string> common = {"--state-dir",        dir + "/state", "--resolv-conf",
                                             dir + "/resolv.conf", "--dns",        "resolvconf"};
    out.insert(out.end(), common.begin(), common.end());
    return out;
  }
  // `run` of `profile`, its probes at the world's web and DNS servers.
  std::unique_ptr<testing_support::PeerProcess> run(const std::string& profile,
                                                    const std::string& dataDir = "data",
                                                    const std::vector<std::string>& env = {}) {
    const std::string dest = kDest;
    return std::make_unique<testing_support::PeerProcess>(
        hostArgs({"run", "--profile", profile, "--data-dir", dir + "/" + dataDir, "--probe-url",
                  "http://" + dest + "/generate_204", "--probe-resolver", dest + ":53"},
                 env));
  }

  inline static World* world = nullptr;
  inline static std::string why;
  inline static std::unique_ptr<Nginx> nginx;
  inline static std::unique_ptr<SsServerNs> ss;
  std::string dir;
};

}  // namespace e2e
