// What the throughput benchmarks share: a sink and source on loopback that reports the CPU time it
// spent, the CPU readings of this process and of its children (the servers), and one timed
// transfer through any dialer.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/destination.h"
#include "net/stream.h"
#include "util/async.h"
#include "util/context.h"
#include "util/runtime.h"

namespace bench {

namespace asio = boost::asio;
using util::Result;
using util::Task;

// What the tunnel's bulk relays move per read and write.
inline constexpr std::size_t kIoSize = 64 * 1024;
inline constexpr auto kTransferLimit = std::chrono::seconds(120);

// Opens a stream to the destination through the path under measurement.
using Dial = std::function<Task<Result<std::shared_ptr<net::StreamConn>>>(net::Destination)>;

inline double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct ProcCpu {
  long ppid = 0;
  double seconds = 0;
};

// The parent and CPU seconds of the process whose /proc stat file is `stat`.
inline std::optional<ProcCpu> readProcCpu(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // After the command name in parentheses: state, ppid, ... utime and stime (fields 14, 15).
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state, skip;
  ProcCpu p;
  rest >> state >> p.ppid;
  for (int field = 5; field < 14; ++field) rest >> skip;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  p.seconds = (utime + stime) / double(::sysconf(_SC_CLK_TCK));
  return p;
}

// CPU seconds of this process's children so far: the servers.
inline double serverCpuSeconds() {
  const long self = ::getpid();
  double sum = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto p = readProcCpu(entry.path() / "stat");
    if (p && p->ppid == self) sum += p->seconds;
  }
  return sum;
}

// CPU seconds of process `pid` so far (0 when it cannot be read).
inline double cpuSecondsOf(long pid) {
  auto p = readProcCpu("/proc/" + std::to_string(pid) + "/stat");
  return p ? p->seconds : 0;
}

inline bool readAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool writeAll(int fd, const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::send(fd, b, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// The destination: each connection opens with 'U' or 'D' and a 64-bit count. 'U': the sink takes
// that many bytes and answers one byte. 'D': the source sends that many bytes. Each connection has
// a thread of its own (plain blocking sockets, outside the core's pool); the CPU time it spends on
// a transfer is reported when its part is done, so that it can be taken from the process's.
class SinkSource {
 public:
  SinkSource() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sink: cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~SinkSource() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Reports so far; waitCpuSeconds(after) waits (bounded) for the next one and returns the CPU
  // time reported since the last call.
  int reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  double waitCpuSeconds(int after) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_ > after; });
    double s = cpuSeconds_;
    cpuSeconds_ = 0;
    return s;
  }

 private:
  void acceptLoop() {
    // Named, so a profile tells the sink's threads from the client's.
    ::pthread_setname_np(::pthread_self(), "bench-sink");
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void report(double cpu) {
    std::lock_guard lock(mu_);
    cpuSeconds_ += cpu;
    ++reports_;
    cv_.notify_all();
  }

  void serve(int c) {
    double cpu0 = cpuSeconds(RUSAGE_THREAD);
    bool reported = false;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::uint8_t head[9];
    std::vector<std::uint8_t> buf(kIoSize, 0x5a);
    if (readAll(c, head, sizeof head)) {
      std::uint64_t n = 0;
      std::memcpy(&n, head + 1, sizeof n);
      if (head[0] == 'U') {
        while (n > 0) {
          ssize_t r = ::read(c, buf.data(), std::min<std::uint64_t>(n, buf.size()));
          if (r <= 0) break;
          n -= static_cast<std::uint64_t>(r);
        }
        // Reported before the answer, which ends the client's measurement.
        report(cpuSeconds(RUSAGE_THREAD) - cpu0);
        reported = true;
        if (n == 0) writeAll(c, "k", 1);
      } else if (head[0] == 'D') {
        while (n > 0) {
          std::size_t k = std::min<std::uint64_t>(n, buf.size());
          if (!writeAll(c, buf.data(), k)) break;
          n -= k;
        }
        report(cpuSeconds(RUSAGE_THREAD) - cpu0);
        reported = true;
      }
      // Wait for the client's close, so that nothing is cut short by a reset.
      while (::read(c, buf.data(), buf.size()) > 0) {
      }
    }
    ::close(c);
    if (!reported) report(0);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::condition_variable cv_;
  int reports_ = 0;
  double cpuSeconds_ = 0;
};

struct Figure {
  double mbps = 0;            // MB/s (10^6 bytes) of payload
  double cpuPerGb = 0;        // client CPU seconds per GB
  double serverCpuPerGb = 0;  // the servers' CPU seconds per GB
  std::string error;          // empty when the transfer worked
};

// One transfer of `bytes` up to the sink or down from the source; the time runs from the first
// byte the client sends to the last byte (or, uploading, the sink's answer) it receives.
inline Task<Result<double>> transfer(Dial dial, std::string dest, std::uint64_t bytes,
                                     bool upload) {
  auto target = net::Destination::parse(dest, net::Network::kTcp);
  if (!target) co_return util::fail(target.error());
  auto dialing = dial(std::move(*target));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return util::fail(conn.error());
  std::vector<std::uint8_t> buf(kIoSize, 0xa5);
  std::vector<std::uint8_t> head(9);
  head[0] = upload ? 'U' : 'D';
  std::memcpy(head.data() + 1, &bytes, sizeof bytes);
  auto t0 = std::chrono::steady_clock::now();
  auto wrote = co_await (*conn)->Write(head);
  if (!wrote) co_return util::fail(wrote.error());
  if (upload) {
    for (std::uint64_t left = bytes; left > 0;) {
      std::size_t k = std::min<std::uint64_t>(left, buf.size());
      auto w = co_await (*conn)->Write(std::span(buf).first(k));
      if (!w) co_return util::fail(w.error());
      left -= k;
    }
    auto n = co_await (*conn)->Read(std::span(buf).first(1));
    if (!n) co_return util::fail(n.error());
    if (*n != 1) co_return util::fail("the sink did not answer");
  } else {
    for (std::uint64_t got = 0; got < bytes;) {
      auto n = co_await (*conn)->Read(buf);
      if (!n) co_return util::fail(n.error());
      if (*n == 0) co_return util::fail("the source ended early");
      got += *n;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (*conn)->Close();
  co_return secs;
}

inline Figure measure(const Dial& dial, SinkSource& sink, std::uint64_t bytes, bool upload) {
  Figure f;
  const int reports = sink.reports();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  double server0 = serverCpuSeconds();
  auto task = transfer(dial, sink.addr(), bytes, upload);
  auto done = asio::co_spawn(util::Runtime::global().executor(), std::move(task), asio::use_future);
  if (done.wait_for(kTransferLimit) != std::future_status::ready) {
    // The coroutine still holds the connection: nothing sensible is left to measure.
    std::fprintf(stderr, "bench: a transfer did not end in %lld s\n",
                 static_cast<long long>(kTransferLimit.count()));
    std::_Exit(1);
  }
  auto secs = done.get();
  double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  double server = serverCpuSeconds() - server0;
  cpu -= sink.waitCpuSeconds(reports);
  if (!secs) {
    f.error = secs.error().text();
    return f;
  }
  f.mbps = double(bytes) / *secs / 1e6;
  f.cpuPerGb = cpu / (double(bytes) / 1e9);
  f.serverCpuPerGb = server / (double(bytes) / 1e9);
  return f;
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
