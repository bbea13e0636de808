#include "util/memory_trim.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace util {

namespace {

struct Trimmer {
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false;
  std::atomic<std::size_t> live{0};
  std::atomic<std::size_t> peak{0};

  Trimmer() {
    // One thread for the process: trimming walks every arena and must not run on the callers'
    // threads (pool threads carrying traffic).
    std::thread([this] {
      for (;;) {
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [this] { return wanted; });
          wanted = false;
        }
        ::malloc_trim(0);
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
};

Trimmer& trimmer() {
  static auto* t = new Trimmer();  // lives as long as the process, like its thread
  return *t;
}

}  // namespace

void noteConnectionOpened() {
  auto& t = trimmer();
  std::size_t now = t.live.fetch_add(1) + 1;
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
