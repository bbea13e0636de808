// The file watch on a folder of the test: every way another program rewrites a file is seen.
#include "platform/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace platform {
namespace {

namespace fs = std::filesystem;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void note() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
  // Waits (at most 5 s) for a callback after the `after`th.
  bool waitBeyond(int after) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return count > after; });
  }
  int now() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(FileWatchTest, SeesInPlaceWritesRenamesLinksAndRemovals) {
  const fs::path dir = fs::temp_directory_path() / ("vl-watch-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "resolv.conf").string();
  std::ofstream(path) << "nameserver 192.0.2.1\n";
  std::ofstream(dir / "elsewhere.conf") << "x\n";

  Seen seen;
  auto watch = FileWatch::start(path, [&seen] { seen.note(); });
  ASSERT_TRUE(watch) << watch.error().text();

  struct Case {
    const char* name;
    std::function<void()> rewrite;
  };
  const Case cases[] = {
      {"written in place",
       [&] { std::ofstream(path, std::ios::trunc) << "nameserver 192.0.2.2\n"; }},
      {"replaced by a rename",
       [&] {
         std::ofstream(dir / ".tmp") << "nameserver 192.0.2.3\n";
         fs::rename(dir / ".tmp", path);
       }},
      // Once more: the watch follows the new file, not the one the rename took away.
      {"written in place after the rename",
       [&] { std::ofstream(path, std::ios::trunc) << "nameserver 192.0.2.4\n"; }},
      {"removed", [&] { fs::remove(path); }},
      {"made a link", [&] { fs::create_symlink(dir / "elsewhere.conf", path); }},
      {"written through the link", [&] { std::ofstream(path, std::ios::app) << "y\n"; }},
      {"a file again",
       [&] {
         fs::remove(path);
         std::ofstream(path) << "nameserver 192.0.2.5\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = seen.now();
    c.rewrite();
    EXPECT_TRUE(seen.waitBeyond(before));
  }
  watch->reset();  // stops and joins
  const int after = seen.now();
  std::ofstream(path, std::ios::trunc) << "nameserver 192.0.2.6\n";
  EXPECT_EQ(seen.now(), after);
  fs::remove_all(dir);
}

TEST(FileWatchTest, RefusesWhatIsNoFileInAFolder) {
  for (const char* bad : {"", "resolv.conf", "/", "/no/such/folder/resolv.conf"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(FileWatch::start(bad, [] {}));
  }
}

}  // namespace
}  // namespace platform
