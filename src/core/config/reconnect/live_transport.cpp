#include "core/config/reconnect/live_transport.h"

#include <mutex>

#include "core/config/reconnect/epoch.h"

namespace config::reconnect {

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<liveTransport> current;
};

Slot& slot() {
  static Slot* s = new Slot();  // never destroyed: background tasks may read it at exit
  return *s;
}

}  // namespace

void setLiveTransport(std::shared_ptr<liveTransport> t) {
  std::shared_ptr<liveTransport> old;
  {
    std::lock_guard lock(slot().mu);
    old = std::exchange(slot().current, std::move(t));
  }
  // `old` is released outside the lock: its destructor may run a transport's teardown.
}

std::shared_ptr<liveTransport> liveTransportNow() {
  std::lock_guard lock(slot().mu);
  return slot().current;
}

bool setLiveTransportForEpoch(const std::shared_ptr<liveTransport>& expected,
                              std::shared_ptr<liveTransport> next, std::uint64_t epoch) {
  std::shared_ptr<liveTransport> old;
  {
    std::lock_guard lock(slot().mu);
    if (connectionEpoch().current() != epoch || slot().current != expected) return false;
    old = std::exchange(slot().current, std::move(next));
  }
  return true;
}

bool HasLiveTunnel() {
  return liveTransportNow() != nullptr;
}

}  // namespace config::reconnect
