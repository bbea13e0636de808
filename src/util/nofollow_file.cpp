#include "util/nofollow_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "util/log.h"

namespace util {

namespace {

Error sysError(std::string_view what) {
  return Error::fromCode({errno, std::generic_category()}, what);
}

Error noPrivateDirectory() {
  return Error(std::string(kNoPrivateDirectory));
}
Error untrustedLog() {
  return Error(std::string(kStateLogUntrusted));
}

// Reports an unsafe folder once; a folder that passes again re-arms its report.
void noteFolderVerdict(const std::string& folder, const char* why) {
  // Never destroyed: a late task may still check a folder while the process exits.
  static std::mutex* mu = new std::mutex();
  static std::set<std::string>* reportedSet = new std::set<std::string>();
  std::set<std::string>& reported = *reportedSet;
  std::lock_guard lock(*mu);
  if (!why) {
    reported.erase(folder);
    return;
  }
  if (reported.contains(folder)) return;
  if (reported.size() >= 64) reported.clear();  // bounded memory; at worst a repeated line
  reported.insert(folder);
  log::warn("state folder refused, state files are not written", {{"dir", folder}, {"why", why}});
}

struct SplitPath {
  std::string folder;
  std::string base;
};

// The folder part and base name of `path`; a base name that could leave the folder is refused.
Result<SplitPath> splitStatePath(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return fail(noPrivateDirectory());
  SplitPath out{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
  if (out.base.empty() || out.base == "." || out.base == "..") {
    return fail(noPrivateDirectory());
  }
  return out;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A log-like file may come from this user, the super-user, or whoever owns the folder.
bool stateLogFileTrusted(const struct stat& st, const struct stat& folder) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 &&
         (st.st_uid == ::geteuid() || st.st_uid == 0 || st.st_uid == folder.st_uid);
}

// The reconnect state file is only ever written by the core itself.
bool reconnectStateTrustedOwner(const struct stat& st, const struct stat&) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || st.st_uid == 0);
}

using TrustRule = bool (*)(const struct stat&, const struct stat&);

Result<std::string> readGuarded(const std::string& path, std::size_t limit, TrustRule trusted) {
  auto parts = splitStatePath(path);
  if (!parts) return fail(parts.error());
  auto root = openReconnectStateRoot(parts->folder);
  if (!root) return fail(root.error());
  struct stat before {};
  if (::fstatat(root->fd.get(), parts->base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(sysError("stat"));
  }
  if (!trusted(before, root->st)) return fail(noPrivateDirectory());
  // O_NONBLOCK: a FIFO swapped in after the look must not hang the reader.
  UniqueFd fd(::openat(root->fd.get(), parts->base.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(sysError("open"));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return fail(sysError("stat"));
  if (!sameFile(before, opened) || !trusted(opened, root->st)) {
    return fail(noPrivateDirectory());
  }
  if (static_cast<std::size_t>(opened.st_size) > limit) {
    return fail("state file: larger than " + std::to_string(limit) + " bytes");
  }
  std::string data;
  char buf[4096];
  while (data.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read"));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  if (data.size() > limit) {
    return fail("state file: larger than " + std::to_string(limit) + " bytes");
  }
  return data;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StateRoot> openReconnectStateRoot(const std::string& folder) {
  if (folder.empty()) return fail(noPrivateDirectory());
  StateRoot root;
  const char* why = nullptr;
  if (::lstat(folder.c_str(), &root.st) != 0) {
    why = "missing";
  } else if (S_ISLNK(root.st.st_mode)) {
    why = "a symbolic link";
  } else if (!S_ISDIR(root.st.st_mode)) {
    why = "not a directory";
  } else if (root.st.st_mode & S_IWOTH) {
    why = "writable by others";
  }
  if (why) {
    noteFolderVerdict(folder, why);
    return fail(noPrivateDirectory());
  }
  root.fd = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.fd) return fail(sysError("open state folder"));
  struct stat dot {};
  if (::fstatat(root.fd.get(), ".", &dot, 0) != 0 || !sameFile(dot, root.st)) {
    noteFolderVerdict(folder, "swapped while opening");
    return fail(noPrivateDirectory());
  }
  noteFolderVerdict(folder, nullptr);
  return root;
}

Result<void> writeStateFileNoFollow(const std::string& path, std::string_view bytes, mode_t mode) {
  static std::atomic<std::uint64_t> tmpCounter{0};
  auto parts = splitStatePath(path);
  if (!parts) return fail(parts.error());
  auto root = openReconnectStateRoot(parts->folder);
  if (!root) return fail(root.error());
  std::string tmp = "." + parts->base + "." + std::to_string(::getpid()) + "." +
                    std::to_string(tmpCounter.fetch_add(1) + 1) + ".tmp";
  int dir = root->fd.get();
  UniqueFd fd(
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return fail(sysError("create temporary state file"));

  std::optional<Error> err;
  // The creation mode passes through the umask; the file gets exactly the mode asked for.
  if (::fchmod(fd.get(), mode) != 0) err = sysError("chmod temporary state file");
  std::size_t done = 0;
  while (!err && done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysError("write temporary state file");
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (::close(fd.release()) != 0 && !err) err = sysError("close temporary state file");
  if (!err && ::renameat(dir, tmp.c_str(), dir, parts->base.c_str()) != 0) {
    err = sysError("rename state file");
  }
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return fail(*err);
  }
  return {};
}

Result<std::string> readStateFileNoFollow(const std::string& path, std::size_t limit) {
  return readGuarded(path, limit, stateLogFileTrusted);
}

Result<std::string> readStateFileNoFollowOwnerOnly(const std::string& path, std::size_t limit) {
  return readGuarded(path, limit, reconnectStateTrustedOwner);
}

Result<UniqueFd> openStateLogNoFollow(const std::string& path, int flags, bool create,
                                      mode_t mode) {
  auto parts = splitStatePath(path);
  if (!parts) return fail(parts.error());
  int access = flags & O_ACCMODE;
  bool writes = access == O_WRONLY || access == O_RDWR;
  int base = flags & ~(O_CREAT | O_TRUNC | O_EXCL);
  // Two rounds at most: a name that appears between the look and the exclusive create is looked
  // at once more.
  for (int round = 0; round < 2; ++round) {
    auto root = openReconnectStateRoot(parts->folder);
    if (!root) return fail(root.error());
    int dir = root->fd.get();
    struct stat before {};
    if (::fstatat(dir, parts->base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create || !writes) return fail(sysError("stat state log"));
      UniqueFd fd(::openat(dir, parts->base.c_str(),
                           base | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
      if (fd) {
        if (::fchmod(fd.get(), mode) != 0) return fail(sysError("chmod state log"));
        return fd;
      }
      if (errno == EEXIST && round == 0) continue;
      return fail(sysError("create state log"));
    }
    if (!stateLogFileTrusted(before, root->st)) return fail(untrustedLog());
    UniqueFd fd(
        ::openat(dir, parts->base.c_str(), base | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(sysError("open state log"));
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return fail(sysError("stat state log"));
    if (!sameFile(before, opened) || !stateLogFileTrusted(opened, root->st)) {
      return fail(untrustedLog());
    }
    // Regular files ignore O_NONBLOCK; it is dropped unless the caller asked for it.
    if (!(flags & O_NONBLOCK)) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  return fail(sysError("create state log"));
}

}  // namespace util
