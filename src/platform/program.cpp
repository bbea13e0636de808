/*
 * Finds an executable on PATH and runs a program without a shell under a time limit. A caller
 * passes the path from findProgram to runProgram, which forks, executes it and polls for its exit.
 */
#include "platform/program.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace platform {

namespace {
util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}
}  // namespace

std::optional<std::string> findProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string path = env && *env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
  std::size_t start = 0;
  // With `<=` the last entry is handled too. For "/a:/b" (size 5) start goes 0, 3, 6: the last
  // entry has no colon, so end is 5 and the next start ends the loop.
  while (start <= path.size()) {
    const auto end = std::min(path.find(':', start), path.size());
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

util::Result<void> runProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& what) {
  std::vector<std::string> all;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, which must stay unchanged until execve.
  // Everything is built before the fork, so the child makes no allocation.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  char envPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {envPath, nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) return util::fail(sysError(what, errno));
  // The child leaves by _exit, without running the parent's exit handlers; a failed execve shows
  // up as status 127.
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return util::fail(sysError(what, errno));
    // WNOHANG lets the loop reach this check about every 20 ms. After SIGKILL the blocking waitpid
    // reaps the child, so no zombie stays.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return util::fail(what + ": no answer within 10 s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A death by signal is reported as 128 plus its number, as shells do: SIGTERM (15) gives 143.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::fail(
        what + ": failed (status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")");
  }
  return {};
}

}  // namespace platform
