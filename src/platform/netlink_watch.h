// A watch on rtnetlink's change notices: links, IPv4 addresses and IPv4 routes of the
// calling thread's network namespace, read on a thread of the watch's own. Notices that come
// together are handed over as one batch; a lost batch (the socket's queue overflowed) is handed
// over as one notice of unknown kind, so the reader looks again. A tick runs between notices so
// that slow changes (a jump of the boot clock over the monotonic one) are seen too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace platform {

struct NetlinkNotice {
  enum class Kind { kUnknown, kLink, kAddress, kRoute };
  Kind kind = Kind::kUnknown;
  int ifindex = 0;          // link and address notices; the route's output interface
  std::uint32_t table = 0;  // route notices
};

// Whether a notice may change the default path: not the TUN's own links and addresses, and no
// route outside the main table (the tunnel's own table, the kernel's local one).
bool changesDefaultPath(const NetlinkNotice& notice, int tunIndex);

class NetlinkWatch {
 public:
  using OnNotices = std::function<void(const std::vector<NetlinkNotice>&)>;
  static util::Result<std::unique_ptr<NetlinkWatch>> start(OnNotices onNotices,
                                                           std::function<void()> onTick,
                                                           std::chrono::milliseconds tick);
  ~NetlinkWatch();
  // Stops the thread; no callback runs after it returns. Not from a callback.
  void stop();

 private:
  NetlinkWatch(int sock, int wakeFd) : sock_(sock), wakeFd_(wakeFd) {}
  void loop(OnNotices onNotices, std::function<void()> onTick, std::chrono::milliseconds tick);
  int sock_;
  int wakeFd_;
  std::thread thread_;
};

// Sleep seen as a jump of the boot clock (which counts through suspend) over the monotonic one
// (which stops). Fed at every tick; says when the gap grew by `threshold` or more since the last
// call.
class WakeDetector {
 public:
  explicit WakeDetector(util::Duration threshold = std::chrono::seconds(3))
      : threshold_(threshold) {}
  bool woke(util::Duration bootNow, util::TimePoint monoNow);

 private:
  util::Duration threshold_;
  bool primed_ = false;
  util::Duration gap_{};
};

}  // namespace platform
