// A peer program run by a test (ss-server and the like): started with its output captured, waited
// for by what it prints, and always killed when the test ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // A process group of its own, so that helpers the peer starts (ss-server's plugin) end with it:
    // a killed ss-server cannot stop its plugin, which would keep the port and our pipe open.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv[0]);
    }
    // Drains the output so the peer never blocks on a full pipe; ends at the peer's exit.
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      exited_ = true;
      cv_.notify_all();
    });
  }

  ~PeerProcess() {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits for the peer to end; its exit status, or -signal when a signal ended it, or nothing
  // when the time runs out.
  std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, limit, [&] { return exited_; })) return std::nullopt;
    }
    if (!reaped_) {
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return -WTERMSIG(status_);
  }

  // Waits until the output contains `text`; false when the peer exits or the time runs out.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return output_.find(text) != std::string::npos || exited_;
    }) && output_.find(text) != std::string::npos;
  }

  std::string output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = 0;
};

// A loopback port free for TCP and UDP alike at the time of the call.
inline std::uint16_t freeLoopbackPort() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (int attempt = 0; attempt < 50; ++attempt) {
    ip::tcp::acceptor tcp(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
    auto port = tcp.local_endpoint().port();
    ip::udp::socket udp(io, ip::udp::v4());
    boost::system::error_code ec;
    udp.bind(ip::udp::endpoint(ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace testing_support
