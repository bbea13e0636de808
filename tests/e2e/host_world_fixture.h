// A fixture for the tests that run `VpnExtension run` as a program in the closed test world: one
// world per suite with nginx (an index page and a bulk file) and one ss-server, and a folder per
// test holding the resolv.conf the run swaps.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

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

  inline static World* world = nullptr;
  inline static std::string why;
  inline static std::unique_ptr<Nginx> nginx;
  inline static std::unique_ptr<SsServerNs> ss;
  std::string dir;
};

}  // namespace e2e
