// App messages over the control socket: a round trip, limits, and senders of another user.
#include "platform/app_message_server.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

namespace platform {
namespace {

TEST(AppMessageServerTest, AnswersThisUserAndRefusesOthers) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-ctl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "control.sock").string();
  std::atomic<int> handled{0};
  auto server = AppMessageServer::listen(path, [&](std::string m) -> std::optional<std::string> {
    ++handled;
    if (m == "silent") return std::nullopt;
    return "re:" + m;
  });
  ASSERT_TRUE(server) << server.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);

  EXPECT_EQ(sendAppMessage(path, "hello").value_or("<error>"), "re:hello");
  EXPECT_EQ(sendAppMessage(path, "silent").value_or("<error>"), "");
  EXPECT_FALSE(sendAppMessage(path, std::string(kMaxAppMessage + 1, 'x')));
  EXPECT_EQ(handled.load(), 2);

  if (::geteuid() == 0) {
    // Even with the file opened up, another user's message is never handled.
    ::chmod(path.c_str(), 0666);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(3);
      auto r = sendAppMessage(path, "intruder");
      _exit(r && !r->empty() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(handled.load(), 2);
  }
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(sendAppMessage(path, "late"));
  std::filesystem::remove_all(dir);
}

TEST(AppMessageServerTest, SenderCheckAdmitsRootThisUserAndTheControlGroupOnly) {
  constexpr uid_t self = 1000;
  constexpr gid_t group = 4242;
  struct Case {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::optional<gid_t> controlGroup;
    bool allowed;
  };
  const Case cases[] = {
      {0, 0, {}, std::nullopt, true},               // root
      {self, 1000, {}, std::nullopt, true},         // the running user
      {1001, 1001, {}, std::nullopt, false},        // anyone else
      {1001, group, {}, std::nullopt, false},       // the group counts only when it is configured
      {1001, group, {}, group, true},               // primary group
      {1001, 1001, {27, group, 100}, group, true},  // supplementary group
      {1001, 1001, {27, 100}, group, false},        // other groups
      {0, 0, {}, group, true},
      {self, 5, {}, group, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appMessageSenderAllowed(c.uid, c.gid, c.groups, self, c.controlGroup), c.allowed)
        << "uid " << c.uid << " gid " << c.gid;
  }
}

TEST(AppMessageServerTest, LookupGroupTakesNamesAndNumbers) {
  EXPECT_EQ(lookupGroup("nogroup").value_or(0), 65534u);
  EXPECT_EQ(lookupGroup("65534").value_or(0), 65534u);
  for (const char* bad : {"", "no-such-group-vl", "root", "0", "99999999999999"}) {
    auto g = lookupGroup(bad);
    EXPECT_FALSE(g) << bad;
  }
}

// Real senders with other credentials (forked and changed as root) against a server with a
// control group: its members reach it by their primary or a supplementary group, others do not.
TEST(AppMessageServerTest, ControlGroupMembersMaySend) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to send as other users";
  constexpr gid_t group = 64123;
  auto dir = std::filesystem::temp_directory_path() / ("vl-ctlg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string path = (dir / "control.sock").string();
  std::atomic<int> handled{0};
  auto server = AppMessageServer::listen(
      path,
      [&](std::string m) -> std::optional<std::string> {
        ++handled;
        return "re:" + m;
      },
      group);
  ASSERT_TRUE(server) << server.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, group);

  struct Sender {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool answered;
  };
  const Sender senders[] = {
      {"primary group", 65534, group, {}, true},
      {"supplementary group", 65534, 65534, {100, group}, true},
      {"no member", 65534, 65534, {100}, false},
  };
  int expected = 0;
  for (const auto& s : senders) {
    // The file's mode would keep a non-member out before the check: opened up here, so the
    // sender check is what is tested.
    ::chmod(path.c_str(), s.answered ? 0660 : 0666);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(s.groups.size(), s.groups.data()) != 0 ||
          ::setresgid(s.gid, s.gid, s.gid) != 0 || ::setresuid(s.uid, s.uid, s.uid) != 0) {
        _exit(3);
      }
      auto r = sendAppMessage(path, "hi");
      bool answered = r && *r == "re:hi";
      _exit(answered ? 10 : 11);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << s.what;
    EXPECT_EQ(WEXITSTATUS(status), s.answered ? 10 : 11) << s.what;
    expected += s.answered;
  }
  EXPECT_EQ(handled.load(), expected);
  server->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform
