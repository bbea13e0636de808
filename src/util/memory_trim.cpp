#include "util/memory_trim.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

namespace {

// Registers `n` descriptors with `io`'s reactor at once and closes them again: the reactor keeps
// their records for the sockets that follow. Returns how many it made.
std::size_t makeSocketRecords(boost::asio::io_context& io, std::size_t n) {
  int base = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (base < 0) return 0;
  std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> held;
  held.reserve(n);
  while (held.size() < n) {
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: what is made so far still counts
    auto d = std::make_unique<boost::asio::posix::stream_descriptor>(io);
    boost::system::error_code ec;
    d->assign(fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    held.push_back(std::move(d));
  }
  const std::size_t made = held.size();
  held.clear();  // closes them: their records go to the reactor's free list
  ::close(base);
  return made;
}

std::size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  bool recordsWanted = false;
  boost::asio::io_context* io = nullptr;  // under mu
  std::atomic<bool> reserving{false};
  std::atomic<std::size_t> records{0};  // made ahead so far
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};

  Trimmer() {
    // One thread for the process: trimming walks every arena and must not run on the callers'
    // threads (pool threads carrying traffic), and the records it makes must not sit among the
    // connections' blocks.
    std::thread([this] {
      for (;;) {
        bool trim = false, reserve = false;
        boost::asio::io_context* ctx = nullptr;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [this] { return wanted || recordsWanted; });
          std::swap(trim, wanted);
          std::swap(reserve, recordsWanted);
          ctx = io;
        }
        if (reserve && ctx != nullptr) {
          // Until the records are ahead of the live connections again.
          for (int i = 0; i < 64 && records.load() < live.load() + kRecordHeadroom; ++i) {
            // The batch holds descriptors for a moment: never so many that a dial near the
            // descriptor limit could find none (a connection takes about two).
            const std::size_t limit = descriptorLimit(), inUse = 2 * live.load() + 512;
            const std::size_t n = limit > inUse ? std::min(kRecordBatch, (limit - inUse) / 4) : 0;
            if (n == 0) break;
            std::size_t made = makeSocketRecords(*ctx, n);
            if (made == 0) break;
            records.fetch_add(made);
          }
          reserving.store(false);
        }
        if (trim) ::malloc_trim(0);
      }
    }).detach();
  }
  void request() {
    {
      std::lock_guard lock(mu);
      wanted = true;
    }
    cv.notify_one();
  }
  void requestRecords(std::size_t liveNow) {
    if (records.load() >= liveNow + kRecordHeadroom / 2 || reserving.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      if (io == nullptr) {
        reserving.store(false);
        return;
      }
      recordsWanted = true;
    }
    cv.notify_one();
  }
};

Trimmer& trimmer() {
  static auto* t = new Trimmer();  // lives as long as the process, like its thread
  return *t;
}

}  // namespace

void reserveSocketRecords(boost::asio::io_context& io) {
  auto& t = trimmer();
  {
    std::lock_guard lock(t.mu);
    t.io = &io;
  }
  t.requestRecords(t.live.load());
}

void noteConnectionOpened() {
  auto& t = trimmer();
  std::size_t now = t.live.fetch_add(1) + 1;
  t.requestRecords(now);
  std::size_t p = t.peak.load();
  while (now > p && !t.peak.compare_exchange_weak(p, now)) {
  }
}

void noteConnectionClosed() {
  auto& t = trimmer();
  std::size_t now = t.live.fetch_sub(1) - 1;
  std::size_t p = t.peak.load();
  const bool wave = p >= now + kMinReleased && now * 2 < p;
  const bool lastOfMany = now == 0 && p >= kMinReleased / 16;
  if ((wave || lastOfMany) && t.peak.compare_exchange_strong(p, now)) {
    t.request();
  }
}

}  // namespace util
