// The reuse store: one entry, taken once, only for its key, before it expires, while its instance
// is the retained live one, and only in desktop extension mode.
#include <gtest/gtest.h>

#include "core/config/singbox/reuse.h"

namespace config::singbox {
namespace {

using namespace std::chrono_literals;

sbReuseEntry entryOf(const std::string& key, std::shared_ptr<void> inst) {
  sbReuseEntry e;
  e.key = key;
  e.instance = std::move(inst);
  e.pairMaker = [] { return util::Result<TransportPairRef>(nullptr); };
  return e;
}

class ReuseStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setDesktopExtension(true); }
  void TearDown() override {
    ClearSingboxReuse();
    closeAbandonedBox();
    setDesktopExtension(false);
  }
  util::TimePoint t0{std::chrono::seconds(1000)};
};

TEST_F(ReuseStoreTest, AnEntryIsTakenOnceForItsKeyWithinThirtySecondsWhileItsInstanceIsLive) {
  auto inst = std::make_shared<int>(1);
  retainInstance(inst);
  sbReusePut(entryOf("k", inst), t0);
  EXPECT_TRUE(sbReuseTake("k", t0 + 29s));
  EXPECT_FALSE(sbReuseTake("k", t0 + 29s)) << "taken once";

  struct Row {
    const char* why;
    std::string key;
    util::Duration after;
    bool retained;
  };
  for (const Row& r : {Row{"another key", "other", 1s, true}, Row{"expired", "k", 30s, true},
                       Row{"not the live instance", "k", 1s, false}}) {
    SCOPED_TRACE(r.why);
    auto live = std::make_shared<int>(2);
    retainInstance(r.retained ? std::shared_ptr<void>(live) : std::make_shared<int>(3));
    sbReusePut(entryOf("k", live), t0);
    EXPECT_FALSE(sbReuseTake(r.key, t0 + r.after));
    // A miss empties the store too.
    EXPECT_FALSE(sbReuseTake("k", t0 + 1s));
  }
}

TEST_F(ReuseStoreTest, NothingIsParkedOutsideDesktopModeOrAfterAClear) {
  auto inst = std::make_shared<int>(1);
  retainInstance(inst);
  setDesktopExtension(false);
  sbReusePut(entryOf("k", inst), t0);
  setDesktopExtension(true);
  EXPECT_FALSE(sbReuseTake("k", t0));
  sbReusePut(entryOf("k", inst), t0);
  ClearSingboxReuse();
  EXPECT_FALSE(sbReuseTake("k", t0));
  // A parked entry holds its instance until taken or replaced.
  std::weak_ptr<int> weak = inst;
  sbReusePut(entryOf("k", inst), t0);
  inst.reset();
  EXPECT_FALSE(weak.expired());
  ClearSingboxReuse();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace config::singbox
