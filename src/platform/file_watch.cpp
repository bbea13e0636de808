/*
 * Turns inotify events about one path into calls of a callback on a thread of its own. start()
 * opens the inotify descriptor, the folder's watch and an eventfd before it builds the object and
 * starts loop(), which sleeps in poll() on both descriptors. Folder events are filtered by the
 * file's base name, while events of the file's own watch need no filter. A batch that touched the
 * file renews that watch before the callback runs. The destructor writes the eventfd to end the
 * loop, and closes the descriptors only after the join.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "util/log.h"

namespace platform {

namespace {

// IN_MOVED_TO catches a finished file renamed over the name and IN_CREATE a new link; IN_ONLYDIR
// makes the add fail when the path is not a directory.
constexpr std::uint32_t kDirMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ONLYDIR;
constexpr std::uint32_t kFileMask = IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

util::Error sysError(const std::string& what, int err) {
  return util::Error::fromCode(std::error_code(err, std::system_category()), what);
}

}  // namespace

util::Result<std::unique_ptr<FileWatch>> FileWatch::start(const std::string& path,
                                                          std::function<void()> onChange) {
  const auto slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 == path.size()) {
    return util::fail("watch: \"" + path + "\" is not an absolute file path");
  }
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return util::fail(sysError("watch " + path + ": inotify", errno));
  const int dirWd = ::inotify_add_watch(in, dir.c_str(), kDirMask);
  if (dirWd < 0) {
    // errno is kept first because close() may overwrite it.
    const int err = errno;
    ::close(in);
    return util::fail(sysError("watch " + dir, err));
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(in);
    return util::fail(sysError("watch " + path + ": eventfd", err));
  }
  std::unique_ptr<FileWatch> w(
      new FileWatch(path, path.substr(slash + 1), in, wake, dirWd, std::move(onChange)));
  // Placed before the thread exists, so from then on fileWd_ belongs to the loop alone.
  w->watchFile();
  w->thread_ = std::thread([raw = w.get()] { raw->loop(); });
  return w;
}

FileWatch::FileWatch(std::string path, std::string base, int inotifyFd, int wakeFd, int dirWd,
                     std::function<void()> onChange)
    : path_(std::move(path)),
      base_(std::move(base)),
      inotifyFd_(inotifyFd),
      wakeFd_(wakeFd),
      dirWd_(dirWd),
      onChange_(std::move(onChange)) {}

FileWatch::~FileWatch() {
  std::uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
  ::close(inotifyFd_);
}

void FileWatch::watchFile() {
  // Follows a link to what it names; a missing file is watched again once a name appears.
  fileWd_ = ::inotify_add_watch(inotifyFd_, path_.c_str(), kFileMask);
}

void FileWatch::loop() {
  alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  for (;;) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      util::log::error("watch stopped", {{"path", path_}, {"err", sysError("poll", errno)}});
      return;
    }
    // The eventfd is never read, so it stays readable, and a stop wins over file events that are
    // still queued.
    if (fds[1].revents) return;
    bool touched = false;
    // Drain what is queued, a bounded number of reads, so a stop is never starved.
    for (int i = 0; i < 64; ++i) {
      const ssize_t n = ::read(inotifyFd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length, and len includes the name's padding: a 16-byte header with len
        // 16 moves the offset by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          touched = true;  // events were lost: look anyway
        } else if (ev->wd == dirWd_) {
          touched = touched || (ev->len > 0 && base_ == ev->name);
        } else if (!(ev->mask & IN_IGNORED)) {
          touched = true;  // the file itself (or the one a rename just took away)
        }
      }
    }
    if (!touched) continue;
    watchFile();
    if (onChange_) onChange_();
  }
}

}  // namespace platform
