// App messages over the control socket: a round trip, limits, and senders of another user.
#include "platform/app_message_server.h"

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

}  // namespace
}  // namespace platform
