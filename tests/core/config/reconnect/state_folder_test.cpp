#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "core/config/reconnect/state_folder.h"
#include "temp_dir.h"
#include "util/log.h"

namespace config::reconnect {
namespace {

using testing::slurp;
using testing::spit;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each attack is set up in a fresh private folder ("state") beside a folder the attacker would
// like the core to touch ("outside", holding "secret"). No attack may get the core to read,
// write or create anything outside, and none may hang it.
struct Attack {
  const char* name;
  // Prepares the attack; returns the state folder path the core is given.
  std::function<std::string(const TempDir& t)> setUp;
  bool writeRefused;  // the atomic write of "f" fails
  bool readRefused;   // guarded reads of "f" fail
  bool logRefused;    // opening "f" as a log fails
};

TEST(ReconnectStateFolderTest, FilesystemAttacksAreRefused) {
  ASSERT_EQ(::geteuid(), 0u) << "the attack table needs root to chown to a second user";
  auto state = [](const TempDir& t) { return t.file("state"); };
  const Attack attacks[] = {
      {"folder is a symbolic link",
       [&](const TempDir& t) {
         ::symlink(t.file("outside").c_str(), t.file("link").c_str());
         return t.file("link");
       },
       true, true, true},
      {"file is a symbolic link",
       [&](const TempDir& t) {
         ::symlink(t.file("outside/secret").c_str(), t.file("state/f").c_str());
         return state(t);
       },
       false, true, true},
      {"folder writable by others",
       [&](const TempDir& t) {
         spit(t.file("state/f"), "old");
         ::chmod(t.file("state").c_str(), 0777);
         return state(t);
       },
       true, true, true},
      {"file owned by another user",
       [&](const TempDir& t) {
         spit(t.file("state/f"), "planted");
         ::chown(t.file("state/f").c_str(), kNobody, kNobody);
         return state(t);
       },
       false, true, true},
      {"file hard-linked to a file outside",
       [&](const TempDir& t) {
         ::link(t.file("outside/secret").c_str(), t.file("state/f").c_str());
         return state(t);
       },
       false, true, true},
      {"FIFO in place of the file",
       [&](const TempDir& t) {
         ::mkfifo(t.file("state/f").c_str(), 0600);
         return state(t);
       },
       false, true, true},
      {"directory in place of the file",
       [&](const TempDir& t) {
         std::filesystem::create_directory(t.file("state/f"));
         return state(t);
       },
       true, true, true},
      {"folder is a regular file",
       [&](const TempDir& t) {
         spit(t.file("plain"), "x");
         return t.file("plain");
       },
       true, true, true},
      {"folder missing", [&](const TempDir& t) { return t.file("nowhere"); }, true, true, true},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    TempDir t;
    std::filesystem::create_directory(t.file("state"));
    std::filesystem::create_directory(t.file("outside"));
    ::chmod(t.file("state").c_str(), 0700);
    spit(t.file("outside/secret"), "SECRET");
    std::string folder = a.setUp(t);
    std::string f = folder + "/f";

    // First against what was planted.
    for (auto* read : {&readStateFileNoFollow, &readStateFileNoFollowOwnerOnly}) {
      auto r = read(f, 4096);
      EXPECT_EQ(!r, a.readRefused) << (r ? *r : r.error().text());
    }
    auto log = openStateLogNoFollow(f, O_WRONLY | O_APPEND, true, stateFileMode());
    EXPECT_EQ(!log, a.logRefused) << (log ? "" : log.error().text());
    log = util::fail("closed");

    // Then a write, which replaces a planted name rather than writing through it.
    auto w = writeStateFileNoFollow(f, "new", stateFileMode());
    EXPECT_EQ(!w, a.writeRefused) << (w ? "" : w.error().text());
    if (w) {
      auto r = readStateFileNoFollowOwnerOnly(f, 4096);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "new");
    }

    EXPECT_EQ(slurp(t.file("outside/secret")), "SECRET");
    EXPECT_EQ(listing(t.file("outside")), std::vector<std::string>{"secret"});
    for (const auto& name : listing(t.file("state"))) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "left behind: " << name;
    }
  }
}

TEST(ReconnectStateFolderTest, RefusalsUseTheStatedTexts) {
  TempDir t;
  ::chmod(t.path().c_str(), 0700);
  spit(t.file("foreign"), "x");
  ::chown(t.file("foreign").c_str(), kNobody, kNobody);
  ::symlink("/etc/hostname", t.file("link").c_str());

  for (const std::string& p : {std::string(""), std::string("relative-name"), t.file("link"),
                               t.file("foreign"), t.path() + "/..", t.path() + "/"}) {
    auto r = readStateFileNoFollow(p, 100);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().text(), kNoPrivateDirectory) << p;
  }
  for (const std::string& p : {t.file("link"), t.file("foreign")}) {
    auto l = openStateLogNoFollow(p, O_RDONLY, false, 0644);
    ASSERT_FALSE(l) << p;
    EXPECT_EQ(l.error().text(), kStateLogUntrusted) << p;
  }
  // A file larger than the caller's limit is refused, not cut.
  spit(t.file("big"), std::string(101, 'b'));
  auto big = readStateFileNoFollow(t.file("big"), 100);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().text().find("larger than 100 bytes"), std::string::npos);
}

TEST(ReconnectStateFolderTest, UnsafeFolderIsReportedOnce) {
  TempDir t;
  std::vector<std::string> warnings;
  auto saved = util::log::setSink([&](util::log::Level l, std::string_view m, const auto&) {
    if (l == util::log::Level::kWarning) warnings.emplace_back(m);
  });
  ::chmod(t.path().c_str(), 0777);
  EXPECT_FALSE(openReconnectStateRoot(t.path()));
  EXPECT_FALSE(openReconnectStateRoot(t.path()));
  EXPECT_EQ(warnings.size(), 1u);
  ::chmod(t.path().c_str(), 0700);
  EXPECT_TRUE(openReconnectStateRoot(t.path()));
  ::chmod(t.path().c_str(), 0777);
  EXPECT_FALSE(openReconnectStateRoot(t.path()));  // safe in between: reported again
  EXPECT_EQ(warnings.size(), 2u);
  util::log::setSink(saved);
}

TEST(ReconnectStateFolderTest, FolderOwnerIsTrustedForLogsOnly) {
  TempDir t;
  std::filesystem::create_directory(t.file("user"));
  ::chmod(t.file("user").c_str(), 0755);
  ::chown(t.file("user").c_str(), kNobody, kNobody);
  spit(t.file("user/log"), "line\n");
  ::chown(t.file("user/log").c_str(), kNobody, kNobody);

  EXPECT_TRUE(openStateLogNoFollow(t.file("user/log"), O_WRONLY | O_APPEND, false, 0644));
  EXPECT_TRUE(readStateFileNoFollow(t.file("user/log"), 100));
  // The reconnect state is only ever the core's own.
  EXPECT_FALSE(readStateFileNoFollowOwnerOnly(t.file("user/log"), 100));
}

TEST(ReconnectStateFolderTest, AtomicWriteAndLogOpen) {
  TempDir t;
  ::chmod(t.path().c_str(), 0700);
  mode_t old = ::umask(077);
  ASSERT_TRUE(writeStateFileNoFollow(t.file("a"), "one", stateFileMode()));
  ASSERT_TRUE(writeStateFileNoFollow(t.file("a"), "two", stateFileMode()));
  ASSERT_TRUE(writeStateFileNoFollow(t.file("p"), "private", kPrivateStateFileMode));
  struct stat st {};
  ::stat(t.file("a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // exactly as asked, whatever the umask
  ::stat(t.file("p").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(t.file("a")), "two");
  EXPECT_EQ(listing(t.path()), (std::vector<std::string>{"a", "p"}));

  // Absent and not to be created, or created read-only: an error, nothing made.
  EXPECT_FALSE(openStateLogNoFollow(t.file("log"), O_WRONLY | O_APPEND, false, 0644));
  EXPECT_FALSE(openStateLogNoFollow(t.file("log"), O_RDONLY, true, 0644));
  for (const char* line : {"first\n", "second\n"}) {
    auto fd = openStateLogNoFollow(t.file("log"), O_WRONLY | O_APPEND | O_TRUNC, true, 0600);
    ASSERT_TRUE(fd) << fd.error().text();
    ASSERT_EQ(::write(fd->get(), line, std::strlen(line)), ssize_t(std::strlen(line)));
  }
  EXPECT_EQ(slurp(t.file("log")), "first\nsecond\n");  // the caller's O_TRUNC is dropped
  ::stat(t.file("log").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::umask(old);
}

TEST(ReconnectStateFolderTest, FileNamesAndFolder) {
  struct Case {
    const char* name;
    const char* brand;
    bool dirSet;
    const char* want;
  };
  const Case cases[] = {
      {"quill-route", "QUILL", false, "quill-route"},
      {"quill-mirror-lkg.txt", "Acme", false, "quill-mirror-lkg-acme.txt"},
      {"quill-route", "acme", false, "quill-route-acme"},
      {"quill-route", "acme", true, "quill-route"},
      {".hidden", "acme", false, ".hidden-acme"},
      {"a.d/file", "acme", false, "a.d/file-acme"},
      {"a.d/.x.y", "acme", false, "a.d/.x-acme.y"},
      {"quill-route", "a-me", false, "quill-route"},
      {"quill-route", "abcdefghijklmnopq", false, "quill-route"},
      {"quill-route", "", false, "quill-route"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stateFileName(c.name, c.brand, c.dirSet), c.want) << c.name << " " << c.brand;
  }

  std::string savedTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", "/var/tmp/x/", 1);
  EXPECT_EQ(stateFilePath("quill-route"), "/var/tmp/x/quill-route");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(stateFilePath("quill-route"), "/tmp/quill-route");
  setEngineLogDir("/var/log/vl");
  EXPECT_EQ(stateFilePath("quill-reconnect-state"), "/var/log/vl/quill-reconnect-state");
  setEngineLogDir("");
  if (!savedTmp.empty()) ::setenv("TMPDIR", savedTmp.c_str(), 1);
}

}  // namespace
}  // namespace config::reconnect
