#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/config/reconnect/state_file.h"
#include "temp_dir.h"

namespace config::reconnect {
namespace {

using namespace std::chrono_literals;
using testing::slurp;
using testing::TempDir;

struct StateFixture {
  TempDir dir;
  util::ManualClock clock{1'700'000'000'123'000'000};
  ConnectionEpoch epoch;
  ReconnectStateStore store{clock, epoch, [this] { return dir.file("quill-reconnect-state"); }};
  StateFixture() {
    ::chmod(dir.path().c_str(), 0700);
    epoch.advance();
  }
  std::string file() const { return slurp(dir.file("quill-reconnect-state")); }
  bool exists() const { return ::access(dir.file("quill-reconnect-state").c_str(), F_OK) == 0; }
  std::string ts() const { return std::to_string(clock.wallNowNs() / 1'000'000); }
};

TEST(ReconnectStateFileTest, VerdictsWriteTheExactBytes) {
  using Step = std::function<void(StateFixture&)>;
  auto alive = [](StateFixture& f) { f.store.publishVerdict(f.epoch.current(), true, false); };
  auto dead = [](StateFixture& f) { f.store.publishVerdict(f.epoch.current(), false, false); };
  auto deadReq = [](StateFixture& f) { f.store.publishVerdict(f.epoch.current(), false, true); };
  auto escalate = [](StateFixture& f) { f.store.writeReconnectStateEsc(false, true, true); };
  auto stale = [](StateFixture& f) { f.store.publishVerdict(f.epoch.current() - 1, true, false); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;            // "TS" stands for the write time
    bool lastStepWrites = true;  // else the file keeps the time of the step before
  };
  const Case cases[] = {
      {"alive", {alive}, R"({"alive":true,"reconnecting":false,"ts":TS})"},
      {"dead", {dead}, R"({"alive":false,"reconnecting":true,"ts":TS})"},
      {"dead, required leg down",
       {deadReq},
       R"({"alive":false,"reconnecting":true,"req":true,"ts":TS})"},
      {"escalation survives a dead verdict",
       {dead, escalate, dead},
       R"({"alive":false,"reconnecting":true,"escalate":true,"ts":TS})"},
      {"escalation with the required mark",
       {deadReq, escalate, deadReq},
       R"({"alive":false,"reconnecting":true,"escalate":true,"req":true,"ts":TS})"},
      {"alive drops escalate and req",
       {deadReq, escalate, alive},
       R"({"alive":true,"reconnecting":false,"ts":TS})"},
      {"alive in between ends the outage",
       {escalate, alive, dead},
       R"({"alive":false,"reconnecting":true,"ts":TS})"},
      {"required mark is cleared by alive",
       {deadReq, alive, dead},
       R"({"alive":false,"reconnecting":true,"ts":TS})"},
      {"a verdict for an old epoch is ignored",
       {dead, stale},
       R"({"alive":false,"reconnecting":true,"ts":TS})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture f;
    for (const auto& step : c.steps) {
      f.clock.advance(1s);
      step(f);
    }
    std::string want = c.want;
    std::int64_t tsMs = f.clock.wallNowNs() / 1'000'000 - (c.lastStepWrites ? 0 : 1000);
    want.replace(want.find("TS"), 2, std::to_string(tsMs));
    EXPECT_EQ(f.file(), want);
    auto read = f.store.readReconnectStateFile();
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, want);
  }
}

TEST(ReconnectStateFileTest, RestampClearAndStaleRemoval) {
  StateFixture f;
  f.store.reconnectVerdictRestamp();  // nothing written yet: nothing to re-stamp
  EXPECT_FALSE(f.exists());

  f.store.writeReconnectStateEsc(false, true, true);
  std::string first = f.file();
  f.clock.advance(2500ms);
  f.store.reconnectVerdictRestamp();
  EXPECT_EQ(f.file(), R"({"alive":false,"reconnecting":true,"escalate":true,"ts":)" + f.ts() + "}");
  EXPECT_NE(f.file(), first);

  f.store.ClearStaleReconnectState();  // written in this run: kept
  EXPECT_TRUE(f.exists());
  f.store.clearReconnectState();
  EXPECT_FALSE(f.exists());
  EXPECT_FALSE(f.store.snapshot().written);
  f.store.reconnectVerdictRestamp();
  EXPECT_FALSE(f.exists());

  // A leftover of an earlier run goes away when nothing was written since the clear.
  testing::spit(f.dir.file("quill-reconnect-state"), R"({"alive":true})");
  f.store.ClearStaleReconnectState();
  EXPECT_FALSE(f.exists());
}

TEST(ReconnectStateFileTest, SupervisorStartKeepsItsOwnEpochsVerdict) {
  StateFixture f;
  std::uint64_t e = f.epoch.current();
  f.store.publishVerdict(e, false, true);
  f.store.supervisorStart(e);  // the selector already published for this epoch
  EXPECT_TRUE(f.exists());
  EXPECT_TRUE(f.store.snapshot().requiredDown);
  e = f.epoch.advance();
  f.store.supervisorStart(e);
  EXPECT_FALSE(f.exists());
  auto s = f.store.snapshot();
  EXPECT_FALSE(s.written || s.requiredDown || s.escalate);
  EXPECT_EQ(s.publishedEpoch, 0u);
}

TEST(ReconnectStateFileTest, UnsafeFolderOrPlantedFileReadsEmpty) {
  {
    StateFixture f;
    ::chmod(f.dir.path().c_str(), 0777);
    f.store.writeReconnectStateEsc(true, false, false);
    EXPECT_FALSE(f.exists());
    EXPECT_FALSE(f.store.readReconnectStateFile());
    EXPECT_TRUE(f.store.snapshot().written);  // the decision stands; only the file is skipped
  }
  {
    StateFixture f;
    TempDir outside;
    testing::spit(outside.file("target"), "{\"alive\":true}");
    ::symlink(outside.file("target").c_str(), f.dir.file("quill-reconnect-state").c_str());
    EXPECT_FALSE(f.store.readReconnectStateFile());  // a link is never read through
    f.store.writeReconnectStateEsc(false, true, false);
    EXPECT_EQ(slurp(outside.file("target")), "{\"alive\":true}");  // the link was replaced
    struct stat st {};
    ASSERT_EQ(::lstat(f.dir.file("quill-reconnect-state").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(f.store.readReconnectStateFile());
  }
  {
    StateFixture f;
    testing::spit(f.dir.file("quill-reconnect-state"), "{\"alive\":true}");
    ::chown(f.dir.file("quill-reconnect-state").c_str(), 65534, 65534);
    EXPECT_FALSE(f.store.readReconnectStateFile());
  }
}

}  // namespace
}  // namespace config::reconnect
