// The engine's log as the user sees it: stamped lines, dropped banners and deprecation notices,
// and the two chatty kinds held back by their gates.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/config/xray/engine_log.h"
#include "util/clock.h"

namespace config::xray {
namespace {

using namespace std::chrono_literals;

class EngineLogTest : public testing::Test {
 protected:
  // Stamps are local time; read here in UTC. ManualClock starts at 22:13:20 UTC.
  EngineLogTest() {
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid after setenv changes the variable.
    if (const char* old = std::getenv("TZ")) savedTZ_ = old;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again; the destructor does the same once the old value is back.
    tzset();
  }
  ~EngineLogTest() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Hands over the collected lines and leaves the list empty, so each check sees only what was
  // logged since the one before.
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  // The clock comes first because both gates and the log refer to it, and members are built in
  // order of declaration.
  util::ManualClock clock;
  diag::logGate gate{600s, 1, &clock};
  diag::logGate shortGate{10s, 1, &clock};
  std::vector<std::string> lines;
  XrayEngineLog log{[this](std::string_view l) { lines.emplace_back(l); }, clock, gate, shortGate};

 private:
  std::optional<std::string> savedTZ_;
};

// Input is cut at line feeds, a trailing carriage return is removed and empty pieces vanish. A
// banner is dropped with or without its [Warning] prefix, but the same words further inside a line
// do not drop it.
TEST_F(EngineLogTest, StampsKeepsAndDropsLines) {
  struct Case {
    const char* write;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"proxy/vless/outbound: tunneling request to tcp:example.net:443\n",
       {"[22:13:20] proxy/vless/outbound: tunneling request to tcp:example.net:443\n"}},
      {"no line feed", {"[22:13:20] no line feed\n"}},
      {"first\r\nsecond\n\nthird",
       {"[22:13:20] first\n", "[22:13:20] second\n", "[22:13:20] third\n"}},
      {"core: Xray 25.1.1 started\n", {}},
      {"[Warning] core: Xray 25.1.1 started", {}},
      {"app/log: core: Xray started twice? no",
       {"[22:13:20] app/log: core: Xray started twice? no\n"}},
      {"common/errors: The feature WebSocket transport is deprecated, migrate to XHTTP", {}},
      {"transport: the feature is deprecated",
       {"[22:13:20] transport: the feature is deprecated\n"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    log.write(c.write);
    EXPECT_EQ(take(), c.out) << c.write;
  }
}

// The key is the leg and not the whole text: the failure with 4s is held together with those with
// 5s, which makes the "+2".
TEST_F(EngineLogTest, PingFailuresPassOncePerTenMinutes) {
  log.write("app/observatory: error ping leg-a: timeout after 5s");
  clock.advance(30s);
  log.write("app/observatory: error ping leg-a: timeout after 5s");
  log.write("app/observatory: error ping leg-a: timeout after 4s");
  log.write("an ordinary line");
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "[22:13:20] app/observatory: error ping leg-a: timeout after 5s\n",
                        "[22:13:50] an ordinary line\n",
                    }));
  // 30s and 570s add up to the gate's 600s, so the next failure passes at 22:23:20. The count
  // names the time of the first held line, not of the last one said.
  clock.advance(570s);
  log.write("app/observatory: error ping leg-a: timeout after 5s");
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "[22:23:20] app/observatory: error ping leg-a: timeout after 5s (+2 like "
                        "it since 22:13:50)\n",
                    }));
  // Another leg is another key.
  log.write("app/observatory: error ping leg-b: timeout after 5s");
  EXPECT_EQ(take().size(), 1u);
}

// With a window of 10s, the writes at 0s and 9s are held after the first, and the one at 10s
// passes with "+2".
TEST_F(EngineLogTest, MuxClientFailuresUseTheShortGate) {
  const std::string mux =
      "common/mux: failed to handler mux client connection > io: read/write on closed pipe";
  log.write(mux);
  log.write(mux);
  clock.advance(9s);
  log.write(mux);
  EXPECT_EQ(take().size(), 1u);
  clock.advance(1s);
  log.write(mux);
  EXPECT_EQ(take(),
            (std::vector<std::string>{"[22:13:30] " + mux + " (+2 like it since 22:13:20)\n"}));
  // Held lines keep their own stamp when the gate is drained.
  log.write(mux);
  // A drained line comes back without the final line feed that written lines have.
  EXPECT_EQ(
      shortGate.drainHeld(),
      (std::vector<std::string>{"[22:13:30] " + mux + " (held at 22:13:30, not said until now)"}));
  EXPECT_TRUE(gate.drainHeld().empty()) << "mux lines never reach the long gate";
}

}  // namespace
}  // namespace config::xray
